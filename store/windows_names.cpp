#include "store/windows_names.h"

#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace store {

namespace {

/// ASCII letter case folding: device names are matched in any letter case.
char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equals_ignoring_ascii_case(std::string_view text, std::string_view upper) {
    if (text.size() != upper.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (ascii_upper(text[i]) != upper[i]) return false;
    }
    return true;
}

/// True when `stem` (the name up to its first ".", blanks after it removed) is a device name.
bool is_device_stem(std::string_view stem) {
    // CONIN$ and CONOUT$ name the console's input and output: Wine opens the console for them
    // in any folder.
    constexpr std::array<std::string_view, 6> plain = {"CON", "PRN",    "AUX",
                                                       "NUL", "CONIN$", "CONOUT$"};
    for (const std::string_view device : plain) {
        if (equals_ignoring_ascii_case(stem, device)) return true;
    }
    if (stem.size() < 4) return false;
    const std::string_view prefix = stem.substr(0, 3);
    if (!equals_ignoring_ascii_case(prefix, "COM") && !equals_ignoring_ascii_case(prefix, "LPT")) {
        return false;
    }
    const std::string_view number = stem.substr(3);
    // COM0 and LPT0 too: current Windows reads them as devices.
    if (number.size() == 1) return number[0] >= '0' && number[0] <= '9';
    // Superscript one, two and three (U+00B9, U+00B2, U+00B3) in UTF-8.
    return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

}  // namespace

bool windows_misreads_name(std::string_view name) {
    if (name.empty() || name.back() == '.' || name.back() == ' ') return true;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20) return true;
        if (std::string_view(R"(<>:"/\|?*)").find(c) != std::string_view::npos) return true;
    }
    std::string_view stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    return is_device_stem(stem);
}

std::size_t windows_name_units(std::string_view name) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
    std::size_t units = 0;
    std::size_t i = 0;
    while (i < name.size()) {
        // U8_NEXT indexes with int32_t: look at one character's bytes at a time.
        const auto window = static_cast<int32_t>(std::min<std::size_t>(name.size() - i, 4));
        int32_t step = 0;
        UChar32 c;
        U8_NEXT(bytes + i, step, window, c);
        units += c < 0 ? static_cast<std::size_t>(step) : static_cast<std::size_t>(U16_LENGTH(c));
        i += static_cast<std::size_t>(step);
    }
    return units;
}

bool windows_misreads_relative_path(std::string_view rel) {
    if (rel.starts_with('/')) return true;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = rel.find('/', start);
        const std::string_view component = rel.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (component != "." && component != ".." && !component.empty() &&
            windows_misreads_name(component)) {
            return true;
        }
        if (slash == std::string_view::npos) return false;
        start = slash + 1;
    }
}

}  // namespace store
