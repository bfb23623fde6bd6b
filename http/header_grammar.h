// The grammar of header parameters, as Content-Type and a part's
// Content-Disposition carry them (RFC 9110, RFC 7578): blanks, tokens,
// quoted strings and `; name=value` lists. Pure functions over text; safe
// from any thread. Malformed text throws std::invalid_argument, its message
// naming the header ("multipart: bad parameter in Content-Type").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace http {

/// A space or a tab.
bool is_blank(char c);

/// An ASCII letter or digit.
bool is_alnum(char c);

/// An RFC 9110 token character.
bool is_tchar(char c);

/// Moves `pos` past the blanks at it.
void skip_blanks(std::string_view text, std::size_t& pos);

/// `text` without its leading and trailing blanks.
std::string_view trim_blanks(std::string_view text);

/// The token at `pos` (maybe empty); `pos` moves past it.
std::string_view take_token(std::string_view text, std::size_t& pos);

struct header_parameter {
    std::string name;  ///< lower-cased
    std::string value;
};

/// The parameters from `pos` on: *( OWS ";" OWS [ token "=" ( token / quoted-string ) ] ).
/// In a quoted string only \" and \\ are escapes: browsers send other backslashes (Windows
/// paths) as they are. `header` names the header in a failure.
std::vector<header_parameter> parse_parameters(std::string_view text, std::size_t pos,
                                               std::string_view header);

/// The parameter `name`, if given; a repeated one is ambiguous and refused.
const header_parameter* find_parameter(const std::vector<header_parameter>& params,
                                       std::string_view name, std::string_view header);

}  // namespace http
