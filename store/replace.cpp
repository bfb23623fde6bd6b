#include "store/replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include "store/paths.h"

namespace store {

namespace {

// Attempts at a free temporary name before giving up; a clash needs a client
// to have uploaded that very name.
constexpr int max_name_attempts = 100;

[[noreturn]] void fail(const char* operation, const std::string& dest_path, int err) {
    throw std::filesystem::filesystem_error(operation, dest_path,
                                            std::error_code(err, std::generic_category()));
}

// A hidden name in `dir` for a file until it is renamed over its
// destination; unique within the process, and unlikely to meet a stored name.
std::string temporary_name(const std::string& dir) {
    static std::atomic<unsigned long long> counter{0};
    const auto stamp = static_cast<unsigned long long>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    char name[64];
    std::snprintf(name, sizeof name, ".filedrop-%d-%llx-%llx.part", static_cast<int>(::getpid()),
                  stamp & 0xffffffffULL, counter.fetch_add(1));
    return join_path(dir, name);
}

// Renames `temp_path` over `dest_path`; on failure the temporary name goes.
void rename_over(const std::string& temp_path, const std::string& dest_path) {
    if (::rename(temp_path.c_str(), dest_path.c_str()) == 0) return;
    const int err = errno;
    ::unlink(temp_path.c_str());
    fail("rename", dest_path, err);
}

// Errors by which a file system refuses a link of this kind (not this one
// file): the caller copies instead.
bool cannot_link_here(int err) {
    return err == EXDEV || err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL;
}

// Whether /proc/self/fd names open files, the way to link an unnamed file
// without privileges.
bool proc_fd_usable() {
    static const bool usable = ::access("/proc/self/fd", X_OK) == 0;
    return usable;
}

}  // namespace

void check_replaceable(const std::string& dest_path) {
    struct stat st {};
    if (::lstat(dest_path.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        fail("open", dest_path, errno);
    }
    if (S_ISDIR(st.st_mode)) fail("open", dest_path, EISDIR);
    if (S_ISREG(st.st_mode) && ::faccessat(AT_FDCWD, dest_path.c_str(), W_OK, AT_EACCESS) != 0) {
        fail("open", dest_path, errno);
    }
}

new_file::new_file(new_file&& other) noexcept
    : fd(std::exchange(other.fd, -1)), temp_path(std::move(other.temp_path)) {
    other.temp_path.clear();
}

new_file::~new_file() {
    if (fd >= 0) ::close(fd);
    if (!temp_path.empty()) ::unlink(temp_path.c_str());
}

new_file open_new_file(const std::string& dir, const std::string& dest_path) {
    new_file file;
    if (proc_fd_usable() || ::geteuid() == 0) {
        file.fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
        if (file.fd >= 0) return file;
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            fail("open", dest_path, errno);
        }
    }
    for (int attempt = 0; attempt < max_name_attempts; ++attempt) {
        std::string temp = temporary_name(dir);
        file.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (file.fd >= 0) {
            file.temp_path = std::move(temp);
            return file;
        }
        if (errno != EEXIST) fail("open", dest_path, errno);
    }
    fail("open", dest_path, EEXIST);
}

void place_new_file(new_file& file, const std::string& dir, const std::string& dest_path) {
    if (file.temp_path.empty()) {
        if (!link_into_place(file.fd, dir, dest_path)) fail("link", dest_path, EXDEV);
        return;
    }
    const std::string temp = std::exchange(file.temp_path, std::string());
    rename_over(temp, dest_path);
}

bool link_into_place(int fd, const std::string& dir, const std::string& dest_path) {
    const std::string by_proc = "/proc/self/fd/" + std::to_string(fd);
    // A new destination gets its name at once; one that exists is replaced
    // by way of a temporary name, since a link never replaces anything.
    for (int attempt = 0; attempt <= max_name_attempts; ++attempt) {
        const bool direct = attempt == 0;
        const std::string name = direct ? dest_path : temporary_name(dir);
        int rc = ::linkat(AT_FDCWD, by_proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
        if (rc != 0 && errno == ENOENT) {
            // No /proc, or a file it can't link: a privileged process can
            // still link the descriptor itself.
            rc = ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
            if (rc != 0 && errno == ENOENT) return false;
        }
        if (rc == 0) {
            if (!direct) rename_over(name, dest_path);
            return true;
        }
        if (errno == EEXIST) continue;
        if (cannot_link_here(errno)) return false;
        fail("link", dest_path, errno);
    }
    fail("link", dest_path, EEXIST);
}

}  // namespace store
