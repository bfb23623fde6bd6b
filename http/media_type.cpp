#include "http/media_type.h"

#include <algorithm>
#include <array>
#include <utility>

#include "http/message.h"

namespace http {

namespace {

/// Sent for anything the table does not know: browsers download it rather than guess.
constexpr std::string_view unknown_media_type = "application/octet-stream";

using media_type_entry = std::pair<std::string_view, std::string_view>;

/// Lower-case extension → media type, from the system's mime.types list, sorted by extension.
constexpr media_type_entry listed_media_types[] = {
#include "http/media_types.inc"
};
static_assert(std::is_sorted(std::begin(listed_media_types), std::end(listed_media_types),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));

/// Deliberate choices that win over the list: the type modules are loaded as,
/// and names the list lacks that are common in an upload folder.
constexpr media_type_entry chosen_media_types[] = {
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"log", "text/plain"},
    {"bz2", "application/x-bzip2"},
};

/// Stored text is taken as UTF-8, which ASCII is too; without a charset a
/// browser falls back to a legacy encoding and garbles it.
constexpr std::string_view text_charset = "; charset=utf-8";

/// The extension of the last component of `file_name`, without its dot; empty when it has none.
std::string_view file_extension(std::string_view file_name) {
    const std::size_t slash = file_name.rfind('/');
    const std::string_view base =
        slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
    const std::size_t dot = base.rfind('.');
    if (dot == std::string_view::npos) return {};
    // A name made of dots up to its last one (".profile", "..txt") has no extension.
    if (base.find_first_not_of('.') > dot) return {};
    return base.substr(dot + 1);
}

std::string_view listed_type(std::string_view extension) {
    for (const auto& [known, type] : chosen_media_types) {
        if (known == extension) return type;
    }
    const auto* found =
        std::lower_bound(std::begin(listed_media_types), std::end(listed_media_types), extension,
                         [](const media_type_entry& e, std::string_view x) { return e.first < x; });
    if (found != std::end(listed_media_types) && found->first == extension) return found->second;
    return unknown_media_type;
}

}  // namespace

std::string media_type_for(std::string_view file_name) {
    const std::string extension = ascii_lower(file_extension(file_name));
    if (extension.empty()) return std::string(unknown_media_type);
    std::string type(listed_type(extension));
    if (type.starts_with("text/")) type += text_charset;
    return type;
}

}  // namespace http
