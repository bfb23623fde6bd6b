#include "store/windows_names.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "store/paths.h"

namespace {

using namespace std::string_literals;

struct name_case {
    std::string text;
    bool misread;
};

TEST(WindowsNames, NamesThatAreNoPlainFileName) {
    const name_case cases[] = {
        // Plain names, also where they come close to a refused one.
        {"a.txt", false},
        {"txt", false},
        {"noext", false},
        {".profile", false},
        {"..hidden.txt", false},
        {"my file (1).Mp3", false},
        {"Ünïcödé.ÄÖ", false},
        {"CONSOLE.txt", false},
        {"CONIN", false},
        {"CONOUT$x", false},
        {"xnul", false},
        {"nul_", false},
        {"con-x.txt", false},
        {".con", false},
        {"COM10", false},
        {"LPT", false},
        {"COM\u2074", false},  // superscript four: no device
        {"a b", false},
        {"'a'&%;[]{}=+,!#$@^~`", false},
        // Drives and streams.
        {"C:", true},
        {"C:x.txt", true},
        {"a.txt:hidden", true},
        {"a.txt::$DATA", true},
        // Devices, in any letter case, with any extension or blanks after them.
        {"CON", true},
        {"con", true},
        {"Prn.txt", true},
        {"aux.tar.gz", true},
        {"NUL", true},
        {"nul.", true},
        {"Com1", true},
        {"COM9.log", true},
        {"lpt1", true},
        {"LPT9.x", true},
        // Current Windows reserves the zero too.
        {"COM0", true},
        {"lpt0.txt", true},
        {"Com0 .log", true},
        {"CON .txt", true},
        {"COM\u00b9", true},
        {"com\u00b2.txt", true},
        {"LPT\u00b3", true},
        {"CONIN$", true},
        {"conout$.txt", true},
        // What Windows drops from the end of a name.
        {"notes.", true},
        {"a..", true},
        {"...", true},
        {".", true},
        {"..", true},
        {"a.txt ", true},
        {" ", true},
        {"", true},
        // Characters Windows refuses in a name.
        {"a<b", true},
        {"a>b", true},
        {"a\"b", true},
        {"a/b", true},
        {"a\\b", true},
        {"a|b", true},
        {"a?b", true},
        {"a*.txt", true},
        {"a\tb", true},
        {"a\nb", true},
        {"\x1f", true},
        {"a\0b"s, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(store::windows_misreads_name(c.text), c.misread);
    }
}

TEST(WindowsNames, RequestPathsThatCouldLeaveTheStoreOrOpenADevice) {
    const name_case cases[] = {
        {"txt/a.txt", false},
        {"noext/README", false},
        {"deep/er/a.b.c", false},
        {"txt/../txt/a.txt", false},  // dot components: the opened file's place is checked
        {"./txt/a.txt", false},
        {"txt/CONSOLE", false},
        // Separators and roots Windows reads in a path.
        {"txt\\a.txt", true},
        {"..\\..\\Windows\\win.ini", true},
        {"/etc/passwd", true},
        {"//server/share/a.txt", true},
        {"//?/C:/a.txt", true},
        {"//./nul", true},
        // Drives, streams and devices in any component.
        {"C:/Windows/win.ini", true},
        {"C:a.txt", true},
        {"txt/a.txt:secret", true},
        {"txt:stream/a.txt", true},
        {"nul", true},
        {"txt/CON.txt", true},
        {"com1/a.txt", true},
        {"a/LPT\u00b9/b", true},
        {"lpt0/a.txt", true},
        // Components Windows shortens.
        {"txt/a.txt.", true},
        {"txt /a.txt", true},
        {".. /a", true},
        {"txt/.../a", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(store::windows_misreads_relative_path(c.text), c.misread);
    }
}

std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

TEST(WindowsNames, LengthInUtf16Units) {
    const struct {
        std::string name;
        std::size_t units;
    } cases[] = {
        {"", 0},
        {"a.txt", 5},
        {"\u00e9\u6f22", 2},
        {"\U0001f600", 2},  // a surrogate pair
        {"a\xff\xc3", 3},   // ill-formed bytes count one each
        {"\xe2\x86", 2},
        {repeated("\u6f22", 255), 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.name));
        EXPECT_EQ(store::windows_name_units(c.name), c.units);
    }
}

/// The error check_single_name raises for `name`, or nullopt when it takes it.
std::optional<std::error_code> single_name_error(const std::string& name) {
    try {
        store::check_single_name(name, "drop/txt/" + name);
        return std::nullopt;
    } catch (const std::filesystem::filesystem_error& e) {
        return e.code();
    }
}

TEST(WindowsNames, TheStoreRefusesThemOnWindowsOnly) {
#ifdef _WIN32
    constexpr bool on_windows = true;
#else
    constexpr bool on_windows = false;
#endif
    const std::error_code invalid(EINVAL, std::generic_category());
    const std::error_code too_long(ENAMETOOLONG, std::generic_category());
    const struct {
        std::string name;
        std::optional<std::error_code> posix, windows;
    } cases[] = {
        {"a.txt", std::nullopt, std::nullopt},
        {"a.txt:stream", std::nullopt, invalid},
        {R"(C:\x)", std::nullopt, invalid},  // "\" and ":" are ordinary characters on POSIX
        {"CON.txt", std::nullopt, invalid},
        {"com\u00b9", std::nullopt, invalid},
        {"notes.", std::nullopt, invalid},
        {"a?b", std::nullopt, invalid},
        {"a/b", invalid, invalid},
        // 200 ideographs: 600 bytes, but 200 UTF-16 units.
        {repeated("\u6f22", 200), too_long, std::nullopt},
        // 128 characters above U+FFFF: 512 bytes and 256 units.
        {repeated("\U0001f600", 128), too_long, too_long},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.name));
        EXPECT_EQ(single_name_error(c.name), on_windows ? c.windows : c.posix);
    }
}

}  // namespace
