// Percent-decoding and -encoding of URL text (the "%XX" escapes of RFC 3986). Pure text
// functions: no state, safe from any thread, throw nothing but
// std::bad_alloc. Decoding is strict: a malformed escape or an encoded NUL
// makes the whole text undecodable, so that a path can never be cut short or
// read two ways.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http {

/// Percent-decodes `text`; nullopt for an invalid escape (a "%" not followed by two hex digits) or
/// an encoded NUL ("%00"). A raw "+" stays "+".
std::optional<std::string> percent_decode(std::string_view text);

/// `text` as one segment of a URL path: every byte but letters, digits and "-._~" as "%XX".
std::string percent_encode(std::string_view text);

}  // namespace http
