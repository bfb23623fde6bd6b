#include "store/placement.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/utf8.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cstdint>
#include <new>

namespace store {

namespace {

/// Appends `run`, well-formed UTF-8, lower-cased with the root locale's full mapping.
void append_lower_case(std::string_view run, std::string& out) {
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(run.data(), static_cast<int32_t>(run.size())),
                              sink, nullptr, status);
    if (U_FAILURE(status)) throw std::bad_alloc();
}

/// Full Unicode lower case of the well-formed UTF-8 runs of `text`; ill-formed bytes are kept.
std::string lower_case(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // U8_NEXT indexes with int32_t; a name is at most a few hundred bytes, but stay exact for any.
    const auto length = static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    int32_t run_start = 0;
    int32_t i = 0;
    while (i < length) {
        const int32_t at = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            append_lower_case(text.substr(static_cast<std::size_t>(run_start),
                                          static_cast<std::size_t>(at - run_start)),
                              out);
            out.append(text.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(i - at)));
            run_start = i;
        }
    }
    append_lower_case(text.substr(static_cast<std::size_t>(run_start),
                                  static_cast<std::size_t>(length - run_start)),
                      out);
    out.append(text.substr(static_cast<std::size_t>(length)));
    return out;
}

}  // namespace

std::optional<std::string> stored_name_of(std::string_view supplied_name) {
    const auto last_separator = supplied_name.find_last_of("/\\");
    const std::string_view name = last_separator == std::string_view::npos
                                      ? supplied_name
                                      : supplied_name.substr(last_separator + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return std::string(name);
}

std::string extension_folder_name(std::string_view stored_name) {
    const auto dot = stored_name.rfind('.');
    if (dot == std::string_view::npos) return std::string(no_extension_folder);
    // Covers a dot that stands first as well as one preceded by dots only.
    if (stored_name.find_first_not_of('.') >= dot) return std::string(no_extension_folder);
    const std::string_view extension = stored_name.substr(dot + 1);
    if (extension.empty()) return std::string(no_extension_folder);
    return lower_case(extension);
}

}  // namespace store
