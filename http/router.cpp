#include "http/router.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace http {

namespace {

bool path_matches(const route& r, std::string_view raw_path) {
    if (r.kind == match::exact) return raw_path == r.path;
    return raw_path.substr(0, r.path.size()) == r.path;
}

bool method_matches(const route& r, std::string_view method) {
    return method == r.method || (method == "HEAD" && r.method == "GET");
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
            result.found = &r;
            result.status = 200;
            result.allow.clear();
            return result;
        }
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
    r.body += '\n';
    return r;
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
    if (const auto* se = dynamic_cast<const std::system_error*>(&e)) {
        const int code = se->code().value();
        if (se->code().category() == std::generic_category() ||
            se->code().category() == std::system_category()) {
            if (code == ENOSPC || code == EDQUOT) {
                return text_response(507, "Insufficient Storage");
            }
        }
    }
    return text_response(500, "Internal Server Error");
}

}  // namespace http
