/*
 * Opens relative paths under a root directory and checks that what is reached lies beneath it,
 * whether the path gets there by "..", by links or directly. A fixture builds a small tree with
 * one file beside the root as the forbidden target. One table runs through both the kernel's check
 * and the checked-paths way, which must agree row by row. Further tests cover the root itself and
 * the attempt from the caches alone, where "try again" tells the caller to ask the full way.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/beneath.h"
#include "platform/directory.h"
#include "platform/files.h"
#include "tests/platform_test_support.h"

namespace {

using platform::beneath_check;
using platform_test::errc;
using platform_test::scratch_dir;
using platform_test::write_whole;

// root/ holds a.txt, sub/b.txt and links; outside.txt lies beside root/.
struct store_fixture {
    // Must stay declared before root: members are initialised in this order, and root's
    // initialiser calls dir.at.
    scratch_dir dir;
    std::string root = dir.at("root");
    bool links = false;  ///< whether the system let the links be made

    store_fixture() {
        const char sep = platform_test::separator;
        platform::create_directories(root + sep + "sub");
        write_whole(root + sep + "a.txt", "inside");
        write_whole(root + sep + "sub" + sep + "b.txt", "deeper");
        write_whole(dir.at("outside.txt"), "outside");
        // Shared by the three link calls. After the first refusal the others are skipped, so links
        // ends up true only if all three were made.
        std::error_code ec;
        const auto link = [&](const std::string& target, const std::string& name) {
            if (!ec) {
                std::filesystem::create_symlink(platform::to_fs_path(target),
                                                platform::to_fs_path(root + sep + name), ec);
            }
        };
        link(dir.at("outside.txt"), "out-link");
        // An absolute target that still lies inside the root, so refusing each absolute link would
        // be too strict.
        link(root + sep + "a.txt", "absolute-in-link");
        // The target is relative to the link's own folder: from sub/, "../a.txt" is root/a.txt.
        link(".." + std::string(1, sep) + "a.txt", "sub" + std::string(1, sep) + "up-link");
        links = !ec;
    }
};

// A single read is enough, as the contents written by the fixture are far shorter than 64 bytes;
// the count returned sets the string's length.
std::string content_of(const platform::unique_handle& file) {
    char block[64];
    return std::string(block, platform::read_some(file, block, sizeof block, "opened"));
}

// What counts is where the path ends, not whether it strays on the way. "../root/a.txt" leaves the
// root, comes back and opens, while "sub/../../outside.txt" climbs one level too many and is
// refused.
TEST(PlatformBeneath, OpensWhatLiesBeneathTheRootAndNothingElse) {
    store_fixture store;
    struct row {
        const char* rel;
        std::string content;  ///< of the file opened, when it opens
        std::error_code error;
        bool needs_links = false;
    };
    // A path ending outside has an error of its own, distinct from a missing file, so a caller can
    // tell the two apart.
    const std::error_code outside = errc(std::errc::cross_device_link);
    const std::error_code missing = errc(std::errc::no_such_file_or_directory);
    std::vector<row> rows = {
        {"a.txt", "inside", {}},
        {"sub/b.txt", "deeper", {}},
        {"sub/../a.txt", "inside", {}},
        {"./sub/./b.txt", "deeper", {}},
        {"../outside.txt", "", outside},
        {"sub/../../outside.txt", "", outside},
        {"../root/a.txt", "inside", {}},
        {"missing.txt", "", missing},
        {"out-link", "", outside, true},
        {"absolute-in-link", "inside", {}, true},
        {"sub/up-link", "inside", {}, true},
    };
#ifdef _WIN32
    // Forms that never belong in a relative path of "/"-separated names.
    const std::error_code refused = errc(std::errc::invalid_argument);
    rows.push_back({"sub\\b.txt", "", refused});
    rows.push_back({"a.txt:stream", "", refused});
    rows.push_back({"C:/Windows/win.ini", "", refused});
    rows.push_back({"//server/share/x", "", refused});
#endif
    // Both ways get the same rows and the same expected codes, so neither may be stricter or
    // looser than the other.
    for (const beneath_check how : {beneath_check::kernel, beneath_check::checked_paths}) {
        for (const row& r : rows) {
            SCOPED_TRACE(std::string(r.rel) +
                         (how == beneath_check::kernel ? " (kernel)" : " (checked paths)"));
            if (r.needs_links && !store.links) continue;
            const platform::opened_beneath opened = platform::open_beneath(store.root, r.rel, how);
            EXPECT_EQ(opened.error, r.error) << opened.operation;
            // File and error exclude each other: a set error comes with an empty handle, and an
            // empty error with an open file.
            EXPECT_EQ(static_cast<bool>(opened.file), !r.error);
            if (opened.file) {
                EXPECT_EQ(content_of(opened.file), r.content);
            } else {
                // On failure the result names the step that failed, for use in a message.
                EXPECT_NE(std::string(opened.operation), "");
            }
        }
    }
}

// ".." is allowed to climb as far as the root: "sub/.." ends exactly on it and opens like ".".
TEST(PlatformBeneath, TheRootItselfOpensAsADirectory) {
    store_fixture store;
    for (const char* rel : {".", "sub/.."}) {
        SCOPED_TRACE(rel);
        const platform::opened_beneath opened = platform::open_beneath(store.root, rel);
        ASSERT_TRUE(opened.file) << opened.error.message();
        EXPECT_EQ(platform::info_of(opened.file, rel).kind, platform::entry_kind::directory);
    }
    // A missing root is reported in the result like a missing file, not thrown.
    const platform::opened_beneath gone = platform::open_beneath(store.dir.at("none"), "a.txt");
    EXPECT_EQ(gone.error, errc(std::errc::no_such_file_or_directory));
}

// The caches may have dropped an entry at any moment, so both outcomes are accepted for a path
// inside the root, but a file that does open must be the right one.
TEST(PlatformBeneath, TheCachesAloneOpenWhatTheyHoldOrSayTryAgain) {
    store_fixture store;
    const std::error_code again = errc(std::errc::resource_unavailable_try_again);
    // Opened once the full way, so that the whole path is in the caches.
    ASSERT_TRUE(platform::open_beneath(store.root, "sub/b.txt").file);
    const platform::opened_beneath cached =
        platform::open_beneath(store.root, "sub/b.txt", beneath_check::cached_only);
#ifdef _WIN32
    EXPECT_EQ(cached.error, again) << "Windows never answers from its caches alone";
    EXPECT_FALSE(cached.file);
#else
    // A kernel without RESOLVE_CACHED asks for the full way too.
    if (cached.error != again) {
        ASSERT_TRUE(cached.file) << cached.error.message();
        EXPECT_EQ(content_of(cached.file), "deeper");
    }
#endif
    // What leaves the root on its way is never answered from the caches.
    for (const char* rel : {"../outside.txt", "../root/a.txt"}) {
        SCOPED_TRACE(rel);
        const platform::opened_beneath opened =
            platform::open_beneath(store.root, rel, beneath_check::cached_only);
        // This holds even for "../root/a.txt", which the full way opens: here "try again" means
        // undecided, not refused.
        EXPECT_EQ(opened.error, again);
        EXPECT_FALSE(opened.file);
    }
    // The link out gets "try again" as well; only the full way gives the final cross_device_link.
    if (store.links) {
        EXPECT_EQ(platform::open_beneath(store.root, "out-link", beneath_check::cached_only).error,
                  again);
    }
}

#ifdef _WIN32
// Windows reserves these names in any letter case, in a subfolder and, on many versions, with an
// extension too. The exact error is left open; what matters is that no handle comes back.
TEST(PlatformBeneath, ADeviceNameNeverOpensADevice) {
    store_fixture store;
    for (const char* rel : {"nul", "NUL.txt", "sub/con", "COM1", "aux.log"}) {
        SCOPED_TRACE(rel);
        const platform::opened_beneath opened = platform::open_beneath(store.root, rel);
        EXPECT_FALSE(opened.file);
        EXPECT_TRUE(opened.error);
    }
}
#endif

}  // namespace
