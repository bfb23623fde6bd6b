#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/descriptor.h"
#include "platform/files.h"
#include "platform/temp_files.h"
#include "tests/platform_test_support.h"

#ifdef _WIN32
#include <io.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using platform::create_mode;
using platform::entry_kind;
using platform_test::errc;
using platform_test::failure_of;
using platform_test::read_whole;
using platform_test::scratch_dir;
using platform_test::write_whole;

// A link made with the system's own call; false where the system refuses
// (Windows without the privilege to make links).
bool make_link(const std::string& target, const std::string& link, bool to_directory) {
    // Taken by the call instead of an exception, so that a refusal becomes a plain false and the
    // caller can leave its link rows out.
    std::error_code ec;
    // POSIX makes the same kind of link either way; Windows needs to be told which kind it is.
    if (to_directory) {
        std::filesystem::create_directory_symlink(platform::to_fs_path(target),
                                                  platform::to_fs_path(link), ec);
    } else {
        std::filesystem::create_symlink(platform::to_fs_path(target), platform::to_fs_path(link),
                                        ec);
    }
    return !ec;
}

TEST(PlatformFiles, CreateModesTreatAFileThereAsTheySay) {
    struct row {
        const char* label;
        create_mode mode;
        // nullopt means no file is made beforehand, which differs from an existing empty one.
        std::optional<std::string> existing;
        std::string expected;  ///< content after writing "new"
        std::error_code error;
    };
    const std::vector<row> rows = {
        {"replace, nothing there", create_mode::replace, std::nullopt, "new", {}},
        {"replace truncates", create_mode::replace, "old content", "new", {}},
        {"exclusive, nothing there", create_mode::exclusive, std::nullopt, "new", {}},
        {"exclusive refuses a file", create_mode::exclusive, "old", "old",
         errc(std::errc::file_exists)},
        {"append, nothing there", create_mode::append, std::nullopt, "new", {}},
        {"append keeps the file", create_mode::append, "old ", "old new", {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        // A new directory for each row, as f.txt left by one row would change what the next one
        // finds.
        scratch_dir dir;
        const std::string path = dir.at("f.txt");
        if (r.existing) write_whole(path, *r.existing);
        // The handle closes at the end of the lambda, before the content is read. In the exclusive
        // row with a file there, opening throws first, so nothing is written and "old" remains.
        const auto failed = failure_of([&] {
            const platform::unique_handle file = platform::create_for_writing(path, r.mode);
            platform::write_all(file, "new", path);
        });
        EXPECT_EQ(failed.code, r.error);
        if (r.error) {
            EXPECT_NE(failed.what.find(path), std::string::npos) << failed.what;
        }
        EXPECT_EQ(read_whole(path), r.expected);
    }
}

// Each write goes to the end the file has at that moment, not to where the handle last stopped.
// With private positions, "two\n" would land on offset 0 over "one\n", and "three\n" on offset 4
// over "two\n".
TEST(PlatformFiles, AppendGoesToTheEndAfterAnotherWriter) {
    scratch_dir dir;
    const std::string path = dir.at("log");
    const platform::unique_handle first = platform::create_for_writing(path, create_mode::append);
    const platform::unique_handle second = platform::create_for_writing(path, create_mode::append);
    platform::write_all(first, "one\n", path);
    // The count returned is the bytes taken; a caller of write_some has to compare it with the
    // length, while write_all returns none.
    EXPECT_EQ(platform::write_some(second, "two\n", path), 4u);
    platform::write_all(first, "three\n", path);
    EXPECT_EQ(read_whole(path), "one\ntwo\nthree\n");
}

TEST(PlatformFiles, OpeningFailuresNameThePathAndTheCause) {
    scratch_dir dir;
    const std::string sub = dir.at("sub");
    // The returned handle is dropped at once, which closes the file and leaves it empty.
    platform::create_for_writing(dir.at("plain"), create_mode::replace);
    std::filesystem::create_directory(platform::to_fs_path(sub));
    struct row {
        const char* label;
        std::string path;
        bool for_writing;
        std::error_code error;
    };
    // No row depends on the platform, so each system's own error for these cases has to be mapped
    // to the same portable code.
    const std::vector<row> rows = {
        {"read, nothing there", dir.at("missing"), false,
         errc(std::errc::no_such_file_or_directory)},
        {"read below a missing folder", dir.at("none") + platform_test::separator + "x", false,
         errc(std::errc::no_such_file_or_directory)},
        {"write, a directory there", sub, true, errc(std::errc::is_a_directory)},
        {"write below a missing folder", dir.at("none") + platform_test::separator + "x", true,
         errc(std::errc::no_such_file_or_directory)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        const auto failed = failure_of([&] {
            if (r.for_writing) {
                platform::create_for_writing(r.path, create_mode::replace);
            } else {
                platform::open_for_reading(r.path);
            }
        });
        EXPECT_EQ(failed.code, r.error) << failed.what;
        EXPECT_NE(failed.what.find(r.path), std::string::npos) << failed.what;
    }
}

TEST(PlatformFiles, Utf8NamesReachTheFileSystemUnchanged) {
    scratch_dir dir;
    // Latin-1, a character no ANSI code page holds, one beyond U+FFFF.
    const std::string name =
        "gr\xc3\xbc\xc3\x9f"
        "e-\xe2\x86\x92-\xf0\x9d\x84\x9e.txt";
    write_whole(dir.at(name), "content");
    EXPECT_EQ(read_whole(dir.at(name)), "content");
    // Builds the path through the standard library's own UTF-8 conversion, so a mistake made alike
    // in writing and reading back would still be found.
    const std::filesystem::path expected =
        platform::to_fs_path(dir.path) / std::u8string(name.begin(), name.end());
    EXPECT_TRUE(std::filesystem::exists(expected));
    // The way back must give the same bytes, with no other normal form or replaced character.
    EXPECT_EQ(platform::from_fs_path(expected), dir.at(name));
#ifdef _WIN32
    // Bytes that are no UTF-8 never reach the system as some other name.
    EXPECT_EQ(failure_of([&] { platform::open_for_reading(dir.at("bad-\xff.txt")); }).code,
              errc(std::errc::invalid_argument));
#endif
}

TEST(PlatformFiles, RenameOverReplacesTheDestinationInOneStep) {
    scratch_dir dir;
    write_whole(dir.at("new"), "new content");
    write_whole(dir.at("dest"), "old content");
    platform::rename_over(dir.at("new"), dir.at("dest"));
    EXPECT_EQ(read_whole(dir.at("dest")), "new content");
    // A rename moves the file, so the old name must be gone; a copy would leave it standing.
    EXPECT_FALSE(platform::status_of(dir.at("new")));

    // With the source missing, the message has to name the source, not the destination that
    // exists.
    const auto failed = failure_of([&] { platform::rename_over(dir.at("gone"), dir.at("dest")); });
    EXPECT_EQ(failed.code, errc(std::errc::no_such_file_or_directory));
    EXPECT_NE(failed.what.find(dir.at("gone")), std::string::npos) << failed.what;
}

// Accepts either outcome of the rename as long as the destination is whole: the new content after
// success, the old after a refusal.
TEST(PlatformFiles, RenameOverAFileAReaderHoldsLeavesOldOrNewWhole) {
    scratch_dir dir;
    write_whole(dir.at("new"), "new content");
    write_whole(dir.at("dest"), "old content");
    // Opened before the rename, so the handle belongs to the old file. On POSIX that file lives on
    // without its name until the handle closes.
    const platform::unique_handle reader = platform::open_for_reading(dir.at("dest"));
    const auto failed = failure_of([&] { platform::rename_over(dir.at("new"), dir.at("dest")); });
    char block[64];
    const std::size_t n = platform::read_some(reader, block, sizeof block, "reader");
    // The reader keeps the file it opened, whatever happens to the name.
    EXPECT_EQ(std::string(block, n), "old content");
#ifdef _WIN32
    // Windows may refuse to replace a file that is open.
    if (failed.code) {
        // A refusal must be this code and must leave the destination untouched.
        EXPECT_EQ(failed.code, errc(std::errc::permission_denied)) << failed.what;
        EXPECT_EQ(read_whole(dir.at("dest")), "old content");
        return;
    }
#endif
    EXPECT_FALSE(failed.code) << failed.what;
    EXPECT_EQ(read_whole(dir.at("dest")), "new content");
}

TEST(PlatformFiles, StatusOfTellsWhatStandsThereWithoutFollowingALink) {
    scratch_dir dir;
    write_whole(dir.at("file"), "x");
    std::filesystem::create_directory(platform::to_fs_path(dir.at("dir")));
    struct row {
        const char* label;
        std::string path;
        std::optional<entry_kind> kind;
        bool writable;
    };
    // Writable is expected only for a plain file that may be written; directories and links report
    // false. A path below a file counts as nothing there, not as an error.
    std::vector<row> rows = {
        {"nothing", dir.at("missing"), std::nullopt, false},
        {"below a file", dir.at("file") + platform_test::separator + "x", std::nullopt, false},
        {"a file", dir.at("file"), entry_kind::file, true},
        {"a directory", dir.at("dir"), entry_kind::directory, false},
    };
    // The calls stop at the first refusal, so the link rows are added only when all three links
    // exist.
    if (make_link(dir.at("dir"), dir.at("dir-link"), true) &&
        make_link(dir.at("file"), dir.at("file-link"), false) &&
        make_link(dir.at("missing"), dir.at("dangling"), false)) {
        rows.push_back(
            {"a link to a directory", dir.at("dir-link"), entry_kind::directory_link, false});
        rows.push_back({"a link to a file", dir.at("file-link"), entry_kind::file_link, false});
#ifndef _WIN32
        // Windows marks a link as one to a file or a folder when it is made.
        rows.push_back({"a link to nothing", dir.at("dangling"), entry_kind::broken_link, false});
#endif
    }
#ifndef _WIN32
    ASSERT_EQ(::mkfifo(dir.at("fifo").c_str(), 0644), 0);
    // A pipe is none of the named kinds, and asking for its status must not open it, as that could
    // wait for a writer.
    rows.push_back({"a named pipe", dir.at("fifo"), entry_kind::other, false});
#endif
    // A read-only mark stops no privileged POSIX process, so that case is left to others.
    bool read_only_holds = true;
#ifndef _WIN32
    read_only_holds = ::geteuid() != 0;
#endif
    if (read_only_holds) {
        write_whole(dir.at("read-only"), "x");
        // This replaces the whole set of permissions, so the owner's write bit goes too.
        std::filesystem::permissions(platform::to_fs_path(dir.at("read-only")),
                                     std::filesystem::perms::owner_read);
        rows.push_back({"a read-only file", dir.at("read-only"), entry_kind::file, false});
    }
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        const std::optional<platform::path_status> status = platform::status_of(r.path);
        // Ends the test on a mismatch, because the lines below read both optionals.
        ASSERT_EQ(status.has_value(), r.kind.has_value());
        if (!status) continue;
        EXPECT_EQ(status->kind, *r.kind);
        EXPECT_EQ(status->writable, r.writable);
    }
}

TEST(PlatformFiles, InfoOfGivesKindSizeAndModificationTime) {
    scratch_dir dir;
    const std::string path = dir.at("f");
    write_whole(path, std::string(100'000, 'x'));
    // Whole seconds: every file system keeps them.
    using namespace std::chrono;
    // 2021-03-04 05:06:07 UTC is 1614834367 seconds after the Unix epoch, so modified_ns has to be
    // 1614834367000000000.
    const sys_seconds stamp = sys_days{year{2021} / 3 / 4} + hours{5} + minutes{6} + seconds{7};
    // The file clock may count from another epoch than the system clock, so the stamp has to be
    // converted before it is set.
    std::filesystem::last_write_time(platform::to_fs_path(path),
                                     std::chrono::file_clock::from_sys(stamp));
    // The temporary handle lives until the whole statement ends, so it is still open while its
    // information is read.
    const platform::file_info info = platform::info_of(platform::open_for_reading(path), path);
    EXPECT_EQ(info.kind, entry_kind::file);
    EXPECT_EQ(info.size, 100'000u);
    EXPECT_EQ(info.modified_ns, duration_cast<nanoseconds>(stamp.time_since_epoch()).count());

    write_whole(dir.at("empty"), "");
    // An empty file is no special case: the size is 0, and no error is raised.
    EXPECT_EQ(platform::info_of(platform::open_for_reading(dir.at("empty")), "empty").size, 0u);
}

TEST(PlatformFiles, ReadsAndWritesAtOffsetsAndCopiesARange) {
    scratch_dir dir;
    const std::string in_path = dir.at("in");
    {
        const platform::unique_handle in =
            platform::create_for_writing(in_path, create_mode::replace);
        // The later part goes first, so the offsets must be obeyed: "world" fills bytes 6 to 10
        // and "hello " then closes the gap from 0 to 5, giving 11 bytes.
        platform::write_all_at(in, "world", 6, in_path);
        platform::write_all_at(in, "hello ", 0, in_path);
    }
    const platform::unique_handle in = platform::open_for_reading(in_path);
    char block[16];
    // Asks for 16 bytes where 5 remain, so a short count near the end is normal and not a failure.
    EXPECT_EQ(std::string(block, platform::read_at(in, 6, block, sizeof block, in_path)), "world");
    // Offset 11 is the exact end. There, and far beyond it, the answer is 0 bytes, which callers
    // can take as end of file.
    EXPECT_EQ(platform::read_at(in, 11, block, sizeof block, in_path), 0u);
    EXPECT_EQ(platform::read_at(in, 1000, block, sizeof block, in_path), 0u);

    // Past the copy's block size, so that a copy in steps is checked as well.
    std::string big;
    // Counting numbers hardly repeat over long stretches, so a block copied twice, skipped or
    // misplaced would show in the comparison.
    for (int i = 0; big.size() < 3'000'000; ++i) big += std::to_string(i) + ",";
    write_whole(dir.at("big"), big);
    const platform::unique_handle source = platform::open_for_reading(dir.at("big"));
    const std::string out_path = dir.at("out");
    {
        const platform::unique_handle out =
            platform::create_for_writing(out_path, create_mode::replace);
        platform::write_all(out, "head:", out_path);
        // Starts at byte 7 and stops 10 before the end, so neither edge of the range meets an edge
        // of the source. The bytes follow "head:", as the copy writes at the output's current
        // position.
        platform::copy_range(source, 7, big.size() - 17, out, out_path);
        platform::copy_range(in, 0, 5, out, out_path);
        // From offset 8 only 3 of the 10 bytes exist. A source that ends early is an error here,
        // unlike in read_at, so a caller cannot take a partial range for a whole one.
        EXPECT_EQ(failure_of([&] { platform::copy_range(in, 8, 10, out, out_path); }).code,
                  errc(std::errc::io_error));
    }
    const std::string copied = read_whole(out_path);
    // At least, not exactly: the failed copy may have written some bytes before it noticed the
    // end. Only the 5 + (size - 17) + 5 bytes of the good writes are compared.
    ASSERT_GE(copied.size(), 5 + big.size() - 17 + 5);
    EXPECT_EQ(copied.substr(0, 5 + big.size() - 17 + 5),
              "head:" + big.substr(7, big.size() - 17) + "hello");
}

TEST(PlatformFiles, SetFileSizeCutsAndGrowsAnOpenFile) {
    scratch_dir dir;
    const std::string path = dir.at("f");
    // Gives one handle that both reads and writes. The path f is never created; it serves only as
    // the label in errors.
    platform::temp_file temp = platform::create_temp_file(dir.path, platform::temp_use::scratch);
    platform::write_all_at(temp.file, "hello world", 0, path);
    platform::set_file_size(temp.file, 5, path);
    EXPECT_EQ(platform::info_of(temp.file, path).size, 5u);
    char block[16];
    EXPECT_EQ(std::string(block, platform::read_at(temp.file, 0, block, sizeof block, path)),
              "hello");
    // Growing from 5 to 8 must add three zero bytes. If " wo" came back from the earlier text, the
    // cut had not really dropped it.
    platform::set_file_size(temp.file, 8, path);
    EXPECT_EQ(std::string(block, platform::read_at(temp.file, 0, block, sizeof block, path)),
              std::string("hello\0\0\0", 8));
}

TEST(PlatformFiles, AReleasedDescriptorReadsTheFile) {
    scratch_dir dir;
    write_whole(dir.at("f"), "by descriptor");
    const platform::unique_descriptor fd =
        platform::release_to_descriptor(platform::open_for_reading(dir.at("f")));
    char block[32];
#ifdef _WIN32
    const int n = ::_read(fd.get(), block, sizeof block);
#else
    const auto n = ::read(fd.get(), block, sizeof block);
#endif
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(block, static_cast<std::size_t>(n)), "by descriptor");
}

}  // namespace
