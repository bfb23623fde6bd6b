// Files by name and by handle: opening for reading, creating for writing,
// renaming over, what stands at a path, reading, writing and copying bytes.
// Names are UTF-8 on every platform; the Windows side hands them to the
// system as UTF-16, and a name that is no valid UTF-8 fails there with
// EINVAL. Nothing here alters or checks a name beyond that: a caller refuses
// names the system would misread before it asks.
//
// Errors are std::error_code values of the generic category (errno values)
// wherever the system's error has such a meaning, so one switch over errno
// serves both sides and a message reads "Is a directory" on each; a Windows
// error without one keeps its own code in the system category. Functions that
// take a path throw std::filesystem::filesystem_error naming the operation
// and the path; those that take a handle throw std::system_error whose
// what-argument is the caller's `context` (the path the caller knows it by).
// Safe from any thread; a handle is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/handle.h"

namespace platform {

/// What a directory entry, a path or an open file is. A link is reported as such only where
/// it is not followed (listings and status_of); directory_link covers Windows junctions.
enum class entry_kind {
    file,            ///< a regular file
    directory,       ///< a directory
    directory_link,  ///< a link to a directory
    file_link,       ///< a link to a regular file
    broken_link,     ///< a link to nothing, or to what this process can't reach
    other,           ///< anything else: a device, a pipe, a socket, a link to one of those
};

/// How create_for_writing treats a file that already stands at the path.
enum class create_mode {
    replace,    ///< truncated to nothing (made when missing)
    exclusive,  ///< fails with EEXIST, also for a link there, which is never followed
    append,     ///< kept, and every write goes to its end (made when missing)
};

/// Opens `path` for reading. Other processes may still write, rename and remove it. A named
/// pipe does not block the open.
unique_handle open_for_reading(const std::string& path);

/// Opens `path` for writing as `mode` says, a new file with mode 0644 less the umask.
/// A directory there fails with EISDIR.
unique_handle create_for_writing(const std::string& path, create_mode mode);

/// Renames `from` to `to`, replacing a file that stands at `to` in one step. On Windows a
/// destination that another process holds open is tried again for a short while before the
/// rename fails with EACCES, and a file that only answers to the name `to` (it is that file's
/// short name, or its name in other letter case) is never replaced: that fails, naming it.
void rename_over(const std::string& from, const std::string& to);

/// What stands at a path, a last link not followed.
struct path_status {
    entry_kind kind = entry_kind::other;
    bool writable = false;  ///< a regular file that this process may write (no read-only mark)
};

/// What stands at `path`; nullopt when nothing does (ENOENT, ENOTDIR on the way).
std::optional<path_status> status_of(const std::string& path);

/// Size and kind of an open file.
struct file_info {
    entry_kind kind = entry_kind::other;  ///< file, directory or other; never a link
    std::uint64_t size = 0;               ///< bytes of a regular file, 0 for the rest
    std::int64_t modified_ns = 0;         ///< last write, nanoseconds since 1970-01-01 UTC
};

/// Size, kind and modification time of the open `file`.
file_info info_of(const unique_handle& file, const std::string& context);

/// Tells the system that `file` is read from start to end, so that it reads ahead further;
/// only a hint (on Windows none is given after opening, and its cache reads ahead anyway).
void expect_sequential_reads(const unique_handle& file) noexcept;

/// Reads up to `size` bytes at the current position into `into`; 0 at the end.
std::size_t read_some(const unique_handle& file, char* into, std::size_t size,
                      const std::string& context);

/// Reads up to `size` bytes at `offset` into `into`; 0 at or past the end. On Windows the
/// file's position moves as well.
std::size_t read_at(const unique_handle& file, std::uint64_t offset, char* into, std::size_t size,
                    const std::string& context);

/// Writes some of `bytes`, at least one byte unless `bytes` is empty, in one call to the
/// system, at the current position (the end, for create_mode::append); the count written.
/// A short count is no error: a full disk fails only at the next call.
std::size_t write_some(const unique_handle& file, std::string_view bytes,
                       const std::string& context);

/// Writes all of `bytes` at the current position (the end, for create_mode::append).
void write_all(const unique_handle& file, std::string_view bytes, const std::string& context);

/// Writes all of `bytes` at `offset`. On Windows the file's position moves as well.
void write_all_at(const unique_handle& file, std::string_view bytes, std::uint64_t offset,
                  const std::string& context);

/// Makes the open `file` `size` bytes long: what lies past it goes, and a file shorter than
/// that grows with zeros.
void set_file_size(const unique_handle& file, std::uint64_t size, const std::string& context);

/// Copies bytes `from` to `from + size` of `in` to `out` at its current position, in the
/// kernel where it can (copy_file_range, then sendfile, then reads and writes). Fails with
/// EIO when `in` ends before `from + size`.
void copy_range(const unique_handle& in, std::uint64_t from, std::uint64_t size,
                const unique_handle& out, const std::string& context);

/// A C runtime descriptor that owns `file` from now on, for libraries that take an int
/// descriptor (on POSIX systems the descriptor itself). Throws std::system_error when the
/// runtime has no descriptor left; `file` is closed then.
int release_to_descriptor(unique_handle&& file);

/// A std::filesystem::filesystem_error naming the UTF-8 `path` (and `path2`) as to_fs_path
/// reads it, so that path_text gives the same text back on every platform (a path that is no
/// UTF-8 keeps its bytes on POSIX systems; on Windows each byte of it that is no character
/// stands as U+FFFD, as the pages show it). std::filesystem::path(std::string) would read it in
/// the ANSI code page on Windows.
std::filesystem::filesystem_error path_error(const char* operation, const std::string& path,
                                             std::error_code ec);
std::filesystem::filesystem_error path_error(const char* operation, const std::string& path,
                                             const std::string& path2, std::error_code ec);

/// The UTF-8 text of a path that path_error or to_fs_path made (from_fs_path; where that fails,
/// the path's own string on POSIX systems, its text with U+FFFD for what is no character on
/// Windows).
std::string path_text(const std::filesystem::path& path);

/// The UTF-8 `path` as a std::filesystem::path (on Windows decoded as UTF-8, never in the
/// ANSI code page; text that is no UTF-8 throws std::filesystem::filesystem_error, EINVAL).
std::filesystem::path to_fs_path(const std::string& path);

/// `path` made absolute as this system reads it ("C:drop" on Windows against drive C:'s current
/// folder, "\\?\" forms as they are), "." and ".." resolved without following links; `path`
/// itself when that fails. Never throws but for memory.
std::string full_path(const std::string& path);

/// A std::filesystem::path as UTF-8 text; on Windows, UTF-16 that is not well-formed throws
/// std::system_error (EILSEQ).
std::string from_fs_path(const std::filesystem::path& path);

}  // namespace platform
