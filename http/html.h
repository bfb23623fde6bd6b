// Text put into HTML: the pages of the routes and the answers the router
// makes for browsers. Pure; safe from any thread; throws only std::bad_alloc.
#pragma once

#include <string>
#include <string_view>

namespace http {

/// The character reference that stands for `c` in HTML text and attribute
/// values (& < > " '), or null when `c` stands for itself.
const char* html_reference(char c);

/// `text` with & < > " ' replaced by their HTML character references.
std::string html_escape(std::string_view text);

}  // namespace http
