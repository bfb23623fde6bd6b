#include "http/header_grammar.h"

#include <stdexcept>

#include "http/message.h"

namespace http {

namespace {

[[noreturn]] void throw_malformed(const std::string& why) {
    throw std::invalid_argument("multipart: " + why);
}

// A quoted-string whose opening quote is at `pos`. Only \" and \\ are escapes:
// browsers send other backslashes (Windows paths) as they are.
std::string take_quoted(std::string_view text, std::size_t& pos, std::string_view header) {
    std::string out;
    for (++pos; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (c == '"') {
            ++pos;
            return out;
        }
        if (c == '\\' && pos + 1 < text.size() && (text[pos + 1] == '"' || text[pos + 1] == '\\')) {
            ++pos;
        }
        out += text[pos];
    }
    throw_malformed("unterminated quoted string in " + std::string(header));
}

}  // namespace

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// RFC 9110 token characters.
bool is_tchar(char c) {
    return is_alnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

void skip_blanks(std::string_view text, std::size_t& pos) {
    while (pos < text.size() && is_blank(text[pos])) ++pos;
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view take_token(std::string_view text, std::size_t& pos) {
    const std::size_t start = pos;
    while (pos < text.size() && is_tchar(text[pos])) ++pos;
    return text.substr(start, pos - start);
}

// The parameters from `pos` on: *( OWS ";" OWS [ token "=" ( token / quoted-string ) ] ).
std::vector<header_parameter> parse_parameters(std::string_view text, std::size_t pos,
                                               std::string_view header) {
    std::vector<header_parameter> params;
    for (;;) {
        skip_blanks(text, pos);
        if (pos == text.size()) return params;
        if (text[pos] != ';') throw_malformed("unexpected character in " + std::string(header));
        ++pos;
        skip_blanks(text, pos);
        if (pos == text.size() || text[pos] == ';') continue;
        const std::string_view name = take_token(text, pos);
        skip_blanks(text, pos);
        if (name.empty() || pos == text.size() || text[pos] != '=') {
            throw_malformed("bad parameter in " + std::string(header));
        }
        ++pos;
        skip_blanks(text, pos);
        std::string value = pos < text.size() && text[pos] == '"'
                                ? take_quoted(text, pos, header)
                                : std::string(take_token(text, pos));
        params.push_back({ascii_lower(name), std::move(value)});
    }
}

// The parameter `name`, if given; a repeated one is ambiguous and refused.
const header_parameter* find_parameter(const std::vector<header_parameter>& params,
                                       std::string_view name, std::string_view header) {
    const header_parameter* found = nullptr;
    for (const auto& p : params) {
        if (p.name != name) continue;
        if (found) throw_malformed("repeated " + p.name + " parameter in " + std::string(header));
        found = &p;
    }
    return found;
}

}  // namespace http
