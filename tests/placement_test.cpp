/*
 * Follows an uploaded file's name on its way to a path in the store. The supplied name is cut to
 * its last component, the extension of that stored name gives a lower-case folder name, and folder
 * and file name are joined to the directory. Before use, a name must also pass a check that it is
 * one plain component. The steps are pure string work here, so no test touches the disk.
 */
#include "store/placement.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/paths.h"
#include "store/windows_names.h"

namespace {

using namespace std::string_literals;

/// The longest ASCII name the platform takes (Windows counts UTF-16 units, one per ASCII byte).
#ifdef _WIN32
constexpr std::size_t longest_name = store::windows_max_name_units;
#else
// NAME_MAX counts bytes without the closing NUL, so a name of exactly this length is still
// accepted.
constexpr std::size_t longest_name = NAME_MAX;
#endif

// One row follows a name through both steps, since the folder is derived from the stored name and
// not from the supplied one.
struct placement_case {
    std::string supplied;
    std::optional<std::string> stored;  ///< nullopt: not storable
    std::string folder;                 ///< unused when not storable
};

// Both "/" and "\" end a component on every platform, and an empty, "." or ".." last component
// cannot be stored. Leading dots never start an extension: "..a" goes to noext, while "...a.b"
// skips three dots and yields "b". A last dot with nothing behind it also means noext. A real
// extension "NOEXT" lower-cases to the same folder as files that have none.
TEST(Placement, StoredNameAndExtensionFolder) {
    const placement_case cases[] = {
        // The placement table.
        {"Photo.JPG", "Photo.JPG", "jpg"},
        {"archive.tar.gz", "archive.tar.gz", "gz"},
        {"README", "README", "noext"},
        {".profile", ".profile", "noext"},
        {"notes.", "notes.", "noext"},
        {"..hidden.txt", "..hidden.txt", "txt"},
        {"reports/q1/summary.PDF", "summary.PDF", "pdf"},
        {R"(C:\Users\x\Desktop\plan.md)", "plan.md", "md"},
        {"reports/q1/", std::nullopt, ""},
        {R"(C:\Users\x\)", std::nullopt, ""},
        {".", std::nullopt, ""},
        {"..", std::nullopt, ""},
        {"", std::nullopt, ""},
        {"a/.", std::nullopt, ""},
        {R"(a\..)", std::nullopt, ""},
        // Edge cases.
        {"a.NOEXT", "a.NOEXT", "noext"},
        {"...", "...", "noext"},
        {"a.TXT", "a.TXT", "txt"},
        {"b.txt", "b.txt", "txt"},
        {"..a", "..a", "noext"},
        {"...a.b", "...a.b", "b"},
        {"a..", "a..", "noext"},
        {"a/b\\c.Tar", "c.Tar", "tar"},
        {"a\\b/c.Tar", "c.Tar", "tar"},
        {"my file (1).Mp3", "my file (1).Mp3", "mp3"},
        {"x.ÄÖ", "x.ÄÖ", "äö"},
        {"x.İ", "x.İ", "i\u0307"},
        {"x.ẞ", "x.ẞ", "ß"},  // ICU's mapping on every platform, never the system's own
        {"x.ΣΑ", "x.ΣΑ", "σα"},
        {"x.ΑΣ", "x.ΑΣ", "ας"},  // final sigma, as full case mapping has it
        {"x.ǅ", "x.ǅ", "ǆ"},
        {"Ünïcödé", "Ünïcödé", "noext"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("supplied: \"" + c.supplied + "\"");
        const auto stored = store::stored_name_of(c.supplied);
        EXPECT_EQ(stored, c.stored);
        // Without a stored name there is nothing to derive a folder from, and reading the empty
        // optional would be undefined.
        if (stored) {
            EXPECT_EQ(store::extension_folder_name(*stored), c.folder);
        }
    }
}

// Lower-casing works around ill-formed bytes instead of stopping at them or replacing them: in
// "A\xffÄ" the letters on both sides change and 0xff stays. The row with a NUL needs the s suffix,
// as a plain literal would end at that byte.
TEST(Placement, InvalidUtf8KeepsIllFormedBytesAndLowerCasesTheRest) {
    const struct {
        std::string stored;
        std::string folder;
    } cases[] = {
        {"x.\xff", "\xff"},
        {"x.A\xffÄ", "a\xffä"},
        {"x.\xc3", "\xc3"},                    // truncated two-byte sequence
        {"x.\xed\xa0\x80Z", "\xed\xa0\x80z"},  // an encoded surrogate
        {"x.\xc0\xaf", "\xc0\xaf"},            // overlong "/" stays two bytes, never a "/"
        {"x.\x80\x80\x80\x80", "\x80\x80\x80\x80"},
        {"x.A\0B"s, "a\0b"s},  // NUL is kept; check_single_name refuses it later
    };
    for (const auto& c : cases) {
        // PrintToString escapes bytes that are not printable, so the trace of a failing row stays
        // readable.
        SCOPED_TRACE(testing::PrintToString(c.stored));
        EXPECT_EQ(store::extension_folder_name(c.stored), c.folder);
    }
}

// An empty directory gives the bare name, with no separator that would turn it into an absolute
// path. Otherwise one separator is added unless the directory already ends in one.
TEST(Paths, JoinPath) {
    const struct {
        std::string dir, name, joined;
    } cases[] = {
        {"", "txt", "txt"},
        {"drop", "txt", "drop/txt"},
        {"drop/", "txt", "drop/txt"},
        {"/srv/drop", "txt", "/srv/drop/txt"},
        {"/", "txt", "/txt"},
        {"./a/../drop", "txt", "./a/../drop/txt"},  // used unchanged, never normalised
        {R"(C:\Temp\default_uploads)", "txt", R"(C:\Temp\default_uploads/txt)"},
        {R"(C:\Temp\)", "txt", R"(C:\Temp\/txt)"},  // "\" is no separator on this platform
        {"drop/txt", "plan.md", "drop/txt/plan.md"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("dir: \"" + c.dir + "\"");
        EXPECT_EQ(store::join_path_with(c.dir, c.name, '/'), c.joined);
        // join_path uses the platform's own separator, so its result can be compared with this
        // table only where that is "/". The explicit variant above runs everywhere.
        if constexpr (store::path_separator == '/') {
            EXPECT_EQ(store::join_path(c.dir, c.name), c.joined);
        }
    }
}

// With "\" as separator, a directory ending in either slash counts as closed: "C:/Temp/" gets
// nothing added, while "drop" gets a backslash.
TEST(Paths, JoinPathWithBackslash) {
    const struct {
        std::string dir, name, joined;
    } cases[] = {
        {"", "txt", "txt"},
        {R"(C:\Temp\default_uploads)", "txt", R"(C:\Temp\default_uploads\txt)"},
        {R"(C:\Temp\)", "txt", R"(C:\Temp\txt)"},
        {"C:/Temp/", "txt", "C:/Temp/txt"},  // "/" is a separator on Windows too
        {"drop", "txt", R"(drop\txt)"},
        {R"(..\a\..\drop)", "txt", R"(..\a\..\drop\txt)"},  // used unchanged, never normalised
        {R"(\\server\share)", "plan.md", R"(\\server\share\plan.md)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("dir: \"" + c.dir + "\"");
        EXPECT_EQ(store::join_path_with(c.dir, c.name, '\\'), c.joined);
        if constexpr (store::path_separator == '\\') {
            EXPECT_EQ(store::join_path(c.dir, c.name), c.joined);
        }
    }
}

// The last name has exactly the greatest length allowed; the refusal test below uses one character
// more, so the two pin the limit from both sides.
TEST(Paths, CheckSingleNameAcceptsPlainNames) {
    for (const std::string& name :
         {"txt"s, "noext"s, ".profile"s, "..hidden.txt"s, "a b"s, std::string(longest_name, 'n')}) {
        SCOPED_TRACE(name);
        EXPECT_NO_THROW(store::check_single_name(name, "drop/" + name));
    }
}

// "\0"s is a string of one NUL byte, not an empty one, so it tests something other than the ""
// row.
TEST(Paths, CheckSingleNameRefusesWhatIsNotOnePlainName) {
    const struct {
        std::string name;
        int error;
    } cases[] = {
        {"a\0b"s, EINVAL},
        {"\0"s, EINVAL},
        {"", EINVAL},
        {".", EINVAL},
        {"..", EINVAL},
        {"a/b", EINVAL},
        {std::string(longest_name + 1, 'n'), ENAMETOOLONG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.name));
        // Built the same way as a real path, and expected back unchanged in the exception, even
        // with a NUL inside.
        const std::string full_path = store::join_path("drop/txt", c.name);
        try {
            store::check_single_name(c.name, full_path);
            // Reached only when the check lets a bad name through; the handler below then does not
            // run.
            ADD_FAILURE() << "no exception";
        } catch (const std::filesystem::filesystem_error& e) {
            // Equality of error codes includes the category, so the same number from the system
            // category would fail here.
            EXPECT_EQ(e.code(), std::error_code(c.error, std::generic_category()));
            EXPECT_EQ(e.path1().string(), full_path);
            EXPECT_EQ(store::describe_failure(e),
                      std::generic_category().message(c.error) + ": '" + full_path + "'");
        }
    }
}

}  // namespace
