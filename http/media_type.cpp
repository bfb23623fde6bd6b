#include "http/media_type.h"

#include <utility>

#include "http/message.h"

namespace http {

namespace {

/// Sent for anything the table does not know: browsers download it rather than guess.
constexpr std::string_view unknown_media_type = "application/octet-stream";

/// Lower-case extension → media type.
constexpr std::pair<std::string_view, std::string_view> media_types[] = {
    {"txt", "text/plain; charset=utf-8"},
    {"log", "text/plain; charset=utf-8"},
    {"md", "text/markdown; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css"},
    {"js", "application/javascript"},
    {"mjs", "application/javascript"},
    {"json", "application/json"},
    {"xml", "application/xml"},
    {"wasm", "application/wasm"},
    {"pdf", "application/pdf"},
    {"rtf", "application/rtf"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"tgz", "application/gzip"},
    {"tar", "application/x-tar"},
    {"bz2", "application/x-bzip2"},
    {"xz", "application/x-xz"},
    {"7z", "application/x-7z-compressed"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"svg", "image/svg+xml"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"ico", "image/vnd.microsoft.icon"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"opus", "audio/opus"},
    {"flac", "audio/flac"},
    {"m4a", "audio/mp4"},
    {"aac", "audio/aac"},
    {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},
    {"webm", "video/webm"},
    {"ogv", "video/ogg"},
    {"mov", "video/quicktime"},
    {"mkv", "video/x-matroska"},
    {"avi", "video/x-msvideo"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
};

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

}  // namespace

std::string media_type_for(std::string_view file_name) {
    const std::string extension = ascii_lower(file_extension(file_name));
    if (extension.empty()) return std::string(unknown_media_type);
    for (const auto& [known, type] : media_types) {
        if (known == extension) return std::string(type);
    }
    return std::string(unknown_media_type);
}

}  // namespace http
