/*
 * Checks the MD5 of a file, the errors thrown when it can't be read, and how such errors are
 * worded. The fixture gives its tests a fresh temporary directory: they write files there, pass
 * the paths to compute_md5, and compare the hex digest or inspect the exception. Expected digests
 * are fixed vectors or, for sizes around the read block, OpenSSL's result for the same bytes in
 * memory. The wording test builds its exceptions by hand and needs no files.
 */
#include "store/md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "store/paths.h"

namespace {

using namespace std::string_literals;

// The high half of a byte comes first, so 0xd4 becomes "d4". EXPECT is used because gtest's ASSERT
// macros return without a value, which a function returning a string can't do.
std::string one_shot_md5(const std::string& content) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(content.data(), content.size(), digest, &length, EVP_md5(), nullptr), 1);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        static constexpr char digits[] = "0123456789abcdef";
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 0x0f];
    }
    return hex;
}

class Md5 : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the six X in place, so it needs a writable buffer, and the real name
        // is there only after the call.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "filedrop-md5-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // The overload taking an error code doesn't throw on a filesystem error, so a failed
        // cleanup can't fail the test.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string write_file(const std::string& name, const std::string& content) {
        const std::string path = dir_ + "/" + name;
        // The temporary stream is flushed and closed at the end of this statement, before the path
        // is handed out. Opening truncates, so a loop can reuse one name.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::string dir_;
};

TEST_F(Md5, Rfc1321TestSuite) {
    const struct {
        std::string content, digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + c.content + "\"");
        EXPECT_EQ(store::compute_md5(write_file("vector", c.content)), c.digest);
    }
}

TEST_F(Md5, FileLargerThanTheReadBlock) {
    // A million "a" (the well-known extra vector), and that length is several read blocks.
    static_assert(1'000'000 > 4 * store::md5_read_block_bytes);
    EXPECT_EQ(store::compute_md5(write_file("million", std::string(1'000'000, 'a'))),
              "7707d6ae4e027c70eea2a935c2296f21");
    // Around the block boundaries, against OpenSSL's one-shot digest of the same bytes.
    const std::size_t block = store::md5_read_block_bytes;
    for (const std::size_t size : {block - 1, block, block + 1, 2 * block, 3 * block + 17}) {
        SCOPED_TRACE(size);
        std::string content(size, '\0');
        // The values start 7, 138, 18 and repeat after 251 bytes, so neighbouring bytes differ and
        // a dropped or doubled byte changes the digest.
        for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + 7) % 251);
        EXPECT_EQ(store::compute_md5(write_file("sized", content)), one_shot_md5(content));
    }
}

TEST_F(Md5, MissingFileNamesCauseAndPath) {
    const std::string path = dir_ + "/txt/absent-\u00e9.txt";
    try {
        store::compute_md5(path);
        FAIL() << "no exception";
    } catch (const std::filesystem::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_EQ(store::describe_failure(e), "No such file or directory: '" + path + "'");
    }
}

TEST_F(Md5, DirectoryNamesIsADirectory) {
    // POSIX systems let a directory be opened for reading and fail at the read, so the error has
    // to be caught there too.
    std::filesystem::create_directory(dir_ + "/x.txt");
    const std::string path = dir_ + "/x.txt";
    try {
        store::compute_md5(path);
        FAIL() << "no exception";
    } catch (const std::filesystem::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::is_a_directory);
        EXPECT_EQ(store::describe_failure(e), "Is a directory: '" + path + "'");
    }
}

TEST_F(Md5, PathWithNulNeverOpensTheTruncatedPath) {
    const std::string existing = write_file("x", "abc");
    // The s suffix keeps the NUL and the ".txt" behind it. A C call would stop at the NUL and open
    // the existing file, whose digest would then be returned and lead to FAIL.
    const std::string path = existing + "\0.txt"s;
    try {
        store::compute_md5(path);
        FAIL() << "no exception";
    } catch (const std::filesystem::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::invalid_argument);
        EXPECT_EQ(e.path1().native(), path);
    }
}

TEST_F(Md5, CancelStopsWithRuntimeError) {
    const std::string path = write_file("big", std::string(3 * store::md5_read_block_bytes, 'z'));
    // Set before the call, so the result doesn't depend on thread timing.
    std::atomic<bool> cancel{true};
    EXPECT_THROW(store::compute_md5(path, &cancel), std::runtime_error);
    cancel = false;
    EXPECT_EQ(store::compute_md5(path, &cancel), store::compute_md5(path));
}

TEST(DescribeFailure, Format) {
    const std::error_code is_dir = std::make_error_code(std::errc::is_a_directory);
    EXPECT_EQ(store::describe_failure(
                  std::filesystem::filesystem_error("open", "drop/txt/x.txt", is_dir)),
              "Is a directory: 'drop/txt/x.txt'");
    EXPECT_EQ(store::describe_failure(std::filesystem::filesystem_error(
                  "rename", "a", "b", std::make_error_code(std::errc::no_such_file_or_directory))),
              "No such file or directory: 'a' -> 'b'");
    EXPECT_EQ(store::describe_failure(std::filesystem::filesystem_error("open", is_dir)),
              "Is a directory");
    // A system_error has no path member, so the text given to its constructor is quoted in the
    // path's place.
    EXPECT_EQ(store::describe_failure(
                  std::system_error(EACCES, std::generic_category(), "drop/txt/x.txt")),
              "Permission denied: 'drop/txt/x.txt'");
    EXPECT_EQ(store::describe_failure(std::system_error(EACCES, std::generic_category())),
              "Permission denied");
    EXPECT_EQ(store::describe_failure(std::runtime_error("disk on fire")), "disk on fire");
}

}  // namespace
