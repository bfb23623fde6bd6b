#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/files.h"

namespace platform {

namespace {

// Largest request to copy_file_range/sendfile in one call (the kernel caps near 2 GiB).
constexpr std::uint64_t max_copy_call_bytes = std::uint64_t{1} << 30;

// Buffer of the read/write copy where the kernel copies nothing itself.
constexpr std::uint64_t copy_block_bytes = std::uint64_t{1} << 20;

// The error number comes in as a value, so building the exception can't change it the way it might
// change errno.
[[noreturn]] void fail_path(const char* operation, const std::string& path, int err) {
    throw std::filesystem::filesystem_error(operation, path,
                                            std::error_code(err, std::generic_category()));
}

[[noreturn]] void fail_handle(int err, const std::string& context) {
    throw std::system_error(err, std::generic_category(), context);
}

// Errors by which a copy method refuses these two files: the next method is tried.
bool falls_back(int err) {
    return err == EXDEV || err == ENOSYS || err == EINVAL || err == EOPNOTSUPP;
}

// Bytes `from + done` to `from + size` through `call(offset, len)`, one
// kernel copy call from `in` to `out` at its position; false when the kernel
// can't copy these two files this way.
template <typename Call>
bool copy_by_kernel(Call call, std::uint64_t from, std::uint64_t& done, std::uint64_t size,
                    const std::string& context) {
    // done belongs to the caller and grows with each partial copy, so the next method starts at
    // the first byte not yet copied. With size 10 and a first call that copies 4, the second asks
    // for 6 bytes at from + 4.
    while (done < size) {
        const auto len = static_cast<std::size_t>(std::min(size - done, max_copy_call_bytes));
        const ssize_t n = call(from + done, len);
        if (n > 0) {
            done += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Zero can mean that the source ended or that the kernel can't serve this file, so it is
        // no error yet; the read loop in copy_range finds out which. errno counts only for a
        // negative n.
        if (n == 0 || falls_back(errno)) return false;
        fail_handle(errno, context);
    }
    return true;
}

entry_kind kind_of_mode(mode_t mode) {
    if (S_ISREG(mode)) return entry_kind::file;
    if (S_ISDIR(mode)) return entry_kind::directory;
    return entry_kind::other;
}

}  // namespace

void close_handle(native_handle h) noexcept {
    // close is not repeated after EINTR: Linux has released the descriptor by then, and a second
    // call could close one that another thread just received.
    if (h >= 0) ::close(h);
}

unique_handle open_for_reading(const std::string& path) {
    // O_NONBLOCK: a named pipe must never hang the reader; a regular file ignores it.
    unique_handle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file) fail_path("open", path, errno);
    return file;
}

unique_handle create_for_writing(const std::string& path, create_mode mode) {
    // O_NOCTTY keeps a terminal opened by this path from becoming the process's controlling
    // terminal.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY;
    switch (mode) {
        case create_mode::replace:
            flags |= O_TRUNC;
            break;
        case create_mode::exclusive:
            flags |= O_EXCL | O_NOFOLLOW;
            break;
        case create_mode::append:
            flags |= O_APPEND;
            break;
    }
    unique_handle file(::open(path.c_str(), flags, 0644));
    if (!file) fail_path("open", path, errno);
    return file;
}

void rename_over(const std::string& from, const std::string& to) {
    // rename works only within one file system; between two it fails with EXDEV, and no copy is
    // tried instead.
    if (::rename(from.c_str(), to.c_str()) != 0) {
        throw std::filesystem::filesystem_error("rename", from, to,
                                                std::error_code(errno, std::generic_category()));
    }
}

std::optional<path_status> status_of(const std::string& path) {
    struct stat st {};
    // lstat examines a link itself, while stat below follows it. Only ENOENT and ENOTDIR count as
    // absence; a path that can't be reached for lack of rights throws, so callers don't take it
    // for free.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        fail_path("status", path, errno);
    }
    path_status status;
    if (S_ISLNK(st.st_mode)) {
        struct stat target {};
        if (::stat(path.c_str(), &target) != 0) {
            status.kind = entry_kind::broken_link;
            return status;
        }
        const entry_kind leads_to = kind_of_mode(target.st_mode);
        status.kind = leads_to == entry_kind::directory ? entry_kind::directory_link
                      : leads_to == entry_kind::file    ? entry_kind::file_link
                                                        : entry_kind::other;
        // writable stays false for a link, even when its target could be written.
        return status;
    }
    status.kind = kind_of_mode(st.st_mode);
    // AT_EACCESS checks with the effective user and group, as a later open would, not with the
    // real ones.
    status.writable = status.kind == entry_kind::file &&
                      ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
    return status;
}

