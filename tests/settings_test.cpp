#include "app/settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_literals;

// These are the values a load gives when nothing sets the keys, so a case names just what its text
// changes. With .expected = {.port = "9000"} the other two members keep their defaults and are
// still compared, which catches a key that leaks into another. A changed default must also be
// changed in the load tests, which spell the values out again.
struct expected_values {
    std::string target_dir = "C:\\Temp\\default_uploads";
    // The port is compared as text because the parser accepts integers of a size no built-in type
    // holds, such as the 39-digit case. The text is normalised: "0008080" gives "8080", "-0042"
    // gives "-42" and "-0" gives "0". No port range applies at this stage, so "80900" and negative
    // numbers pass.
    std::string port = "8000";
    std::string log_file = "upload_server.log";
};

// The cases use designated initializers, which must follow the order of declaration here. Moving a
// member means reordering the cases that name it.
struct settings_case {
    std::string name;
    std::string text;
    // Compared when `error` is empty and ignored otherwise, so a failing case leaves it out.
    expected_values expected = {};
    // A fragment is enough, so a case can pin just the line number or just the reason. Empty has
    // to mean success, since an empty fragment would be found in every message.
    std::string error = {};  ///< non-empty: the load fails with a message holding this
};

/// "[settings]" and `body`; the tests' usual file.
std::string in_settings(std::string_view body) {
    return "[settings]\n" + std::string(body);
}

/// target_dir reaching "end" through `references` nested references k1 -> k2 -> ...
std::string reference_chain(int references) {
    // This line holds the first reference itself, so `references` must be at least 1. With 0 the
    // text would define k0 while target_dir still asks for k1.
    std::string text = "[settings]\ntarget_dir = %(k1)s\n";
    // Writes the keys that point onwards, one fewer than `references` because target_dir already
    // holds one. For 10 it writes k1 to k9, and k9 refers to k10.
    for (int i = 1; i < references; ++i) {
        text += "k" + std::to_string(i) + " = %(k" + std::to_string(i + 1) + ")s\n";
    }
    // The last key holds plain text and ends the chain. With 10 the tenth reference reaches k10
    // and yields "end", just within the limit. With 11 the eleventh reference is the one to k11,
    // which is why the expected error names "k11".
    text += "k" + std::to_string(references) + " = end\n";
    return text;
}

/// Every level of `levels` repeats the one below `fan_out` times; the bottom is `bottom`.
std::string fan_out_chain(int levels, int fan_out, const std::string& bottom) {
    // The bottom goes in as written, so a percent sign in it would be read as interpolation. An
    // empty bottom is fine: the next line starts at column one and so does not continue k0.
    std::string text = "[settings]\nk0 = " + bottom + "\n";
    // The text grows by one short line a level while the expanded value grows by a factor of
    // `fan_out`. With 6 levels, a fan-out of 16 and 1024 bytes at the bottom, k3 expands to 4 MiB
    // and k4 to 64 MiB, past the limit of 16777216 bytes, though the file itself stays under 2
    // KiB.
    for (int i = 1; i <= levels; ++i) {
        text += "k" + std::to_string(i) + " = ";
        // Level i refers to level i - 1 alone, so the nesting depth rises by one a level however
        // large the fan-out is.
        for (int j = 0; j < fan_out; ++j) text += "%(k" + std::to_string(i - 1) + ")s";
        text += "\n";
    }
    // This adds one more reference, making the depth levels + 1. Nine levels therefore reach
    // exactly the permitted 10, and a tenth would fail on depth instead of testing the expansion.
    // The leading x leaves something to compare when the bottom is empty. With a fan-out of 40,
    // expanding every reference separately would take about 2.6e14 lookups, so that case finishes
    // only if a key's expansion is reused.
    return text + "target_dir = x%(k" + std::to_string(levels) + ")s\n";
}

