// File responses: an open regular file answered as a file server does, with
// Last-Modified, a strong ETag, conditional requests (If-Match,
// If-Unmodified-Since → 412; If-None-Match, If-Modified-Since → 304),
// single byte ranges (Range, If-Range → 206, or
// 416 when unsatisfiable) and HEAD. The file goes out as the descriptor
// itself, never read into memory. Pure apart from the descriptor; safe from
// any thread.
#pragma once

#include <sys/stat.h>

#include <string>

#include "http/message.h"

namespace http {

/// The answer to GET or HEAD of the regular file `fd`, whose status is `st`.
response file_response(const request& req, unique_fd fd, const struct stat& st,
                       std::string media_type);

}  // namespace http
