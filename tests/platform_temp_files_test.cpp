#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "platform/directory.h"
#include "platform/temp_files.h"
#include "platform/temp_names.h"
#include "tests/platform_test_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

using platform::temp_use;
using platform_test::errc;
using platform_test::failure_of;
using platform_test::read_whole;
using platform_test::scratch_dir;
using platform_test::write_whole;

// The names in `dir`.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const platform::directory_entry& entry : platform::list_directory(dir)) {
        names.push_back(entry.name);
    }
    return names;
}

TEST(PlatformTempFiles, VanishWhenClosedAndLeaveNoOtherName) {
    for (const temp_use use : {temp_use::scratch, temp_use::may_keep}) {
        SCOPED_TRACE(use == temp_use::scratch ? "scratch" : "may_keep");
        scratch_dir dir;
        {
            const platform::temp_file temp = platform::create_temp_file(dir.path, use);
            platform::write_all_at(temp.file, "spooled bytes", 0, "temp");
            char block[32];
            EXPECT_EQ(
                std::string(block, platform::read_at(temp.file, 8, block, sizeof block, "temp")),
                "bytes");
            platform::temp_file moved = platform::create_temp_file(dir.path, use);
            moved = platform::create_temp_file(dir.path, use);
        }
        EXPECT_TRUE(platform::list_directory(dir.path).empty());
    }
}

TEST(PlatformTempFiles, AKeptFileTakesItsNameWithoutACopyNorANameBesideIt) {
    struct row {
        const char* label;
        bool existing;  ///< a file stands at the name before
    };
    const row rows[] = {
        {"a new name", false},
        {"over a file", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        scratch_dir dir;
        // The temporary file's own folder, as the store's is, apart from the destination's.
        const std::string own = dir.at("own");
        const std::string folder = dir.at("sub");
        platform::create_directories(own);
        platform::create_directories(folder);
        const std::string dest = platform_test::join(folder, "dest.bin");
        if (r.existing) write_whole(dest, "old content that is longer");
        {
            platform::temp_file temp = platform::create_temp_file(own, temp_use::may_keep);
            platform::write_all(temp.file, "made whole", "temp");
            ASSERT_TRUE(platform::keep_temp_file(temp, dest));
            // Still the same open file: what is written now lands under the name.
            platform::write_all(temp.file, ", then more", "temp");
        }
        EXPECT_EQ(read_whole(dest), "made whole, then more");
        EXPECT_EQ(names_in(folder), std::vector<std::string>{"dest.bin"});
        EXPECT_EQ(names_in(own), std::vector<std::string>{});
    }
}

TEST(PlatformTempFiles, KeepingOverAFileAReaderHoldsLeavesOldOrNewWhole) {
    scratch_dir dir;
    const std::string dest = dir.at("dest");
    write_whole(dest, "old content");
    const platform::unique_handle reader = platform::open_for_reading(dest);
    {
        platform::temp_file temp = platform::create_temp_file(dir.path, temp_use::may_keep);
        platform::write_all(temp.file, "new content", "temp");
        const auto failed = failure_of([&] { EXPECT_TRUE(platform::keep_temp_file(temp, dest)); });
#ifdef _WIN32
        if (failed.code) {
            EXPECT_EQ(failed.code, errc(std::errc::permission_denied)) << failed.what;
            EXPECT_NE(failed.what.find(dest), std::string::npos) << failed.what;
        }
#else
        EXPECT_FALSE(failed.code) << failed.what;
#endif
    }
    const std::string now = read_whole(dest);
    EXPECT_TRUE(now == "old content" || now == "new content") << now;
    char block[32];
    EXPECT_EQ(std::string(block, platform::read_some(reader, block, sizeof block, "reader")),
              "old content");
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"dest"});
}

#ifndef _WIN32
TEST(PlatformTempFiles, ALinkAtTheNameIsReplacedNotWrittenThrough) {
    scratch_dir dir;
    write_whole(dir.at("target"), "target content");
    std::filesystem::create_symlink(dir.at("target"), dir.at("dest"));
    platform::temp_file temp = platform::create_temp_file(dir.path, temp_use::may_keep);
    platform::write_all(temp.file, "kept", "temp");
    ASSERT_TRUE(platform::keep_temp_file(temp, dir.at("dest")));
    EXPECT_EQ(platform::status_of(dir.at("dest"))->kind, platform::entry_kind::file);
    EXPECT_EQ(read_whole(dir.at("dest")), "kept");
    EXPECT_EQ(read_whole(dir.at("target")), "target content");
}

TEST(PlatformTempFiles, AnotherFileSystemAsksForACopy) {
    scratch_dir dir;
    const std::string other = "/dev/shm";
    struct stat here {
    }, there{};
    // The test needs two file systems: on a single one the file could be kept without a copy. A
    // path that can't be examined skips the test as well.
    if (::stat(dir.path.c_str(), &here) != 0 || ::stat(other.c_str(), &there) != 0 ||
        here.st_dev == there.st_dev) {
        GTEST_SKIP() << "no second file system beside " << dir.path;
    }
    platform::temp_file temp = platform::create_temp_file(other, temp_use::may_keep);
    platform::write_all(temp.file, "x", "temp");
    // A file that can't be moved across is reported as false and not thrown, which leaves the
    // copying to the caller; no destination may appear either.
    EXPECT_FALSE(platform::keep_temp_file(temp, dir.at("dest")));
    EXPECT_FALSE(platform::status_of(dir.at("dest")));
}
#endif

TEST(PlatformTempFiles, FailuresNameTheDirectory) {
    scratch_dir dir;
    write_whole(dir.at("file"), "x");
    struct row {
        const char* label;
        std::string dir;
        std::error_code error;
    };
    const std::vector<row> rows = {
        {"a missing directory", dir.at("missing"), errc(std::errc::no_such_file_or_directory)},
        {"a file", dir.at("file"), errc(std::errc::not_a_directory)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        // Both uses must fail alike, with the same code and with the directory in the message.
        for (const temp_use use : {temp_use::scratch, temp_use::may_keep}) {
            const auto failed = failure_of([&] { platform::create_temp_file(r.dir, use); });
            EXPECT_EQ(failed.code, r.error) << failed.what;
            EXPECT_NE(failed.what.find(r.dir), std::string::npos) << failed.what;
        }
    }
}

TEST(PlatformTempFiles, NamesAreSixteenHexDigitsACountAndTmp) {
    const std::string first = platform::new_temp_name();
    const std::string second = platform::new_temp_name();
    EXPECT_NE(first, second);
    for (const std::string& name : {first, second}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(std::regex_match(name, std::regex("[0-9a-f]{16}-[0-9a-f]+\\.tmp")));
    }
}

}  // namespace
