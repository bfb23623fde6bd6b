// Checks of where a request comes from, for a listener on the loopback
// address that any web page in the user's browser can reach:
// - its Host must name this listener, so that a page whose DNS name was
//   rebound to 127.0.0.1 is not served as if it were the system's own
//   (421 Misdirected Request);
// - on a route that takes writes from its own pages only, a request that a
//   page of another origin sent (a cross-site form post, a no-cors fetch) is
//   refused with 403 before its body is read.
// Clients that send neither Origin nor Sec-Fetch-Site (command-line tools,
// scripts) pass the second check. Pure; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "http/message.h"
#include "http/router.h"

namespace http {

/// The names this listener has: it binds 127.0.0.1 only. Matched ignoring
/// letter case, with any port or none (a local tunnel may change the port).
inline constexpr std::string_view listener_names[] = {"127.0.0.1", "localhost"};

/// True when `host` (a Host header value) is one of listener_names, alone
/// or followed by ":" and a port number.
bool names_this_listener(std::string_view host);

/// True when `req` was sent by a page of another origin than
/// "http://" + its Host: Sec-Fetch-Site "cross-site" or "same-site", an
/// Origin that differs, or Origin "null" without Sec-Fetch-Site "same-origin".
bool sent_by_another_origin(const request& req);

/// The refusal for `req` before it reaches `found` (null when no route
/// matched): 421 when its Host names another server (a request without
/// Host, as HTTP/1.0 allows, passes), 403 when `found` takes requests of
/// its own origin only and another origin sent it; nullopt when it may go on.
std::optional<response> origin_refusal(const request& req, const route* found);

}  // namespace http
