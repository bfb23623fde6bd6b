// Checks of a request's head that the library lets through: control bytes
// in the method, target or query, header names that are not tokens, control
// bytes in values, a head or a header line over our limits (431), a Host
// that is repeated or no host, and ambiguous body framing (two different
// Content-Length values, Transfer-Encoding sent twice). Such a request is
// refused before its body is read, and its connection closed, so that no
// byte of it is ever read as another request. Every refusal here is a
// two-line text/plain answer: what was wrong, then what works.
// The library itself refuses the rest: a missing Host, a Content-Length that
// is not one number, Content-Length beside Transfer-Encoding, a transfer
// coding other than chunked, blanks in the request line, header lines
// without a name or a colon, and a head that overflows the connection's
// memory (its own 431). A raw NUL, VT or FF in the request line makes it
// close the connection without an answer.
//
// Also the absolute form of a request target ("http://host:port/path"),
// which a server must accept beside the usual "/path".
// Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace http {

/// One request head at most, from the request line to the blank line; a
/// larger one gets 431. A browser sends every cookie of 127.0.0.1 (those of
/// other local servers too) on every request, so room for several KiB of
/// them is needed (other servers take heads of 32 KiB too); the head must
/// also fit the connection's memory (connection_memory_bytes).
inline constexpr std::size_t max_head_bytes = 32 * 1024;
/// One header line at most, name, colon and value: a 16 KiB Cookie fits.
inline constexpr std::size_t max_header_line_bytes = 16 * 1024;

/// The status to refuse `req` with (400 or 431), or 0 when its head is
/// sound. `query` holds the target's query arguments, as the library split
/// them off the target, still escaped.
int malformed_request_status(const request& req, const std::vector<header>& query = {});

/// The answer refusing `req`, with the status malformed_request_status
/// gives and a body saying why; nullopt when its head is sound.
std::optional<response> malformed_request_refusal(const request& req,
                                                  const std::vector<header>& query = {});

/// The answer refusing a target whose authority is not a host.
response bad_authority_refusal();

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
