#include "app/code_page.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/settings.h"

namespace {

using namespace std::string_literals;

std::string to_utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

std::string escape_of(char32_t c) {
    char text[12];
    std::snprintf(text, sizeof text, c <= 0xFF ? "\\x%02x" : "\\u%04x", static_cast<unsigned>(c));
    return text;
}

struct encoding_case {
    unsigned code_page;
    std::string utf8;
    std::string encoded;
};

TEST(CodePage, EncodesWhatTheCodePageHasAndEscapesTheRest) {
    const encoding_case cases[] = {
        {1252, "a.txt \u2192 drop\\txt\\a.txt", "a.txt \\u2192 drop\\txt\\a.txt"},
        {1252, "\u00e9", "\xe9"},
        {1252, "\u20ac", "\x80"},     // the euro sign, 0x80 in 1252
        {1252, "\u0130", "\\u0130"},  // no best fit to "I"
        {1252, "\u2212", "\\u2212"},  // no best fit to "-"
        {1252, "\u6f22", "\\u6f22"},  // a CJK ideograph
        {1252, "\U0001f600", "\\U0001f600"},
        {1252, "\u0081", "\\x81"},  // 0x81 is unassigned in 1252, not the control U+0081
        {1252, "\u00ff\u0100", "\xff\\u0100"},
        {1252, "%s {} \t\n"s + '\0', "%s {} \t\n"s + '\0'},
        {932, "\u6f22", "\x8a\xbf"},
        {932, "\u2192", "\x81\xa8"},  // 932 has the arrow
        {932, "\\~", "\\~"},
        {932, "\x1a\x1c\x7f", "\x1a\x1c\x7f"},  // ASCII controls as Windows writes them
        {932, "\u00e9", "\\xe9"},
        {932, "\u00a5", "\\xa5"},  // no best fit to the yen byte 0x5C
        {932, "\u20ac", "\\u20ac"},
        {932, "\U00020b9f", "\\U00020b9f"},
        {65001, "\u2192\U0001f600\u0081", "\u2192\U0001f600\u0081"},
        // Bytes that are not well-formed UTF-8 are escaped one by one.
        {1252,
         "a\xff"
         "b",
         "a\\xffb"},
        {1252, "\xc3", "\\xc3"},
        {1252, "\xed\xa0\x80", "\\xed\\xa0\\x80"},  // an encoded surrogate
        {65001, "\xe2\x86", "\\xe2\\x86"},          // a cut arrow
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.code_page) + ": " + testing::PrintToString(c.utf8));
        EXPECT_EQ(app::encode_for_code_page(c.utf8, c.code_page), c.encoded);
    }
}

TEST(CodePage, DecodesToUtf8) {
    const encoding_case cases[] = {
        {1252, "target_dir = C:\\Temp\\d\xe9p\xf4t \x80",
         "target_dir = C:\\Temp\\d\u00e9p\u00f4t \u20ac"},
        {932, "\x8a\xbf\x5c\x7e\xb1", "\u6f22\\~\uff71"},
        {932, "\x1a\x1c\x7f\x81\x40", "\x1a\x1c\x7f\u3000"},  // "@" (0x40) as a trail byte
        {65001, "\u2192", "\u2192"},
        {1252, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.code_page) + ": " + testing::PrintToString(c.encoded));
        EXPECT_EQ(app::decode_from_code_page(c.utf8, c.code_page), c.encoded);
    }
}

