// The plain request and response values that the server layer hands to the
// route handlers and takes back from them. No library types cross this line:
// handlers see only these structs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/descriptor.h"

namespace http {

struct header {
    std::string name;
    std::string value;
};

struct request {
    std::string method;     ///< as sent, e.g. "GET"; HEAD reaches GET handlers
    std::string raw_path;   ///< the path as it stood in the request line, without the query
    std::string client_ip;  ///< the connection's peer address as text
    std::vector<header> headers;
    /// Set by the server: true once the client has closed or reset its
    /// connection, so that long work for it can stop. Cheap; callable from any thread.
    std::function<bool()> client_gone;

    /// The value of the first header named `name` (case-insensitive), if any.
    std::optional<std::string_view> header_value(std::string_view name) const;
};

/// A response body that lies in an open file: sent straight from the file
/// by the kernel, never read into memory.
struct file_body {
    platform::unique_descriptor fd;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct response {
    int status = 200;
    std::vector<header> headers;
    std::string body;  ///< used when `file` is empty
    std::optional<file_body> file;
};

/// Lower-cases ASCII letters only; header names and tokens are ASCII.
std::string ascii_lower(std::string_view text);

/// True when `a` and `b` are equal ignoring the case of ASCII letters.
bool iequals(std::string_view a, std::string_view b);

}  // namespace http
