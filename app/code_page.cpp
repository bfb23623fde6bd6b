#include "app/code_page.h"

#include <unicode/ucnv.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace app {

namespace {

struct converter_closer {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using converter_ptr = std::unique_ptr<UConverter, converter_closer>;

/// A converter for `code_page` that stops at anything it can't map, in both directions, and
/// uses no fallback mappings.
converter_ptr open_converter(unsigned code_page) {
    const std::string number = std::to_string(code_page);
    const std::string names[] = {
        code_page == utf8_code_page ? std::string("UTF-8") : "windows-" + number, "cp" + number};
    for (const std::string& name : names) {
        UErrorCode status = U_ZERO_ERROR;
        converter_ptr converter(ucnv_open(name.c_str(), &status));
        if (U_FAILURE(status) || !converter) continue;
        ucnv_setFromUCallBack(converter.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                              &status);
        ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                            &status);
        ucnv_setFallback(converter.get(), false);
        if (U_SUCCESS(status)) return converter;
    }
    throw std::invalid_argument("no converter for code page " + number);
}

// ASCII is itself in every Windows code page, and no lead byte is below 0x80. ICU's table for
// 932 (IBM's 943) would rotate the controls U+001A, U+001C and U+007F, so ASCII never goes
// through a converter.

/// True for the C1 controls, which no single-byte Windows code page assigns: ICU maps the
/// code pages' unassigned bytes to them.
bool is_unassigned_slot(UChar32 c, unsigned code_page) {
    return code_page != utf8_code_page && c >= 0x80 && c <= 0x9F;
}

/// `width` hexadecimal digits of `value`, in lower case unless `upper`.
void append_hex(std::string& out, std::uint32_t value, int width, bool upper = false) {
    const std::string_view digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (int shift = 4 * (width - 1); shift >= 0; shift -= 4)
        out.push_back(digits[(value >> shift) & 0xF]);
}

void append_escape(std::string& out, UChar32 c) {
    const auto value = static_cast<std::uint32_t>(c);
    if (value <= 0xFF) {
        out += "\\x";
        append_hex(out, value, 2);
    } else if (value <= 0xFFFF) {
        out += "\\u";
        append_hex(out, value, 4);
    } else {
        out += "\\U";
        append_hex(out, value, 8);
    }
}

/// Appends `c` as `code_page` writes it, when the mapping is exact both ways; false otherwise.
bool append_encoded(UConverter* converter, unsigned code_page, UChar32 c, std::string& out) {
    if (is_unassigned_slot(c, code_page)) return false;
    std::array<UChar, 2> units{};
    int32_t unit_count = 0;
    U16_APPEND_UNSAFE(units.data(), unit_count, c);
    std::array<char, 16> bytes{};
    UErrorCode status = U_ZERO_ERROR;
    const int32_t byte_count =
        ucnv_fromUChars(converter, bytes.data(), bytes.size(), units.data(), unit_count, &status);
    if (U_FAILURE(status) || byte_count <= 0) return false;
    // A fallback (from a private use code point, which ICU always allows) reads back as
    // another character: only a round trip proves the mapping exact.
    std::array<UChar, 4> back{};
    status = U_ZERO_ERROR;
    const int32_t back_count =
        ucnv_toUChars(converter, back.data(), back.size(), bytes.data(), byte_count, &status);
    if (U_FAILURE(status) || back_count != unit_count ||
        !std::equal(units.begin(), units.begin() + unit_count, back.begin())) {
        return false;
    }
    out.append(bytes.data(), static_cast<std::size_t>(byte_count));
    return true;
}

}  // namespace

