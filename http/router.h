// The route table: method + path → handler, matched in the order the routes
// were added. A path with no route is 404; a path that has routes, but none
// for the request's method, is 405 with an Allow header. HEAD is served by
// the GET route of the same path. Handlers never produce 404/405 for a
// route mismatch themselves.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace http {

/// Answers a request whose body, if any, is not needed.
using handler = std::function<response(const request&)>;

/// Receives a request's body as it arrives, then answers. `on_data` and
/// `on_end` may throw: see status_for_exception for the status each type gets.
struct body_consumer {
    std::function<void(std::string_view chunk)> on_data;
    std::function<response()> on_end;
};

/// Called once the request's headers are in; may throw to refuse the request
/// before its body is read. The request outlives the consumer.
using body_handler = std::function<body_consumer(const request&)>;

enum class match { exact, prefix };

/// Whose requests a route takes: anyone's, or only those that no page of
/// another origin sent (see origin_checks.h); the latter keeps a web page
/// in the user's browser from writing through the route.
enum class origin_policy { any, same_origin };

struct route {
    std::string method;
    std::string path;  ///< the whole path, or with match::prefix the start of it
    match kind = match::exact;
    handler on_request;    ///< set for routes that ignore the body
    body_handler on_body;  ///< set for routes that stream the body
    origin_policy origins = origin_policy::any;
    /// What the route takes, in a few words that a refusal quotes ("GET /report for the
    /// inventory"); "{origin}" stands for the server's address as the client named it.
    std::string usage;
    /// The handler answers from memory and never blocks: it runs on the
    /// event thread that read the request instead of on a worker.
    bool quick = false;
    /// For a route whose handler may block: tried first, on the event thread
    /// that read the request, giving the answer when it can without waiting
    /// on a disk; nullopt sends the request to on_request on a worker.
    std::function<std::optional<response>(const request&)> try_at_once = {};
};

using route_table = std::vector<route>;

struct route_lookup {
    const route* found = nullptr;  ///< null when `status` says why not
    int status = 200;              ///< 404 or 405 when nothing was found
    std::string allow;             ///< the methods of the path, for a 405
};

/// Finds the route for `method` and the raw request path (percent-escapes
/// still in place, so an escaped "/" never matches a literal one).
route_lookup find_route(const route_table& routes, std::string_view method,
                        std::string_view raw_path);

/// A short text/plain answer, e.g. for 404 or 400.
response text_response(int status, std::string_view text);

/// `text` with every "{origin}" replaced by the address the client used
/// ("http://" and its Host header), or "http://127.0.0.1:PORT" when it named none usable.
std::string with_origin(std::string_view text, const request& req);

/// The 404 or 405 answer for a request that found no route: what was asked, then what
/// the table's routes (for a 405, those of the path) take. A 405 carries an Allow header.
response route_miss_response(const route_table& routes, const route_lookup& lookup,
                             const request& req);

/// status_for_exception, with `found`'s usage (when there is a route) as a second line
/// of a 4xx body, so the client learns what works.
response refusal_response(const std::exception& e, const route* found, const request& req);

/// An HTML page: status 200, text/html; charset=utf-8.
response html_response(std::string body);

/// The response for an exception escaping a handler: the refusals of
/// http/refusals.h, unsupported_media_type → 415, bad_request → 400,
/// too_large → 413; std::system_error with ENOSPC/EDQUOT → 507; anything
/// else → 500, the standard types those derive from included (a fault of
/// ours). The body names the status and, for a 4xx, the exception's text.
response status_for_exception(const std::exception& e);

/// The reason phrase for a status code.
std::string_view reason_phrase(int status);

}  // namespace http
