#include "http/request_checks.h"

#include <string_view>

namespace http {

namespace {

bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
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

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

int malformed_request_status(const request& req) {
    std::size_t section_bytes = 0;
    std::optional<std::string_view> content_length;
    bool transfer_encoding = false;
    for (const auto& h : req.headers) {
        section_bytes += h.name.size() + h.value.size() + 4;
        if (!is_token(h.name) || !is_field_value(h.value)) return 400;
        if (iequals(h.name, "Content-Length")) {
            if (content_length && trimmed(*content_length) != trimmed(h.value)) return 400;
            content_length = h.value;
        } else if (iequals(h.name, "Transfer-Encoding")) {
            // Only chunked is understood, once; anything else leaves the
            // body's end unknown.
            if (transfer_encoding || !iequals(trimmed(h.value), "chunked")) return 400;
            transfer_encoding = true;
        }
    }
    if (section_bytes > max_header_section_bytes) return 431;
    if (content_length && transfer_encoding) return 400;
    return 0;
}

}  // namespace http