std::string encode_for_code_page(std::string_view utf8, unsigned code_page) {
    const converter_ptr converter = open_converter(code_page);
    std::string out;
    out.reserve(utf8.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const auto length = static_cast<int64_t>(utf8.size());
    int64_t i = 0;
    while (i < length) {
        const int64_t at = i;
        UChar32 c = bytes[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // U8_NEXT indexes with int32_t: step through the text in windows of that size.
        const int32_t window = static_cast<int32_t>(std::min<int64_t>(length - at, 4));
        int32_t step = 0;
        U8_NEXT(bytes + at, step, window, c);
        i = at + step;
        if (c < 0) {
            for (int64_t b = at; b < i; ++b) append_escape(out, bytes[b]);
        } else if (!append_encoded(converter.get(), code_page, c, out)) {
            append_escape(out, c);
        }
    }
    return out;
}

std::string decode_from_code_page(std::string_view bytes, unsigned code_page) {
    const converter_ptr converter = open_converter(code_page);
    std::string out;
    out.reserve(bytes.size());
    const char* const begin = bytes.data();
    const char* const end = begin + bytes.size();
    const char* source = begin;
    while (source < end) {
        // Every lead byte is 0x80 or above: a smaller byte here is an ASCII character.
        if (static_cast<unsigned char>(*source) < 0x80) {
            out.push_back(*source++);
            continue;
        }
        const char* const at = source;
        UErrorCode status = U_ZERO_ERROR;
        const UChar32 c = ucnv_getNextUChar(converter.get(), &source, end, &status);
        if (U_FAILURE(status) || is_unassigned_slot(c, code_page)) {
            std::string hex;
            append_hex(hex, static_cast<unsigned char>(*at), 2, true);
            throw std::runtime_error("byte " + std::to_string(at - begin + 1) + " (0x" + hex +
                                     ") is no character of code page " + std::to_string(code_page));
        }
        std::array<std::uint8_t, 4> units{};
        int32_t count = 0;
        U8_APPEND_UNSAFE(units.data(), count, static_cast<std::uint32_t>(c));
        out.append(reinterpret_cast<const char*>(units.data()), static_cast<std::size_t>(count));
    }
    return out;
}

std::string how_to_save_text(unsigned code_page) {
    if (code_page == utf8_code_page) {
        return "save it as UTF-8 without a byte-order mark (in Notepad: File > Save as, "
               "Encoding \"UTF-8\", not \"UTF-8 with BOM\")";
    }
    return "save it as ANSI (in Notepad: File > Save as, Encoding \"ANSI\"), or set Windows to "
           "use UTF-8 for programs that are not Unicode (code page 65001) and save it as UTF-8";
}

bool is_utf8_beyond_ascii(std::string_view bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    bool beyond = false;
    for (std::size_t i = 0; i < bytes.size();) {
        if (data[i] < 0x80) {
            ++i;
            continue;
        }
        // U8_NEXT indexes with int32_t: one character's bytes at a time.
        const auto window = static_cast<int32_t>(std::min<std::size_t>(bytes.size() - i, 4));
        int32_t step = 0;
        UChar32 c;
        U8_NEXT(data + i, step, window, c);
        if (c < 0) return false;
        beyond = true;
        i += static_cast<std::size_t>(step);
    }
    return beyond;
}

std::optional<std::string> byte_order_mark_error(std::string_view bytes, unsigned code_page,
                                                 std::string_view file_name) {
    if (code_page == utf8_code_page || !bytes.starts_with(utf8_byte_order_mark)) {
        return std::nullopt;
    }
    return std::string(file_name) +
           ":1: the file begins with a UTF-8 byte-order mark (EF BB BF), but it is read in "
           "code page " +
           std::to_string(code_page) +
           ", the system's ANSI code page: " + how_to_save_text(code_page);
}

std::optional<std::string> utf8_read_in_code_page_warning(std::string_view bytes,
                                                          unsigned code_page,
                                                          std::string_view file_name) {
    if (code_page == utf8_code_page || !is_utf8_beyond_ascii(bytes)) return std::nullopt;
    // The first line that holds a character beyond ASCII, as written and as read.
    std::size_t line_number = 1;
    std::size_t start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\n') {
            ++line_number;
            start = i + 1;
        } else if (static_cast<unsigned char>(bytes[i]) >= 0x80) {
            break;
        }
    }
    std::string_view line = bytes.substr(start, bytes.find_first_of("\r\n", start) - start);
    std::string read;
    try {
        read = decode_from_code_page(line, code_page);
    } catch (const std::runtime_error&) {
        read = "(no text of that code page)";
    }
    return std::string(file_name) + " is UTF-8 with characters beyond ASCII, but it is read in " +
           "code page " + std::to_string(code_page) + ", the system's ANSI code page: line " +
           std::to_string(line_number) + " \"" + std::string(line) + "\" reads as \"" + read +
           "\". To have it read as written, " + how_to_save_text(code_page);
}

}  // namespace app