TEST(Settings, ParsesTheDialect) {
    const settings_case cases[] = {
        // The everyday cases.
        {.name = "empty file", .text = ""},
        {.name = "section names are case-sensitive",
         .text = "[Settings]\nport = 9000\n",
         .expected = {.port = "8000"}},
        {.name = "key names ignore case",
         .text = in_settings("PORT = 9000\n"),
         .expected = {.port = "9000"}},
        {.name = "a remark is part of the value",
         .text = in_settings("port = 9000 ; remark\n"),
         .error = R"(config.ini: key "port" = "9000 ; remark": not an integer)"},
        {.name = "Windows path",
         .text = in_settings("target_dir = D:\\drop\n"),
         .expected = {.target_dir = "D:\\drop"}},
        {.name = "trailing percent sign",
         .text = in_settings("target_dir = D:\\drop%\n"),
         .error = R"(config.ini: key "target_dir" = "D:\drop%": "%" not followed by)"},
        {.name = "doubled percent sign",
         .text = in_settings("target_dir = D:\\drop%%\n"),
         .expected = {.target_dir = "D:\\drop%"}},
        {.name = "duplicate port, equal values",
         .text = in_settings("port = 9000\nport = 9000\n"),
         .error = R"(config.ini:3: duplicate key "port" in section "settings" (first at line 2))"},
        {.name = "empty port",
         .text = in_settings("port =\n"),
         .error = R"("port" = "": not an integer)"},
        {.name = "empty log_file",
         .text = in_settings("log_file =\n"),
         .expected = {.log_file = ""}},
        {.name = "byte-order mark",
         .text = "\xEF\xBB\xBF[settings]\nport = 9000\n",
         .error = "config.ini:1: the file begins with a UTF-8 byte-order mark (EF BB BF); save it "
                  "as UTF-8 without a byte-order mark"},
        {.name = "UTF-16 byte-order mark",
         .text = std::string("\xFF\xFE[\0s\0", 6),
         .error = "config.ini:1: the file begins with a UTF-16 byte-order mark"},

        // Lines and trimming.
        {.name = "lone CR line ends",
         .text = "[settings]\rport = 9002\rlog_file = a.log\r",
         .expected = {.port = "9002", .log_file = "a.log"}},
        {.name = "CR LF line ends",
         .text = "[settings]\r\nport = 9003\r\n\r\nlog_file = b.log",
         .expected = {.port = "9003", .log_file = "b.log"}},
        {.name = "mixed line ends count lines",
         .text = "[settings]\r\n\r\rport = 1\nport = 2",
         .error = "config.ini:5: duplicate key"},
        {.name = "Unicode white space is trimmed",
         .text =
             in_settings("\u3000port\u00A0=\u2003 9000\u205F\nlog_file = \u1680x.log\u2029\x1F\n"),
         .expected = {.port = "9000", .log_file = "x.log"}},
        {.name = "quotation marks stay",
         .text = in_settings("target_dir = \"C:\\My Files\"\n"),
         .expected = {.target_dir = "\"C:\\My Files\""}},
        {.name = "comments and blanks before the first header",
         .text = "# one\n  ; two\n\n\t\n[settings]\nport = 1\n",
         .expected = {.port = "1"}},
        {.name = "a comment after a value belongs to it",
         .text = in_settings("log_file = x.log # not a comment\n"),
         .expected = {.log_file = "x.log # not a comment"}},

        // Strict UTF-8.
        {.name = "invalid byte",
         .text = in_settings("port = 1\ntarget_dir = \xFF\n"),
         .error = "config.ini:3: invalid UTF-8 at byte 14 of the line"},
        {.name = "overlong encoding",
         .text = in_settings("target_dir = \xC0\xAF\n"),
         .error = "config.ini:2: invalid UTF-8"},
        {.name = "surrogate",
         .text = in_settings("target_dir = \xED\xA0\x80\n"),
         .error = "config.ini:2: invalid UTF-8"},
        {.name = "beyond U+10FFFF",
         .text = in_settings("target_dir = \xF4\x90\x80\x80\n"),
         .error = "config.ini:2: invalid UTF-8"},
        {.name = "sequence cut by a line end",
         .text = in_settings("target_dir = \xE2\x82\nport = 1\n"),
         .error = "config.ini:2: invalid UTF-8"},
        {.name = "sequence cut by the end of the file",
         .text = in_settings("\n\ntarget_dir = \xF0\x9F\x98"),
         .error = "config.ini:4: invalid UTF-8"},
        {.name = "invalid UTF-8 in a comment still fails",
         .text = "# \xFE\n[settings]\n",
         .error = "config.ini:1: invalid UTF-8"},
        {.name = "decoding fails before parsing",
         .text = "junk\n[settings]\n# \xFE\n",
         .error = "config.ini:3: invalid UTF-8"},
        {.name = "valid UTF-8 passes through",
         .text = in_settings("target_dir = /srv/\u00E4rger/\U0001F600\n"),
         .expected = {.target_dir = "/srv/\u00E4rger/\U0001F600"}},

        // Line kinds and their errors.
        {.name = "empty key",
         .text = in_settings("= x\n"),
         .error = R"(config.ini:2: empty key in "= x")"},
        {.name = "blank key before colon",
         .text = in_settings("  \t: x\n"),
         .error = "config.ini:2: empty key"},
        {.name = "line before the first header",
         .text = "port = 9000\n[settings]\n",
         .error = R"(config.ini:1: text before the first section header: "port = 9000")"},
        {.name = "neither header nor entry",
         .text = in_settings("port = 1\n[other]\njust words\n"),
         .error =
             R"(config.ini:4: neither a section header nor "key = value" or "key: value": "just words")"},
        {.name = "parse error in another section fails the load",
         .text = "[other]\n= x\n[settings]\nport = 1\n",
         .error = "config.ini:2: empty key"},
        {.name = "first separator wins (=)",
         .text = in_settings("target_dir = C:\\a:b\nlog_file: x=y\n"),
         .expected = {.target_dir = "C:\\a:b", .log_file = "x=y"}},
        {.name = "key keeps inner blanks",
         .text = in_settings("log file = x\nlog_file = y\n"),
         .expected = {.log_file = "y"}},
        {.name = "duplicate key ÄRGER / ärger",
         .text = in_settings("\u00C4RGER = 1\n\u00E4rger = 2\n"),
         .error = "config.ini:3: duplicate key \"\u00E4rger\" in section \"settings\" (first at "
                  "line 2)"},
        {.name = "full Unicode lower case (Kelvin sign, title-case DZ)",
         .text = in_settings("\u212A\u01C5 = 1\nk\u01C6 = 2\n"),
         .error = "config.ini:3: duplicate key"},

        // Section headers.
        {.name = "text after the last ] is ignored",
         .text = "[settings] trailing ] more\nport = 4\n[settings] trailing\nport = 5\n",
         .expected = {.port = "5"}},
        {.name = "name runs to the last ]",
         .text = "[set]tings]\nport = 5\n[settings]\nport = 6\n",
         .expected = {.port = "6"}},
        {.name = "after ignored trailing text",
         .text = "  [settings]  # note\nport = 5\n",
         .expected = {.port = "5"}},
        {.name = "name is not trimmed", .text = "[ settings ]\nport = 5\n", .expected = {}},
        {.name = "empty brackets are no header",
         .text = "[]\n",
         .error = "config.ini:1: text before the first section header"},
        {.name = "empty brackets inside a section",
         .text = in_settings("[]\n"),
         .error = "config.ini:2: neither a section header"},
        {.name = "unclosed bracket",
         .text = in_settings("[other\n"),
         .error = "config.ini:2: neither a section header"},
        {.name = "duplicate section",
         .text = "[settings]\n[other]\n[settings]\n",
         .error = R"(config.ini:3: duplicate section "settings" (first at line 1))"},
        {.name = "Settings and settings are two sections",
         .text = "[Settings]\nport = 1\n[settings]\nport = 2\n",
         .expected = {.port = "2"}},

        // Continuation.
        {.name = "continuation with blank and comment lines",
         .text = in_settings("target_dir = first\n    second\n\n    # comment\n  ; another\n"
                             "      third\n\n\n   \nport = 9001\n"),
         .expected = {.target_dir = "first\nsecond\n\nthird", .port = "9001"}},
        {.name = "[x] and a = b inside a continuation",
         .text = in_settings("target_dir = top\n  [x]\n  a = b\nport = 1\n"),
         .expected = {.target_dir = "top\n[x]\na = b", .port = "1"}},
        {.name = "continuation of an empty first line",
         .text = in_settings("target_dir =\n  /srv\n  drop\n"),
         .expected = {.target_dir = "\n/srv\ndrop"}},
        {.name = "continued port is read through its white space",
         .text = in_settings("port =\n   9000\n\n"),
         .expected = {.port = "9000"}},
        {.name = "indentation counts characters: a tab is one",
         .text = in_settings("\ttarget_dir = a\n  b\n"),
         .expected = {.target_dir = "a\nb"}},
        {.name = "indentation not deeper than the key line",
         .text = in_settings("  target_dir = a\n\tb\n"),
         .error =
             R"(config.ini:3: neither a section header nor "key = value" or "key: value": "b")"},
        {.name = "equally indented key lines are separate keys",
         .text = in_settings("  target_dir = a\n  port = 2\n"),
         .expected = {.target_dir = "a", .port = "2"}},
        {.name = "reference stays with the key line, not the continuation",
         .text = in_settings("target_dir = a\n    b\n  c\n"),
         .expected = {.target_dir = "a\nb\nc"}},
        {.name = "blank lines and a comment do not end a value",
         .text = in_settings("log_file = a\n\n# c\n\n  b\n"),
         .expected = {.log_file = "a\n\n\nb"}},
        {.name = "no continuation right after a header",
         .text = in_settings("port = 1\n[other]\n   indented = fine\n"),
         .expected = {.port = "1"}},
        {.name = "continuation may hold a Unicode-indented line",
         .text = in_settings("log_file = a\n\u3000b\n"),
         .expected = {.log_file = "a\nb"}},

        // DEFAULT.
        {.name = "DEFAULT without settings",
         .text = "[DEFAULT]\nport = 9000\ntarget_dir = /x\n",
         .expected = {}},
        {.name = "DEFAULT with settings",
         .text = "[DEFAULT]\nport = 9000\n[settings]\n",
         .expected = {.port = "9000"}},
        {.name = "settings wins over DEFAULT",
         .text = "[DEFAULT]\nport = 9000\n[settings]\nport = 9001\n",
         .expected = {.port = "9001"}},
        {.name = "repeated DEFAULT adds up",
         .text = "[DEFAULT]\nport = 1\n[settings]\n[DEFAULT]\nlog_file = x.log\n",
         .expected = {.port = "1", .log_file = "x.log"}},
        {.name = "duplicate key across DEFAULTs",
         .text = "[DEFAULT]\nport = 1\n[settings]\n[DEFAULT]\nPort = 2\n",
         .error = R"(config.ini:5: duplicate key "port" in section "DEFAULT" (first at line 2))"},
        {.name = "default is case-sensitive",
         .text = "[default]\nport = 1\n[settings]\n[default]\n",
         .error = R"(config.ini:4: duplicate section "default")"},

        // Interpolation.
        {.name = "recursive interpolation",
         .text = in_settings("base = /srv\ndir = %(base)s/drop\ntarget_dir = %(DIR)s/files\n"),
         .expected = {.target_dir = "/srv/drop/files"}},
        {.name = "reference names lower-case like keys",
         .text = in_settings("\u00C4RGER = /x\ntarget_dir = %(\u00C4rger)s\n"),
         .expected = {.target_dir = "/x"}},
        {.name = "a DEFAULT value resolves in settings first",
         .text = "[DEFAULT]\ntarget_dir = %(root)s/up\nroot = /default\n[settings]\nroot = /data\n",
         .expected = {.target_dir = "/data/up"}},
        {.name = "a reference falls back to DEFAULT",
         .text = "[DEFAULT]\nroot = /default\n[settings]\ntarget_dir = %(root)s/up\n",
         .expected = {.target_dir = "/default/up"}},
        {.name = "other sections are not referenced",
         .text = "[other]\nroot = /o\n[settings]\ntarget_dir = %(root)s\n",
         .error = R"(config.ini: key "target_dir" = "%(root)s": reference to unknown key "root")"},
        {.name = "port from a reference",
         .text = in_settings("p = 9100\nport = %(p)s\n"),
         .expected = {.port = "9100"}},
        {.name = "interpolated port that is no integer",
         .text = in_settings("p = 91 00\nport = %(p)s\n"),
         .error = R"(config.ini: key "port" = "%(p)s" (interpolated "91 00"): not an integer)"},
        {.name = "%% in a referenced value",
         .text = in_settings("p = 5%%\ntarget_dir = %(p)s%%\n"),
         .expected = {.target_dir = "5%%"}},
        {.name = "10 nested references",
         .text = reference_chain(10),
         .expected = {.target_dir = "end"}},
        {.name = "11 nested references",
         .text = reference_chain(11),
         .error =
             R"(config.ini: key "target_dir" = "%(k1)s": references nested deeper than 10 (at "k11"))"},
        {.name = "reference cycle",
         .text = in_settings("target_dir = %(a)s\na = %(target_dir)s\n"),
         .error = "references nested deeper than 10"},
        {.name = "unknown reference",
         .text = in_settings("target_dir = %(nope)s\n"),
         .error = R"(config.ini: key "target_dir" = "%(nope)s": reference to unknown key "nope")"},
        {.name = "bad % deeper down names the key holding it",
         .text = in_settings("a = 50%\ntarget_dir = %(a)s\n"),
         .error =
             R"(: key "target_dir" = "%(a)s": "%" not followed by "%" or "(name)s" in the value of "a")"},
        {.name = "%( without )s",
         .text = in_settings("target_dir = %(name\n"),
         .error =
             R"(config.ini: key "target_dir" = "%(name": "%(" without a name and a closing ")s")"},
        {.name = "%(name) without s",
         .text = in_settings("target_dir = %(name)x\nname = a\n"),
         .error = "without a name and a closing"},
        {.name = "%() without a name",
         .text = in_settings("target_dir = %()s\n"),
         .error = "without a name and a closing"},
        {.name = "% before another character",
         .text = in_settings("log_file = 100%d.log\n"),
         .error = R"(config.ini: key "log_file" = "100%d.log": "%" not followed by)"},
        {.name = "bad % only fails when looked up",
         .text =
             "[DEFAULT]\nunused = %(\n[other]\nx = 100%\n[settings]\nalso_unused = %(gone)s %z\n"
             "port = 1\n",
         .expected = {.port = "1"}},
        {.name = "bad % in settings without lookup of it",
         .text = "[Settings]\ntarget_dir = %\n",
         .expected = {}},
        {.name = "the first failure ends the load",
         .text = in_settings("log_file = %\nport = x\ntarget_dir = %(q)s\n"),
         .error = R"(key "target_dir")"},
        {.name = "then port before log_file",
         .text = in_settings("log_file = %\nport = x\n"),
         .error = R"(key "port")"},
        {.name = "interpolation stops at 16 MiB",
         .text = fan_out_chain(6, 16, std::string(1024, 'x')),
         .error = "interpolation produces more than 16777216 bytes"},
        {.name = "repeated references are expanded once",
         .text = fan_out_chain(9, 40, ""),
         .expected = {.target_dir = "x"}},

        // The port.
        {.name = "Arabic-Indic digits",
         .text = in_settings("port = \u0668\u0660\u0668\u0660\n"),
         .expected = {.port = "8080"}},
        {.name = "Devanagari digits",
         .text = in_settings("port = \u096F\u0966\u0966\u0966\n"),
         .expected = {.port = "9000"}},
        {.name = "fullwidth digits",
         .text = in_settings("port = \uFF19\uFF10\uFF10\uFF11\n"),
         .expected = {.port = "9001"}},
        {.name = "mixed scripts",
         .text = in_settings("port = \u0668"
                             "0\u096F\uFF10\U0001D7D8\n"),
         .expected = {.port = "80900"}},
        {.name = "underscore between digits",
         .text = in_settings("port = 8_0_00\n"),
         .expected = {.port = "8000"}},
        {.name = "underscore between non-ASCII digits",
         .text = in_settings("port = \u0668_\u0660\n"),
         .expected = {.port = "80"}},
        {.name = "double underscore",
         .text = in_settings("port = 8__000\n"),
         .error = "not an integer"},
        {.name = "leading underscore",
         .text = in_settings("port = _8000\n"),
         .error = "not an integer"},
        {.name = "trailing underscore",
         .text = in_settings("port = 8000_\n"),
         .error = "not an integer"},
        {.name = "underscore after sign",
         .text = in_settings("port = +_8\n"),
         .error = "not an integer"},
        {.name = "leading zeros",
         .text = in_settings("port = 0008080\n"),
         .expected = {.port = "8080"}},
        {.name = "plus sign", .text = in_settings("port = +80\n"), .expected = {.port = "80"}},
        {.name = "negative", .text = in_settings("port = -0042\n"), .expected = {.port = "-42"}},
        {.name = "-0", .text = in_settings("port = -0\n"), .expected = {.port = "0"}},
        {.name = "-000_0", .text = in_settings("port = -000_0\n"), .expected = {.port = "0"}},
        {.name = "zero", .text = in_settings("port = 0\n"), .expected = {.port = "0"}},
        {.name = "huge port",
         .text = in_settings("port = 000123456789012345678901234567890123456789\n"),
         .expected = {.port = "123456789012345678901234567890123456789"}},
        {.name = "huge negative port",
         .text = in_settings("port = -99999999999999999999999\n"),
         .expected = {.port = "-99999999999999999999999"}},
        {.name = "white space around the interpolated number",
         .text = in_settings("p = \t 77\u3000\nport = %(p)s\n"),
         .expected = {.port = "77"}},
        {.name = "blank between sign and digits",
         .text = in_settings("port = - 7\n"),
         .error = "not an integer"},
        {.name = "two signs", .text = in_settings("port = +-7\n"), .error = "not an integer"},
        {.name = "sign only", .text = in_settings("port = -\n"), .error = "not an integer"},
        {.name = "inner blank", .text = in_settings("port = 80 80\n"), .error = "not an integer"},
        {.name = "hexadecimal", .text = in_settings("port = 0x50\n"), .error = "not an integer"},
        {.name = "exponent", .text = in_settings("port = 8e3\n"), .error = "not an integer"},
        {.name = "fraction", .text = in_settings("port = 80.0\n"), .error = "not an integer"},
        {.name = "superscript digit is no Nd digit",
         .text = in_settings("port = 8\u00B2\n"),
         .error = "not an integer"},
        {.name = "Roman numeral is no Nd digit",
         .text = in_settings("port = \u2167\n"),
         .error = "not an integer"},
        {.name = "port from DEFAULT is checked too",
         .text = "[DEFAULT]\nport = eighty\n[settings]\n",
         .error = R"(config.ini: key "port" = "eighty": not an integer)"},

        // Values as written.
        {.name = "empty target_dir is accepted here",
         .text = in_settings("target_dir =\n"),
         .expected = {.target_dir = ""}},
        {.name = "all three",
         .text = in_settings("target_dir = ./drop\nport = 0\nlog_file = logs/up.log\n"),
         .expected = {.target_dir = "./drop", .port = "0", .log_file = "logs/up.log"}},
        {.name = "control characters in an error are escaped",
         .text = in_settings("port = 1\x01\n"),
         .error = R"(config.ini: key "port" = "1\u{1}": not an integer)"},
    };
    for (const settings_case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.error.empty()) {
            try {
                const app::settings got = app::parse_settings(c.text);
                EXPECT_EQ(got.target_dir, c.expected.target_dir);
                EXPECT_EQ(got.port, c.expected.port);
                EXPECT_EQ(got.log_file, c.expected.log_file);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "unexpected failure: " << e.what();
            }
        } else {
            try {
                const app::settings got = app::parse_settings(c.text);
                ADD_FAILURE() << "no failure; got " << got.target_dir << " | " << got.port << " | "
                              << got.log_file;
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string_view(e.what()).find(c.error), std::string_view::npos)
                    << "message: " << e.what();
            }
        }
    }
}

