#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/directory.h"

namespace platform {

namespace {

[[noreturn]] void fail(const char* operation, const std::string& path, int err) {
    throw std::filesystem::filesystem_error(operation, path,
                                            std::error_code(err, std::generic_category()));
}

struct dir_closer {
    void operator()(DIR* handle) const noexcept { ::closedir(handle); }
};

entry_kind kind_of_mode(mode_t mode) {
    if (S_ISREG(mode)) return entry_kind::file;
    if (S_ISDIR(mode)) return entry_kind::directory;
    return entry_kind::other;
}

// The kind of entry `name` of the open directory `dirfd`, from the type the
// listing gave where it gave one.
entry_kind classify(int dirfd, const dirent& entry) {
    switch (entry.d_type) {
        case DT_REG:
            return entry_kind::file;
        case DT_DIR:
            return entry_kind::directory;
        case DT_FIFO:
        case DT_SOCK:
        case DT_CHR:
        case DT_BLK:
            return entry_kind::other;
        default:  // DT_LNK, or DT_UNKNOWN where the file system gives no type
            break;
    }
    struct stat st {};
    // The entry may have been removed since readdir returned it; it then becomes other instead of
    // ending the listing.
    if (::fstatat(dirfd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return entry_kind::other;
    if (!S_ISLNK(st.st_mode)) return kind_of_mode(st.st_mode);
    // This second call follows the link, and any failure, such as a missing target or a loop,
    // makes it a broken_link.
    if (::fstatat(dirfd, entry.d_name, &st, 0) != 0) return entry_kind::broken_link;
    switch (kind_of_mode(st.st_mode)) {
        case entry_kind::directory:
            return entry_kind::directory_link;
        case entry_kind::file:
            return entry_kind::file_link;
        default:
            return entry_kind::other;
    }
}

}  // namespace

struct directory_reader {
    std::unique_ptr<DIR, dir_closer> handle;
    std::string dir;
};

namespace {

void close_reader(directory_reader* reader) {
    delete reader;
}

// The next entry but "." and "..", or nullptr at the end.
const dirent* next_raw(directory_reader& reader) {
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(reader.handle.get());
        if (entry == nullptr) {
            if (errno != 0) fail("readdir", reader.dir, errno);
            return nullptr;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") return entry;
    }
}

}  // namespace

directory_stream open_directory(const std::string& dir) {
    std::unique_ptr<DIR, dir_closer> handle(::opendir(dir.empty() ? "." : dir.c_str()));
    if (!handle) fail("opendir", dir, errno);
    return {new directory_reader{std::move(handle), dir}, close_reader};
}

std::optional<directory_entry> next_entry(directory_reader& reader) {
    const dirent* entry = next_raw(reader);
    if (entry == nullptr) return std::nullopt;
    return directory_entry{std::string(entry->d_name),
                           classify(::dirfd(reader.handle.get()), *entry)};
}

bool skip_entry(directory_reader& reader) {
    return next_raw(reader) != nullptr;
}

bool create_directories(const std::string& path) {
    const std::filesystem::path where = to_fs_path(path);
    std::error_code ec;
    const bool made = std::filesystem::create_directories(where, ec);
    if (ec) throw path_error("create_directories", path, ec);
    if (!made && !std::filesystem::is_directory(where, ec)) {
        throw path_error("create_directories", path, std::make_error_code(std::errc::file_exists));
    }
    return made;
}

}  // namespace platform
