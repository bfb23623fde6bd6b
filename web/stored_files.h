// Stored-file access: answers GET and HEAD of "/uploads/<relative path>" with
// a file from the upload store. The relative path is the rest of the raw
// request path, percent-decoded and split at "/"; it is opened beneath
// TARGET_DIR (platform/beneath.h) so that neither ".." nor a link can yield
// a file outside it, and only a regular file is ever answered (a directory
// is never listed, a FIFO never blocks). On Windows a path that Windows would
// read as something else (a backslash, a drive, a stream, a device, a name it
// shortens) is no stored file either: it is never opened. The file goes out as an open descriptor,
// never read into memory, with Last-Modified, a strong ETag, conditional requests (304) and single
// byte ranges (206/416).
//
// Outcomes: 200/206/304/416 for a regular file inside the store; 404 for
// nothing, a directory or other non-regular file, an undecodable or absolute
// path, a path the system would misread, or a place outside the store; 403 when the file system
// refuses access; 503 when concurrent renames keep the kernel from vouching for a path even after
// several tries. Any other file-system failure throws std::system_error naming the operation and
// path (the router answers 500). Keeps no state: safe from any number of threads at once;
// TARGET_DIR is only read.
#pragma once

#include <optional>

#include "http/message.h"

namespace web {

/// How a relative path is kept beneath the store root on Linux (platform::beneath_check);
/// Windows always checks the final paths of what it opened.
enum class resolver {
    kernel,         ///< openat2 beneath the root, race-free; checked_paths where openat2 is missing
    checked_paths,  ///< realpath, a prefix check, then an open that follows no last link; racy
    /// kernel, but answered from the kernel's caches alone where they hold the
    /// whole path (otherwise as kernel): the way that never waits on a disk.
    cached,
};

/// GET/HEAD "/uploads/<relative path>": 200 with the file, 206/416 for ranges, 304 for matching
/// validators, 404 for anything that is not a regular file inside TARGET_DIR.
http::response serve_stored_file(const http::request& req);

/// serve_stored_file when the store's directory and the whole path are in
/// the kernel's caches, so that it never waits on a disk (for the event
/// thread that read the request); nullopt when it would have to.
std::optional<http::response> serve_cached_stored_file(const http::request& req);

/// serve_stored_file with the resolution chosen by the caller, so both ways can be exercised.
http::response serve_stored_file_resolved_by(const http::request& req, resolver how);

}  // namespace web
