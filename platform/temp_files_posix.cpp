#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/temp_files.h"
#include "platform/temp_names.h"

namespace platform {

namespace {

// Attempts at a free temporary name before giving up; a clash needs another
// file to have that very name.
constexpr int max_name_attempts = 100;

[[noreturn]] void fail(const char* operation, const std::string& path, int err) {
    throw std::filesystem::filesystem_error(operation, path,
                                            std::error_code(err, std::generic_category()));
}

std::string join(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Whether /proc/self/fd names open files, the way to link an unnamed file
// without privileges.
bool proc_fd_usable() {
    static const bool usable = ::access("/proc/self/fd", X_OK) == 0;
    return usable;
}

// Errors by which a file system refuses a link of this kind (not this one
// file): the caller copies instead.
bool cannot_link_here(int err) {
    return err == EXDEV || err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL;
}

// Errors by which open(O_TMPFILE) says the file system makes no unnamed files.
bool no_unnamed_files(int err) {
    return err == EOPNOTSUPP || err == EISDIR || err == EINVAL;
}

// Links the file open at `fd` as `name`: by /proc, or, for a privileged
// process, by the descriptor itself. ENOENT when neither way can.
int link_descriptor(int fd, const std::string& name) {
    const std::string by_proc = "/proc/self/fd/" + std::to_string(fd);
    const int rc = ::linkat(AT_FDCWD, by_proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
    if (rc == 0 || errno != ENOENT) return rc;
    return ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
}

}  // namespace

temp_file::temp_file(temp_file&& other) noexcept
    : file(std::move(other.file)),
      dir(std::move(other.dir)),
      temp_path(std::exchange(other.temp_path, std::string())) {}

temp_file& temp_file::operator=(temp_file&& other) noexcept {
    if (this != &other) {
        if (!temp_path.empty()) ::unlink(temp_path.c_str());
        file = std::move(other.file);
        dir = std::move(other.dir);
        temp_path = std::exchange(other.temp_path, std::string());
    }
    return *this;
}

temp_file::~temp_file() {
    if (!temp_path.empty()) ::unlink(temp_path.c_str());
}

temp_file create_temp_file(const std::string& dir, temp_use use) {
    temp_file made;
    made.dir = dir;
    // An unnamed file can only be kept where it can be linked: by /proc, or
    // by a privileged process.
    if (use == temp_use::scratch || proc_fd_usable() || ::geteuid() == 0) {
        made.file.reset(
            ::open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644));
        if (made.file) return made;
        if (!no_unnamed_files(errno)) fail("open", dir, errno);
    }
    for (int attempt = 0; attempt < max_name_attempts; ++attempt) {
        std::string path = join(dir, new_temp_name());
        made.file.reset(
            ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!made.file) {
            if (errno == EEXIST) continue;
            fail("open", dir, errno);
        }
        if (use == temp_use::scratch) {
            if (::unlink(path.c_str()) != 0) fail("unlink", path, errno);
        } else {
            made.temp_path = std::move(path);
        }
        return made;
    }
    fail("open", dir, EEXIST);
}

bool keep_temp_file(temp_file& file, const std::string& dest_path) {
    if (!file.temp_path.empty()) {
        if (::rename(file.temp_path.c_str(), dest_path.c_str()) != 0)
            fail("rename", dest_path, errno);
        file.temp_path.clear();
        return true;
    }
    // A new destination gets its name at once; one that exists is replaced
    // by way of a temporary name in the file's own directory, since a link
    // never replaces anything.
    for (int attempt = 0; attempt <= max_name_attempts; ++attempt) {
        const bool direct = attempt == 0;
        const std::string name = direct ? dest_path : join(file.dir, new_temp_name());
        if (link_descriptor(file.file.get(), name) == 0) {
            if (!direct && ::rename(name.c_str(), dest_path.c_str()) != 0) {
                const int err = errno;
                ::unlink(name.c_str());
                // The destination's folder is on another file system.
                if (err == EXDEV) return false;
                fail("rename", dest_path, err);
            }
            return true;
        }
        // ENOENT: no /proc and no privilege, or a file that was never linkable.
        if (errno == ENOENT) return false;
        if (errno == EEXIST) continue;
        if (cannot_link_here(errno)) return false;
        fail("link", dest_path, errno);
    }
    fail("link", dest_path, EEXIST);
}

}  // namespace platform
