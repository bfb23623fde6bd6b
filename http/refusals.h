// The refusals of a request that handlers and body parsers throw on
// purpose, each a type of its own derived from the standard exception it
// stands for: only these become a 4xx (status_for_exception in
// http/router.h). The same standard types thrown by the standard library
// or by our own code on a fault of ours (std::string::at, a vector past
// its max_size) are the server's failure, answered 500, so the client is
// never blamed for our bug. The what() text names what was wrong.
#pragma once

#include <stdexcept>

namespace http {

/// A request, or its body, that is malformed: 400 Bad Request.
struct bad_request : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

/// A request body over one of the limits: 413 Content Too Large.
struct too_large : std::length_error {
    using std::length_error::length_error;
};

/// A body of a media type the route does not take: 415 Unsupported Media Type.
struct unsupported_media_type : std::domain_error {
    using std::domain_error::domain_error;
};

}  // namespace http
