#include "store/windows_names.h"

#include <gtest/gtest.h>

#include <string>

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
        {"xnul", false},
        {"nul_", false},
        {"con-x.txt", false},
        {".con", false},
        {"COM0", false},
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
        {"CON .txt", true},
        {"COM\u00b9", true},
        {"com\u00b2.txt", true},
        {"LPT\u00b3", true},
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

}  // namespace
