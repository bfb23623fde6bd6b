// Checks of a request's header section that the library lets through:
// header names that are not tokens, control bytes in values, an oversize
// header section, and ambiguous body framing (two different Content-Length
// values, Content-Length beside Transfer-Encoding, a transfer coding other
// than chunked). Such a request is refused before its body is read, and its
// connection closed, so that no byte of it is ever read as another request.
// Pure; safe from any thread.
#pragma once

#include <cstddef>

#include "http/message.h"

namespace http {

/// The header section of one request, at most; a larger one gets 431. Keeps
/// a client from making every request thread hold a huge header set.
inline constexpr std::size_t max_header_section_bytes = 64 * 1024;

/// The status to refuse `req` with (400 or 431), or 0 when its header section is sound.
int malformed_request_status(const request& req);

}  // namespace http
