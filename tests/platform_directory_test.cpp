/*
 * Checks the listing and creation of directories against real folders in a scratch directory.
 * Where only names and kinds matter, a listing is folded into a map and compared as a whole, so an
 * entry too many fails as well as one missing. The order of entries has its own test, since the
 * map loses it. Failures are caught and must carry the path concerned in their message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/directory.h"
#include "tests/platform_test_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

using platform::entry_kind;
using platform_test::errc;
using platform_test::failure_of;
using platform_test::scratch_dir;
using platform_test::write_whole;

std::map<std::string, entry_kind> listed(const std::string& dir) {
    std::map<std::string, entry_kind> kinds;
    for (const platform::directory_entry& entry : platform::list_directory(dir)) {
        // A map would silently swallow a second entry of the same name; emplace reports it through
        // its flag, which makes a duplicate fail.
        EXPECT_TRUE(kinds.emplace(entry.name, entry.kind).second) << entry.name << " twice";
    }
    return kinds;
}

TEST(PlatformDirectory, ListsEveryEntryWithItsKindAndEntersNoLink) {
    scratch_dir dir;
    write_whole(dir.at("a.txt"), "x");
    write_whole(dir.at("\xc3\xa9t\xc3\xa9 \xe2\x86\x92.txt"), "x");
    platform::create_directories(dir.at("sub"));
    // One level down and therefore absent from the expected map, so a listing that went into sub,
    // or through the link to it, would fail.
    write_whole(dir.at("sub") + platform_test::separator + "inner", "x");
    std::map<std::string, entry_kind> expected = {
        {"a.txt", entry_kind::file},
        {"\xc3\xa9t\xc3\xa9 \xe2\x86\x92.txt", entry_kind::file},
        {"sub", entry_kind::directory},
    };
    std::error_code ec;
    // The overload with ec reports a refusal instead of throwing, and the link rows below are then
    // left out.
    std::filesystem::create_directory_symlink(platform::to_fs_path(dir.at("sub")),
                                              platform::to_fs_path(dir.at("sub-link")), ec);
    if (!ec) {
        std::filesystem::create_symlink(platform::to_fs_path(dir.at("a.txt")),
                                        platform::to_fs_path(dir.at("a-link")), ec);
    }
    if (!ec) {
        expected.emplace("sub-link", entry_kind::directory_link);
        expected.emplace("a-link", entry_kind::file_link);
    }
#ifndef _WIN32
    // The target is never created, so the link can be read but leads to nothing.
    std::filesystem::create_symlink(dir.at("missing"), dir.at("dangling"));
    expected.emplace("dangling", entry_kind::broken_link);
    ASSERT_EQ(::mkfifo(dir.at("fifo").c_str(), 0644), 0);
    expected.emplace("fifo", entry_kind::other);
#endif
    EXPECT_EQ(listed(dir.path), expected);
    EXPECT_EQ(listed(dir.at("sub")),
              (std::map<std::string, entry_kind>{{"inner", entry_kind::file}}));
}

// The names are created out of alphabetical order, so that sorting them would show on a file
// system that does not itself list by name.
TEST(PlatformDirectory, KeepsTheFileSystemsOrder) {
    scratch_dir dir;
    for (const char* name : {"m", "b", "z", "a", "q", "c"}) write_whole(dir.at(name), "x");
    std::vector<std::string> system_order;
    // The standard library leaves this order open, so it is taken from the system at run time.
    // Nothing may be created between the two listings, or they could differ.
    for (const auto& entry : std::filesystem::directory_iterator(platform::to_fs_path(dir.path))) {
        system_order.push_back(platform::from_fs_path(entry.path().filename()));
    }
    std::vector<std::string> order;
    for (const platform::directory_entry& entry : platform::list_directory(dir.path)) {
        order.push_back(entry.name);
    }
    EXPECT_EQ(order, system_order);
}

TEST(PlatformDirectory, AnEmptyDirectoryListsNothingAndFailuresNameTheDirectory) {
    scratch_dir dir;
    // Also shows that "." and ".." are left out. It has to run before the file below is written.
    EXPECT_TRUE(platform::list_directory(dir.path).empty());
    write_whole(dir.at("file"), "x");
    struct row {
        const char* label;
        std::string dir;
        std::error_code error;
    };
    const std::vector<row> rows = {
        {"missing", dir.at("missing"), errc(std::errc::no_such_file_or_directory)},
        {"a file", dir.at("file"), errc(std::errc::not_a_directory)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        const auto failed = failure_of([&] { platform::list_directory(r.dir); });
        EXPECT_EQ(failed.code, r.error) << failed.what;
        EXPECT_NE(failed.what.find(r.dir), std::string::npos) << failed.what;
    }
}

// The result tells whether something was made: true for the first call, which creates three levels
// at once, and false for the second, which finds them there.
TEST(PlatformDirectory, CreateDirectoriesMakesParentsAndKnowsADirectoryThere) {
    scratch_dir dir;
    // The innermost folder is called "→", given as its three UTF-8 bytes.
    const std::string deep =
        dir.at("a") + platform_test::separator + "b" + platform_test::separator + "\xe2\x86\x92";
    EXPECT_TRUE(platform::create_directories(deep));
    EXPECT_EQ(platform::status_of(deep)->kind, entry_kind::directory);
    EXPECT_FALSE(platform::create_directories(deep));
    write_whole(dir.at("file"), "x");
    // A file standing in the way must not pass for an existing directory. Which code is reported
    // is left open, only that there is one and that the path is named.
    const auto failed = failure_of([&] { platform::create_directories(dir.at("file")); });
    EXPECT_TRUE(failed.code) << failed.what;
    EXPECT_NE(failed.what.find(dir.at("file")), std::string::npos) << failed.what;
}

}  // namespace
