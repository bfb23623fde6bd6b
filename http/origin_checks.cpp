#include "http/origin_checks.h"

#include <string>

namespace http {

namespace {

/// Longest port number: 65535.
constexpr std::size_t max_port_digits = 5;

bool is_port(std::string_view text) {
    if (text.empty() || text.size() > max_port_digits) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

bool names_this_listener(std::string_view host) {
    for (std::string_view name : listener_names) {
        if (host.size() < name.size() || !iequals(host.substr(0, name.size()), name)) continue;
        const std::string_view rest = host.substr(name.size());
        if (rest.empty() || (rest.front() == ':' && is_port(rest.substr(1)))) return true;
    }
    return false;
}

bool sent_by_another_origin(const request& req) {
    // Browsers send Sec-Fetch-Site with every request; "same-site" covers
    // another port of the same address, which is another origin.
    bool vouched_same_origin = false;
    if (const auto site = req.header_value("Sec-Fetch-Site")) {
        const std::string_view value = trimmed(*site);
        if (iequals(value, "cross-site") || iequals(value, "same-site")) return true;
        vouched_same_origin = iequals(value, "same-origin");
    }
    const auto origin = req.header_value("Origin");
    if (!origin) return false;
    // A page whose referrer policy is no-referrer posts its own forms with
    // Origin "null": taken only where the browser vouches for the origin.
    // Any other page of no origin (a sandboxed frame) is cross-site.
    if (trimmed(*origin) == "null") return !vouched_same_origin;
    const auto host = req.header_value("Host");
    // Without a Host the request's own origin is unknown: nothing can match.
    if (!host) return true;
    return !iequals(trimmed(*origin), "http://" + std::string(*host));
}

std::optional<response> origin_refusal(const request& req, const route* found) {
    if (const auto host = req.header_value("Host"); host && !names_this_listener(*host)) {
        return text_response(
            421, "Misdirected Request: this server answers to 127.0.0.1 and localhost only");
    }
    if (found != nullptr && found->origins == origin_policy::same_origin &&
        sent_by_another_origin(req)) {
        return text_response(403, "Forbidden: a page of another origin may not send this request");
    }
    return std::nullopt;
}

}  // namespace http
