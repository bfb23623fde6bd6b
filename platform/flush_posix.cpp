#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/flush.h"

namespace platform {

void start_writeback(const unique_handle& file, std::uint64_t from, std::uint64_t size) noexcept {
#ifdef __linux__
    if (size == 0) return;
    (void)::sync_file_range(file.get(), static_cast<off_t>(from), static_cast<off_t>(size),
                            SYNC_FILE_RANGE_WRITE);
#else
    (void)file;
    (void)from;
    (void)size;
#endif
}

void flush_file(const unique_handle& file, const std::string& context) {
    while (::fdatasync(file.get()) != 0) {
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), context);
    }
}

void flush_directory(const std::string& path) {
    const unique_handle dir(
        ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int err = dir ? 0 : errno;
    while (dir && ::fsync(dir.get()) != 0) {
        if (errno != EINTR) {
            err = errno;
            break;
        }
    }
    if (err != 0) {
        throw std::filesystem::filesystem_error("fsync", path,
                                                std::error_code(err, std::generic_category()));
    }
}

}  // namespace platform
