// File responses: an open regular file answered as a file server does, with
// Last-Modified, a strong ETag, conditional requests (If-Match,
// If-Unmodified-Since → 412; If-None-Match, If-Modified-Since → 304),
// single byte ranges (Range, If-Range → 206, or
// 416 when unsatisfiable) and HEAD. The file goes out as the open file
// itself (a C runtime descriptor on Windows), never read into memory. Pure
// apart from the file; safe from any thread.
#pragma once

#include <string>

#include "http/message.h"
#include "platform/files.h"
#include "platform/handle.h"

namespace http {

/// The answer to GET or HEAD of the open regular `file`, whose size and time are `info`.
/// Throws std::system_error when the C runtime has no descriptor left for it.
response file_response(const request& req, platform::unique_handle file,
                       const platform::file_info& info, std::string media_type);

}  // namespace http
