// Putting what was written on stable storage: the bytes of an open file, and
// the entries of a directory (names made, renamed or removed in it), so that
// a power cut or a crash of the system after the call loses neither. Also a
// hint that starts writing a file's bytes out early, so that a later flush
// has little left to wait for.
//
// POSIX side: sync_file_range(SYNC_FILE_RANGE_WRITE) for the hint, fdatasync
// for a file, fsync of the directory opened read-only for a directory.
// Windows side: no hint (its cache writes behind on its own), FlushFileBuffers
// for a file and for a directory opened with backup semantics; a volume that
// refuses to flush a directory (it logs its entries itself, as NTFS does) is
// taken as having done so.
//
// A flush that fails throws: std::system_error with the caller's `context`
// for a file, std::filesystem::filesystem_error naming the directory for a
// directory, with errno values as in files.h. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/handle.h"

namespace platform {

/// Starts writing bytes `from` to `from + size` of `file` to the disk without waiting for them.
/// Only a hint: errors are left to flush_file.
void start_writeback(const unique_handle& file, std::uint64_t from, std::uint64_t size) noexcept;

/// Returns once the bytes of `file` and what is needed to read them back (its size) are on
/// stable storage.
void flush_file(const unique_handle& file, const std::string& context);

/// Returns once the entries of the directory `path` are on stable storage.
void flush_directory(const std::string& path);

}  // namespace platform
