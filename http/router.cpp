#include "http/router.h"

#include <stdexcept>
#include <system_error>

#include "http/html.h"
#include "platform/errors.h"

namespace http {

namespace {

bool path_matches(const route& r, std::string_view raw_path) {
    if (r.kind == match::exact) return raw_path == r.path;
    // substr stops at the end of a shorter path, so that path compares unequal instead of
    // throwing. The prefix is plain text, not whole segments: "/a" also takes "/ab".
    return raw_path.substr(0, r.path.size()) == r.path;
}

bool method_matches(const route& r, std::string_view method) {
    // The comparison is case-sensitive. A GET route also takes HEAD, so a separate HEAD route for
    // the same path is reached only if it stands earlier in the table.
    return method == r.method || (method == "HEAD" && r.method == "GET");
}

/// Longest piece of a client's request that a refusal quotes back.
constexpr std::size_t max_quoted_bytes = 120;

/// A client's text as a refusal quotes it: control bytes escaped, cut short when long.
std::string quoted(std::string_view text) {
    std::string out;
    // The limit counts bytes before escaping: 120 control bytes become 480 characters, plus the
    // dots.
    for (const char ch : text.substr(0, max_quoted_bytes)) {
        // Where char is signed, bytes from 0x80 up would be negative and count as controls; the
        // cast lets them through unchanged. A line feed, 0x0a, becomes \x0a.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) {
            static constexpr char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        } else {
            out += ch;
        }
    }
    if (text.size() > max_quoted_bytes) out += "...";
    return out;
}

/// Whether `host` looks like a Host header worth repeating: a name or address and a port.
bool plain_host(std::string_view host) {
    if (host.empty() || host.size() > 255) return false;
    for (const char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':' || c == '[' ||
                        c == ']';
        if (!ok) return false;
    }
    return true;
}

/// The usages of the routes that `keep` selects, joined into one line.
template <typename Keep>
std::string usages(const route_table& routes, const request& req, Keep keep) {
    std::string line;
    for (const auto& r : routes) {
        if (r.usage.empty() || !keep(r)) continue;
        if (!line.empty()) line += "; ";
        line += with_origin(r.usage, req);
    }
    return line;
}

/// Whether the client asked for an HTML page (a browser's Accept names text/html).
bool wants_html(const request& req) {
    const auto accept = req.header_value("Accept");
    return accept && accept->find("text/html") != std::string_view::npos;
}

/// The 405 a browser gets (a bookmark or the address bar asks with GET): the
/// same first line as a page, and a link back to the start page.
response method_not_allowed_page(std::string_view what) {
    response r = html_response(
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<title>Method Not Allowed</title></head>\n<body><h1>Method Not Allowed</h1>\n<p>" +
        html_escape(what) +
        "</p>\n<p><a href=\"/\">Back to the start page</a></p>\n</body></html>\n");
    r.status = 405;
    r.headers.push_back({"Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'"});
    return r;
}

void add_allowed(std::string& allow, std::string_view method) {
    if (allow.find(method) != std::string::npos) return;
    if (!allow.empty()) allow += ", ";
    allow += method;
}

}  // namespace

route_lookup find_route(const route_table& routes, std::string_view method,
                        std::string_view raw_path) {
    route_lookup result;
    result.status = 404;
    for (const auto& r : routes) {
        if (!path_matches(r, raw_path)) continue;
        if (method_matches(r, method)) {
            // This points into the caller's table, so it holds only while that table lives and is
            // not changed.
            result.found = &r;
            result.status = 200;
            // Earlier routes of this path with other methods may already have filled the list.
            result.allow.clear();
            return result;
        }
        // The scan goes on, since a later route may still take the method. With POST and GET
        // routes on one path, DELETE ends with 405 and "POST, GET, HEAD".
        result.status = 405;
        add_allowed(result.allow, r.method);
        if (r.method == "GET") add_allowed(result.allow, "HEAD");
    }
    return result;
}

std::string_view reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 411:
            return "Length Required";
        case 413:
            return "Content Too Large";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Content";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        case 507:
            return "Insufficient Storage";
        default:
            return "";
    }
}

response text_response(int status, std::string_view text) {
    response r;
    r.status = status;
    r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
    r.body = std::string(text);
    // refusal_response relies on this line end to start its "Use: " text on a new line.
    r.body += '\n';
    return r;
}

std::string with_origin(std::string_view text, const request& req) {
    const auto host = req.header_value("Host");
    const std::string origin =
        host && plain_host(*host) ? "http://" + std::string(*host) : "http://127.0.0.1:PORT";
    std::string out;
    constexpr std::string_view marker = "{origin}";
    for (std::size_t at = 0;;) {
        const std::size_t found = text.find(marker, at);
        // Without a further marker, found is npos and the count is cut to the rest of the text.
        // For "GET {origin}/a", the first pass copies "GET " and moves to 12; the second copies
        // "/a". Inserted text is not searched again.
        out.append(text.substr(at, found - at));
        if (found == std::string_view::npos) return out;
        out += origin;
        at = found + marker.size();
    }
}

response route_miss_response(const route_table& routes, const route_lookup& lookup,
                             const request& req) {
    const std::string path = quoted(req.raw_path);
    if (lookup.status == 405) {
        const std::string what =
            quoted(req.method) + " is not allowed on " + path + " (it takes " + lookup.allow + ").";
        response resp =
            wants_html(req)
                ? method_not_allowed_page(what)
                : text_response(405, what + "\nUse: " + usages(routes, req, [&](const route& r) {
                                         return path_matches(r, req.raw_path);
                                     }));
        resp.headers.push_back({"Allow", lookup.allow});
        return resp;
    }
    return text_response(404, "Nothing at " + path + ".\nTry: " +
                                  usages(routes, req, [](const route&) { return true; }));
}

response refusal_response(const std::exception& e, const route* found, const request& req) {
    response resp = status_for_exception(e);
    // Usage helps only where the client can change its request, so 500 and 507 go without it.
    if (found != nullptr && !found->usage.empty() && resp.status >= 400 && resp.status < 500) {
        resp.body += "Use: " + with_origin(found->usage, req) + "\n";
    }
    return resp;
}

response html_response(std::string body) {
    response r;
    r.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
    r.body = std::move(body);
    return r;
}

response status_for_exception(const std::exception& e) {
    if (dynamic_cast<const std::domain_error*>(&e)) {
        return text_response(415, std::string("Unsupported Media Type: ") + e.what());
    }
    if (dynamic_cast<const std::invalid_argument*>(&e)) {
        return text_response(400, std::string("Bad Request: ") + e.what());
    }
    if (dynamic_cast<const std::length_error*>(&e)) {
        return text_response(413, std::string("Content Too Large: ") + e.what());
    }
    // A system_error with another code falls through to the 500 below.
    if (const auto* se = dynamic_cast<const std::system_error*>(&e);
        se != nullptr && platform::is_out_of_space(se->code())) {
        return text_response(507,
                             "Insufficient Storage: the server has no room left to take "
                             "this request.\nFree some space on its disk, or send less.");
    }
    // The exception's text is left out here, so internal details such as file paths don't reach
    // the client.
    return text_response(500, "Internal Server Error");
}

}  // namespace http
