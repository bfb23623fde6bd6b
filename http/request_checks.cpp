#include "http/request_checks.h"

#include <string>

#include "platform/sockets.h"

namespace http {

namespace {

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_token_char(char c) {
    if (is_alpha(c) || is_digit(c)) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!is_token_char(c)) return false;
    }
    return true;
}

// Field values may hold any byte but the controls; a tab is fine.
bool is_field_value(std::string_view text) {
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

// A registered name: unreserved characters, sub-delimiters and %-escapes.
// A dotted IPv4 address is one too.
bool is_reg_name(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) {
                return false;
            }
            i += 2;
        } else if (!is_alpha(c) && !is_digit(c) &&
                   std::string_view("-._~!$&'()*+,;=").find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

bool is_port(std::string_view text) {
    for (char c : text) {
        if (!is_digit(c)) return false;
    }
    return true;
}

// Whether `text` begins with "http://" or "https://", in any case; the
// length of that scheme and "://" when it does, else 0.
std::size_t absolute_prefix(std::string_view text) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (text.size() >= scheme.size() && iequals(text.substr(0, scheme.size()), scheme)) {
            return scheme.size();
        }
    }
    return 0;
}

}  // namespace

bool is_host(std::string_view text) {
    std::string_view port;
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos ||
            !platform::is_ipv6_address(text.substr(1, close - 1)))
            return false;
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        port = rest.empty() ? rest : rest.substr(1);
    } else {
        const std::size_t colon = text.find(':');
        if (colon != std::string_view::npos) {
            port = text.substr(colon + 1);
            text = text.substr(0, colon);
        }
        if (!is_reg_name(text)) return false;
    }
    return is_port(port);
}

int malformed_request_status(const request& req) {
    std::size_t section_bytes = 0;
    std::optional<std::string_view> content_length;
    bool transfer_encoding = false;
    bool host = false;
    for (const auto& h : req.headers) {
        section_bytes += h.name.size() + h.value.size() + 4;
        if (!is_token(h.name) || !is_field_value(h.value)) return 400;
        if (iequals(h.name, "Content-Length")) {
            // The library reads only the first; a different second one
            // would leave the body's end in doubt.
            if (content_length && *content_length != h.value) return 400;
            content_length = h.value;
        } else if (iequals(h.name, "Transfer-Encoding")) {
            // The library reads only the first line too: "chunked" once is
            // all it takes, and a second line would add another coding.
            if (transfer_encoding) return 400;
            transfer_encoding = true;
        } else if (iequals(h.name, "Host")) {
            if (host || !is_host(h.value)) return 400;
            host = true;
        }
    }
    if (section_bytes > max_header_section_bytes) return 431;
    return 0;
}

bool take_absolute_form(request& req) {
    const std::string_view target = req.raw_path;
    const std::size_t start = absolute_prefix(target);
    if (start == 0) return true;
    // The query has already been split off by the library.
    const std::size_t slash = target.find('/', start);
    const std::string_view authority = target.substr(start, slash - start);
    if (authority.empty() || !is_host(authority) || authority.starts_with(':')) return false;
    std::string path(slash == std::string_view::npos ? "/" : target.substr(slash));
    std::string host(authority);
    req.raw_path = std::move(path);
    std::erase_if(req.headers, [](const header& h) { return iequals(h.name, "Host"); });
    req.headers.push_back({"Host", std::move(host)});
    return true;
}

}  // namespace http