file_info info_of(const unique_handle& file, const std::string& context) {
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) fail_handle(errno, context);
    file_info info;
    info.kind = kind_of_mode(st.st_mode);
    if (info.kind == entry_kind::file) info.size = static_cast<std::uint64_t>(st.st_size);
    // The seconds are widened before multiplying, so the product is computed in 64 bits: 2 s and 5
    // ns give 2,000,000,005.
    info.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                       static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    return info;
}

std::size_t read_some(const unique_handle& file, char* into, std::size_t size,
                      const std::string& context) {
    for (;;) {
        const ssize_t n = ::read(file.get(), into, size);
        // One successful read ends the loop however few bytes it gave, so a caller that needs them
        // all must call again.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) fail_handle(errno, context);
    }
}

std::size_t read_at(const unique_handle& file, std::uint64_t offset, char* into, std::size_t size,
                    const std::string& context) {
    for (;;) {
        // pread leaves the descriptor's position alone, so this can be mixed with read_some on the
        // same handle.
        const ssize_t n = ::pread(file.get(), into, size, static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) fail_handle(errno, context);
    }
}

void expect_sequential_reads(const unique_handle& file) noexcept {
    (void)::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
}

std::size_t write_some(const unique_handle& file, std::string_view bytes,
                       const std::string& context) {
    if (bytes.empty()) return 0;
    for (;;) {
        const ssize_t n = ::write(file.get(), bytes.data(), bytes.size());
        if (n > 0) return static_cast<std::size_t>(n);
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 sets no errno, so EIO is reported for it.
        fail_handle(n < 0 ? errno : EIO, context);
    }
}

void write_all(const unique_handle& file, std::string_view bytes, const std::string& context) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(file.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // Were 0 not a failure here, the loop could repeat for ever.
        if (n <= 0) fail_handle(n < 0 ? errno : EIO, context);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void write_all_at(const unique_handle& file, std::string_view bytes, std::uint64_t offset,
                  const std::string& context) {
    while (!bytes.empty()) {
        const ssize_t n =
            ::pwrite(file.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail_handle(n < 0 ? errno : EIO, context);
        bytes.remove_prefix(static_cast<std::size_t>(n));
        // The offset moves with the bytes removed: of 10 bytes at 100, with 4 written, 6 are left
        // for 104.
        offset += static_cast<std::uint64_t>(n);
    }
}

void set_file_size(const unique_handle& file, std::uint64_t size, const std::string& context) {
    while (::ftruncate(file.get(), static_cast<off_t>(size)) != 0) {
        if (errno != EINTR) fail_handle(errno, context);
    }
}

void copy_range(const unique_handle& in, std::uint64_t from, std::uint64_t size,
                const unique_handle& out, const std::string& context) {
    std::uint64_t done = 0;
    // The call advances its own copy of the offset; progress is kept in done alone. The null
    // output offset makes the kernel write at the position of out and move it, so a later method
    // goes on from there.
    const auto by_copy_file_range = [&](std::uint64_t at, std::size_t len) {
        auto offset = static_cast<loff_t>(at);
        return ::copy_file_range(in.get(), &offset, out.get(), nullptr, len, 0);
    };
    const auto by_sendfile = [&](std::uint64_t at, std::size_t len) {
        auto offset = static_cast<off_t>(at);
        return ::sendfile(out.get(), in.get(), &offset, len);
    };
    if (copy_by_kernel(by_copy_file_range, from, done, size, context)) return;
    if (copy_by_kernel(by_sendfile, from, done, size, context)) return;
    // Reached only with bytes left to copy, so the block is never empty and a read of 0 bytes
    // below surely means the end of the source. With 3000 bytes left the block has 3000, not the
    // full 1 MiB.
    std::string block(
        static_cast<std::size_t>(std::min<std::uint64_t>(size - done, copy_block_bytes)), '\0');
    while (done < size) {
        const auto len =
            static_cast<std::size_t>(std::min<std::uint64_t>(size - done, block.size()));
        const std::size_t n = read_at(in, from + done, block.data(), len, context);
        if (n == 0) fail_handle(EIO, context);
        write_all(out, std::string_view(block.data(), n), context);
        done += n;
    }
}

int release_to_descriptor(unique_handle&& file) {
    // The handle gives up the descriptor without closing it, so closing it becomes the caller's
    // duty.
    return file.release();
}

std::filesystem::filesystem_error path_error(const char* operation, const std::string& path,
                                             std::error_code ec) {
    return std::filesystem::filesystem_error(operation, path, ec);
}

std::filesystem::filesystem_error path_error(const char* operation, const std::string& path,
                                             const std::string& path2, std::error_code ec) {
    return std::filesystem::filesystem_error(operation, path, path2, ec);
}

std::string path_text(const std::filesystem::path& path) {
    return path.string();
}

std::filesystem::path to_fs_path(const std::string& path) {
    return std::filesystem::path(path);
}

std::string from_fs_path(const std::filesystem::path& path) {
    return path.string();
}

std::string full_path(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    return ec ? path : absolute.lexically_normal().string();
}

}  // namespace platform
