#include "http/request_checks.h"

#include <algorithm>
#include <string>

#include "http/router.h"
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

// Bytes below 0x20 and DEL, a tab included: none belongs in a request line.
bool has_control_byte(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7f;
    });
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

namespace {

// Why a head is refused: its status, and the two lines of the answer.
struct head_fault {
    int status = 0;
    std::string what;  // what was wrong
    std::string fix;   // what works
};

head_fault bad_request(std::string what, std::string fix) {
    return {400, std::move(what), std::move(fix)};
}

head_fault too_large(std::string what) {
    return {431, std::move(what),
            "Send fewer or shorter header lines; a browser sends every cookie of this host, "
            "whatever the port."};
}

std::optional<head_fault> find_head_fault(const request& req, const std::vector<header>& query) {
    // The request line as sent: method, target with its query, version, line ends.
    std::size_t head_bytes = req.method.size() + 1 + req.raw_path.size() + 1 + 8 + 2 + 2;
    bool control_byte = has_control_byte(req.method) || has_control_byte(req.raw_path);
    for (const auto& q : query) {
        head_bytes += 1 + q.name.size() + 1 + q.value.size();
        control_byte = control_byte || has_control_byte(q.name) || has_control_byte(q.value);
    }
    if (control_byte) {
        return bad_request("a control byte in the request line.",
                           "Escape such bytes in the target as %XX.");
    }
    std::optional<std::string_view> content_length;
    bool transfer_encoding = false;
    bool host = false;
    std::size_t longest_bytes = 0;  // the longest header line, without its line end
    std::string_view longest_name;
    for (const auto& h : req.headers) {
        const std::size_t line_bytes = h.name.size() + 2 + h.value.size();
        head_bytes += line_bytes + 2;
        if (line_bytes > longest_bytes) {
            longest_bytes = line_bytes;
            longest_name = h.name;
        }
        if (!is_token(h.name)) {
            return bad_request("a header name that is not a token.",
                               "Send header lines as Name: value, the name of letters, digits "
                               "and !#$%&'*+-.^_`|~ only.");
        }
        if (!is_field_value(h.value)) {
            return bad_request("a control byte in a header value.",
                               "Header values may hold tabs, but no other control bytes.");
        }
        if (iequals(h.name, "Content-Length")) {
            // The library reads only the first; a different second one
            // would leave the body's end in doubt.
            if (content_length && *content_length != h.value) {
                return bad_request("two different Content-Length values.",
                                   "Send one Content-Length, or Transfer-Encoding: chunked.");
            }
            content_length = h.value;
        } else if (iequals(h.name, "Transfer-Encoding")) {
            // The library reads only the first line too: "chunked" once is
            // all it takes, and a second line would add another coding.
            if (transfer_encoding) {
                return bad_request("Transfer-Encoding sent twice.",
                                   "Send Transfer-Encoding: chunked once.");
            }
            transfer_encoding = true;
        } else if (iequals(h.name, "Host")) {
            if (host || !is_host(h.value)) {
                return bad_request(
                    "Host repeated, or not a host.",
                    "Send one Host line: a name or an address, with or without a port.");
            }
            host = true;
        }
    }
    if (longest_bytes > max_header_line_bytes) {
        return too_large("the header line " + std::string(longest_name) + " is " +
                         std::to_string(longest_bytes) + " bytes; at most " +
                         std::to_string(max_header_line_bytes) + " are taken.");
    }
    if (head_bytes > max_head_bytes) {
        return too_large("the request head is " + std::to_string(head_bytes) + " bytes; at most " +
                         std::to_string(max_head_bytes) + " are taken, " +
                         std::to_string(max_header_line_bytes) + " in one header line.");
    }
    return std::nullopt;
}

response fault_response(const head_fault& fault) {
    return text_response(fault.status, std::string(reason_phrase(fault.status)) + ": " +
                                           fault.what + "\n" + fault.fix);
}

}  // namespace

int malformed_request_status(const request& req, const std::vector<header>& query) {
    const auto fault = find_head_fault(req, query);
    return fault ? fault->status : 0;
}

std::optional<response> malformed_request_refusal(const request& req,
                                                  const std::vector<header>& query) {
    const auto fault = find_head_fault(req, query);
    if (!fault) return std::nullopt;
    return fault_response(*fault);
}

response bad_authority_refusal() {
    return fault_response(bad_request("the target's authority is not a host.",
                                      "Send a path (/report), or http://127.0.0.1:PORT/path."));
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
