// Checks of a request's header section that the library lets through:
// header names that are not tokens, control bytes in values, an oversize
// header section, a Host that is repeated or no host, and ambiguous body
// framing (two different Content-Length values, Transfer-Encoding sent
// twice). Such a request is refused before its body is read, and its
// connection closed, so that no byte of it is ever read as another request.
// The library itself refuses the rest: a missing Host, a Content-Length that
// is not one number, Content-Length beside Transfer-Encoding, a transfer
// coding other than chunked, blanks or a raw NUL in the request line, header
// lines without a name or a colon.
//
// Also the absolute form of a request target ("http://host:port/path"),
// which a server must accept beside the usual "/path".
// Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "http/message.h"

namespace http {

/// The header section of one request, at most; a larger one gets 431. Keeps
/// a client from making every request thread hold a huge header set.
inline constexpr std::size_t max_header_section_bytes = 64 * 1024;

/// The status to refuse `req` with (400 or 431), or 0 when its header section is sound.
int malformed_request_status(const request& req);

/// Whether `text` is a host with an optional port, as a Host line or a
/// target's authority holds it: a name (letters, digits, "-._~", "!$&'()*+,;="
/// and %-escapes), a dotted IPv4 address or a bracketed IPv6 one, then
/// optionally ":" and digits. An empty text is a valid Host line.
bool is_host(std::string_view text);

/// A target in absolute form ("http://host:port/path", scheme http or
/// https in any case) taken to its path ("/" when it has none), with its
/// authority standing as the request's Host in place of the client's Host
/// line. Other targets are left as they are. False when the authority is
/// not a host (empty, user information, bad characters): refuse with 400.
bool take_absolute_form(request& req);

}  // namespace http