TEST(CodePage, DecodingFailsAtTheFirstByteThatIsNoCharacter) {
    const struct {
        unsigned code_page;
        std::string bytes;
        std::string message;
    } cases[] = {
        {1252, "ab\x81", "byte 3 (0x81) is no character of code page 1252"},
        {1252, "\x9d", "byte 1 (0x9D) is no character of code page 1252"},
        {932, "a\x82", "byte 2 (0x82) is no character of code page 932"},  // lead byte, no trail
        {932, "\x82 x", "byte 1 (0x82) is no character of code page 932"},
        {932, "\x80", "byte 1 (0x80) is no character of code page 932"},
        {65001, "ok\xc0\xaf", "byte 3 (0xC0) is no character of code page 65001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.code_page) + ": " + testing::PrintToString(c.bytes));
        try {
            app::decode_from_code_page(c.bytes, c.code_page);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(CodePage, WhatIsWrittenAsBytesReadsBackAsTheSameCharacter) {
    // Over the whole Basic Multilingual Plane: a character is either escaped or written as bytes
    // that decode to that very character, never as a look-alike.
    for (const unsigned code_page : {1250u, 1252u, 932u, 936u}) {
        SCOPED_TRACE(code_page);
        int written = 0;
        for (char32_t c = 0; c <= 0xFFFF; ++c) {
            if (c >= 0xD800 && c <= 0xDFFF) continue;
            const std::string utf8 = to_utf8(c);
            const std::string encoded = app::encode_for_code_page(utf8, code_page);
            if (encoded == escape_of(c)) continue;
            ++written;
            ASSERT_EQ(app::decode_from_code_page(encoded, code_page), utf8)
                << "U+" << std::hex << static_cast<unsigned>(c);
        }
        EXPECT_GT(written, 200);  // the code page was really used
    }
}

TEST(CodePage, UnknownCodePageIsRefusedByNumber) {
    try {
        app::encode_for_code_page("a", 4);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "no converter for code page 4");
    }
    EXPECT_THROW(app::decode_from_code_page("a", 4), std::invalid_argument);
}

// config.ini as editors save it: Notepad saves UTF-8, with or without a byte-order mark, while
// the file is read in the system's code page.
TEST(CodePage, ConfigSavedAsUtf8SaysHowItWasReadAndHowToSaveIt) {
    const std::string ansi = "save it as ANSI (in Notepad: File > Save as, Encoding \"ANSI\")";
    const std::string bom = "\xEF\xBB\xBF[settings]\ntarget_dir = D\xC3\xA9p\xC3\xB4t\n";
    for (const unsigned code_page : {1252u, 932u}) {
        SCOPED_TRACE(code_page);
        try {
            app::parse_settings_in_code_page(bom, code_page);
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).find(
                          "config.ini:1: the file begins with a UTF-8 byte-order mark (EF BB BF), "
                          "but it is read in code page " +
                          std::to_string(code_page) + ", the system's ANSI code page: " + ansi),
                      0u)
                << e.what();
        }
    }

    // Read in 1252 it starts, with a warning that shows the line as written and as read.
    const std::string utf8 = "[settings]\r\n# mine\r\ntarget_dir = D\xC3\xA9p\xC3\xB4t\r\n";
    const app::settings read = app::parse_settings_in_code_page(utf8, 1252);
    EXPECT_EQ(read.target_dir, "D\u00c3\u00a9p\u00c3\u00b4t");
    ASSERT_TRUE(read.code_page_warning);
    EXPECT_EQ(read.code_page_warning->find(
                  "config.ini is UTF-8 with characters beyond ASCII, but it is read in code page "
                  "1252, the system's ANSI code page: line 3 \"target_dir = D\u00e9p\u00f4t\" "
                  "reads as \"target_dir = D\u00c3\u00a9p\u00c3\u00b4t\". To have it read as "
                  "written, " +
                  ansi),
              0u)
        << *read.code_page_warning;
    // In 932 UTF-8 is often no text ("\u3053" ends in a lead byte): the error says the file is
    // UTF-8.
    try {
        app::parse_settings_in_code_page("[settings]\r\ntarget_dir = \xE3\x81\x93\r\n", 932);
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("; the file is UTF-8, but it is read in code page "
                                             "932, the system's ANSI code page: " +
                                             ansi),
                  std::string::npos)
            << e.what();
    }
    // Text of the code page itself, or ASCII alone, gets no warning.
    for (const std::string& plain : {std::string("[settings]\ntarget_dir = caf\xe9\n"),
                                     std::string("[settings]\nport = 1\n")}) {
        EXPECT_FALSE(app::parse_settings_in_code_page(plain, 1252).code_page_warning);
    }
    EXPECT_FALSE(app::parse_settings_in_code_page(utf8, 65001).code_page_warning);
}

}  // namespace
