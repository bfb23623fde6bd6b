// The file digest of the upload store: the MD5 (RFC 1321) of a
// file's whole content, read from the file system on every call, in fixed
// blocks into one fixed buffer, so memory use does not grow with the file.
//
// Throws std::filesystem::filesystem_error("compute_md5", path, errno) when
// the file can't be opened or read (store::describe_failure turns it into
// "<strerror text>: '<path>'"; a Windows error that has no errno value keeps
// its own code, as the platform layer gives it); the file is closed on every
// path out. The digest itself is the platform layer's (OpenSSL on POSIX
// systems, the system's CNG on Windows).
// Keeps no state between calls and takes no lock: safe to run on many files
// at once, reading whatever each file holds at the time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

namespace store {

/// Bytes asked of each read. Against 4 KiB, 64 KiB gives the same digest with constant
/// memory and hashes a 1 GiB file in page cache 9% faster (MD5 itself is the bound: 128 KiB to
/// 1 MiB gain nothing more). Figures and setup in bench/md5_block_size.cpp.
inline constexpr std::size_t md5_read_block_bytes = 64 * 1024;

/// Sets up the digest library (its configuration and error state) on the
/// calling thread. Called once at start-up, on the main thread, so that this
/// state is not owned by a request's thread, which may still be running when
/// the process ends; compute_md5 works without it too.
void prepare_md5();

/// The MD5 of the file's whole content as 32 lower-case hex digits, or of its first `max_bytes`
/// bytes when it holds more. A path holding a NUL byte fails with EINVAL (never opens a
/// truncated path). When `cancel` becomes true, stops before the next block by throwing
/// std::runtime_error.
std::string compute_md5(const std::string& file_path, const std::atomic<bool>* cancel = nullptr,
                        std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max());

}  // namespace store