// Sections and keys that no lookup reaches are reported in file order; the
// values stay what they are without them.
TEST(Settings, NamesWhatIsNeverUsed) {
    const struct {
        const char* what;
        std::string text;
        // Full messages in file order. Keys appear in lower case, so "Target Dir" is quoted as
        // "target dir". A near miss such as "log-file" gets a suggestion, while "ports" gets the
        // list of keys that are read.
        std::vector<std::string> unused;
    } cases[] = {
        {"all used", "[settings]\nport = 1\ntarget_dir = t\nlog_file = l\n", {}},
        {"no file content", "", {}},
        {"a reference is a use",
         "[DEFAULT]\nroot = r\n[settings]\nbase = %(root)s/b\ntarget_dir = %(base)s\n",
         {}},
        {"DEFAULT fills in for settings", "[DEFAULT]\nport = 2\n[settings]\n", {}},
        {"DEFAULT without settings",
         "[DEFAULT]\nport = 2\n",
         {"config.ini:1: section \"DEFAULT\" is never used: it only fills in for [settings], "
          "which is missing"}},
        {"a shadowed DEFAULT key and a stray one",
         "[DEFAULT]\nport = 2\nx = 3\n[settings]\nport = 1\n",
         {"config.ini:2: key \"port\" in \"DEFAULT\" is never used: no value that is read takes it",
          "config.ini:3: key \"x\" in \"DEFAULT\" is never used: no value that is read takes it"}},
        {"near misses of the keys",
         "[settings]\nlog-file = a\nTarget Dir = b\nports = 3\n",
         {"config.ini:2: key \"log-file\" in \"settings\" is never used: did you mean "
          "\"log_file\"?",
          "config.ini:3: key \"target dir\" in \"settings\" is never used: did you mean "
          "\"target_dir\"?",
          "config.ini:4: key \"ports\" in \"settings\" is never used: the keys read are "
          "target_dir, port and log_file"}},
        {"another section, whatever it holds",
         "[ settings ]\nport = 1\n[settings]\n",
         {"config.ini:1: section \" settings \" is never used: only [settings] is read, spelled "
          "so"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Compares the whole list, so an extra, missing or reordered message fails the case. None
        // of these texts may make the parser throw, since nothing here catches it.
        EXPECT_EQ(app::parse_settings(c.text).unused, c.unused);
    }
}

// Paths that read like a shell's or like quoting are taken as written, with a
// warning that says so; the values stay what they are.
TEST(Settings, WarnsOfValuesUsedLiterally) {
    const struct {
        const char* what;
        std::string text;
        std::vector<std::string> literal;
    } cases[] = {
        {"plain values", "[settings]\ntarget_dir = drop\nlog_file = a~b.log\n", {}},
        {"a home folder",
         "[settings]\nport = 1\ntarget_dir = ~/drop\n",
         {"config.ini:3: target_dir \"~/drop\" is used literally: a leading \"~\" is no home "
          "folder here (write the full path)"}},
        {"quotes around both, one from DEFAULT",
         "[DEFAULT]\nlog_file = 'a.log'\n[settings]\ntarget_dir = \"C:\\My Files\"\n",
         {"config.ini:4: target_dir \"\"C:\\My Files\"\" is used literally: the quotes are "
          "part of the name (write it without them)",
          "config.ini:2: log_file \"'a.log'\" is used literally: the quotes are part of the name "
          "(write it without them)"}},
        {"quotes that don't pair", "[settings]\ntarget_dir = \"drop\nlog_file = 'a\"\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(app::parse_settings(c.text).literal, c.literal);
    }
}

// The second argument is the name put in front of messages. The text still comes from the first
// argument, so the named file need not exist.
TEST(Settings, ErrorsNameTheGivenFile) {
    try {
        app::parse_settings("[settings]\n\n= x\n", "/etc/other.ini");
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), R"(/etc/other.ini:3: empty key in "= x")");
    }
}

TEST(Settings, LongErrorQuotesAreCut) {
    try {
        // The final x makes the value fail as a number. The digits alone could be accepted, since
        // the port has no fixed width.
        app::parse_settings(in_settings("port = " + std::string(100000, '7') + "x\n"));
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        // The bound is a ceiling and not the exact length. It leaves room for the fixed wording,
        // but a message quoting all 100001 characters would be far beyond it.
        EXPECT_LT(std::string_view(e.what()).size(), 600u) << e.what();
    }
}

/// Runs the test body in a fresh temporary directory, restoring the working directory after.
struct scratch_directory {
    // Member initializers run before the constructor body, so this records the old directory
    // before the switch. Assigning it after the switch would make the destructor return to the
    // directory it is about to delete.
    std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::path path;

    scratch_directory() {
        std::random_device random;
        // The two random numbers keep test runs that share the temporary directory apart.
        // create_directory does not throw when the directory already exists, so a repeated name
        // would go unnoticed.
        path = std::filesystem::temp_directory_path() /
               ("settings_test." + std::to_string(random()) + "-" + std::to_string(random()));
        std::filesystem::create_directory(path);
        // app::load_settings takes no path here and finds config.ini through the working
        // directory. That directory belongs to the whole process, so tests using this type must
        // not run in parallel threads of one process.
        std::filesystem::current_path(path);
    }
    ~scratch_directory() {
        // Leaving comes before removing, because Windows refuses to delete a directory that is a
        // process's working directory. Being in the destructor, this also runs when a test returns
        // early or throws.
        std::filesystem::current_path(previous);
        std::filesystem::remove_all(path);
    }
};

// Positions in the messages start at 1 but are counted in two ways. A byte with no character in
// the code page is counted from the start of the file: 11 bytes of header line and 13 of
// "target_dir = " make it byte 25. For 65001 the parser reports the line and the byte within it,
// 17 after "target_dir = caf".
TEST(Settings, ReadInTheSystemsCodePage) {
    const struct {
        unsigned code_page;
        // A case fills either target_dir or error. In code page 932 one character may take two
        // bytes, so the four bytes of the second case give two characters, and a first byte
        // followed by a line end is an error.
        std::string bytes, target_dir, error;
    } cases[] = {
        {1252, "[settings]\ntarget_dir = C:\\caf\xe9\n", "C:\\caf\u00e9", ""},
        {932, "[settings]\ntarget_dir = \x82\xa0\x81\xa8\n", "\u3042\u2192", ""},
        // Checked strictly, as text of the file's own lines, by the parser itself.
        {65001, "[settings]\ntarget_dir = caf\xe9\n", "",
         "config.ini:2: invalid UTF-8 at byte 17 of the line"},
        {1252, "[settings]\ntarget_dir = \x81\n", "",
         "config.ini: byte 25 (0x81) is no character of code page 1252"},
        {932, "[settings]\ntarget_dir = \x82\n", "",
         "config.ini: byte 25 (0x82) is no character of code page 932"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code_page);
        try {
            // Success and failure share this one block. If the call throws, neither comparison in
            // the block completes and the handler decides.
            EXPECT_EQ(app::parse_settings_in_code_page(c.bytes, c.code_page).target_dir,
                      c.target_dir);
            // Reached only when nothing was thrown, so it fails a case that expected an error.
            EXPECT_EQ(c.error, "");
        } catch (const std::runtime_error& e) {
            // Exact comparison. It also fails a case that should have succeeded, because its
            // `error` is empty and the message is not.
            EXPECT_EQ(e.what(), c.error);
        }
    }
}

TEST(Settings, LoadWithoutFileGivesDefaults) {
    // The object needs a name. An unnamed temporary would be destroyed at the end of this
    // statement, and the load would run in the old directory again.
    const scratch_directory dir;
    const app::settings got = app::load_settings();
    EXPECT_EQ(got.target_dir, "C:\\Temp\\default_uploads");
    EXPECT_EQ(got.port, "8000");
    EXPECT_EQ(got.log_file, "upload_server.log");
    // Tells a missing file from one that happens to hold the default values, which the three
    // settings alone cannot show.
    EXPECT_FALSE(got.file_read);
}

TEST(Settings, LoadWithDirectoryNamedConfigIniGivesDefaults) {
    const scratch_directory dir;
    // The name exists but cannot be read as a file. The load has to treat this like a missing
    // config.ini and not throw.
    std::filesystem::create_directory("config.ini");
    const app::settings got = app::load_settings();
    EXPECT_EQ(got.target_dir, "C:\\Temp\\default_uploads");
    EXPECT_EQ(got.port, "8000");
    EXPECT_EQ(got.log_file, "upload_server.log");
    // The directory must not count as a file that was read, even though something of that name was
    // found.
    EXPECT_FALSE(got.file_read);
}

TEST(Settings, LoadReadsConfigIni) {
    // Both platform branches below write a port that comes out as "80", so the checks after them
    // are shared. The files are written in binary mode to keep the line ends exactly as given.
    const scratch_directory dir;
#ifdef _WIN32
    // In the system's code page: 1252 under Wine, where "\xe9" is "\u00e9".
    std::ofstream("config.ini", std::ios::binary)
        << "[settings]\r\nport = 80\r\ntarget_dir = \xe9\r\n";
    EXPECT_EQ(app::load_settings().target_dir, "\u00e9");
#else
    // The digits are fullwidth ones in UTF-8, so "80" comes out only if the file's bytes are
    // decoded and the digits converted. The stream is a temporary that closes at the end of the
    // statement, so the content is on disk before the load.
    std::ofstream("config.ini", std::ios::binary) << "[settings]\r\nport = \uFF18\uFF10\r\n";
#endif
    EXPECT_EQ(app::load_settings().port, "80");
    // A separate load, which reads the file again.
    EXPECT_TRUE(app::load_settings().file_read);
    // Opening the stream this way empties the existing file first, so nothing of the earlier
    // content remains. The bad line starts at column one; indented, it would continue the port's
    // value instead of standing as a line of its own.
    std::ofstream("config.ini", std::ios::binary) << "[settings]\nport = 1\n\nbad line\n";
    try {
        // A file that exists but does not parse must throw. Falling back to the defaults is for
        // the case where there is no file to read.
        app::load_settings();
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(
            e.what(),
            R"(config.ini:4: neither a section header nor "key = value" or "key: value": "bad line")");
    }
}

}  // namespace
