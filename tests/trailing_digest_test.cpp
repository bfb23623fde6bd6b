// The digest read back while a file is written: it trails the writer, gives
// the digest of what the file holds, reports a file shorter than its size,
// and stops its thread when dropped unfinished.
#include "store/trailing_digest.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "platform/files.h"
#include "platform/md5_digest.h"
#include "platform/temp_files.h"
#include "tests/platform_test_support.h"

namespace {

using platform_test::scratch_dir;

std::string md5_of(const std::string& content) {
    platform::md5_digest digest = platform::start_md5();
    platform::update_md5(digest, content.data(), content.size());
    return platform::md5_hex(platform::finish_md5(digest));
}

std::shared_ptr<platform::temp_file> new_file(const scratch_dir& dir) {
    return std::make_shared<platform::temp_file>(
        platform::create_temp_file(dir.path, platform::temp_use::scratch));
}

TEST(TrailingDigest, GivesTheDigestOfWhatTheFileHoldsWrittenInPieces) {
    struct row {
        const char* label;
        std::size_t size;
        std::size_t piece;
    };
    const row rows[] = {
        {"empty", 0, 1},
        {"less than a block", 1000, 100},
        {"blocks and a tail, in odd pieces", (5u << 20) + 12345, 777777},
        {"one piece", 3u << 20, 3u << 20},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        scratch_dir dir;
        const auto file = new_file(dir);
        std::string content(r.size, '\0');
        for (std::size_t i = 0; i < content.size(); ++i) {
            content[i] = static_cast<char>((i * 131) ^ (i >> 9));
        }
        store::trailing_digest_ptr digest = store::start_trailing_digest(file);
        for (std::size_t at = 0; at < content.size(); at += r.piece) {
            const std::string piece = content.substr(at, r.piece);
            platform::write_all_at(file->file, piece, at, "file");
            store::digest_written(*digest, at + piece.size());
        }
        EXPECT_EQ(store::finish_trailing_digest(*digest, content.size(), "dest"), md5_of(content));
    }
}

TEST(TrailingDigest, AFileShorterThanItsSizeFailsNamingIt) {
    scratch_dir dir;
    const auto file = new_file(dir);
    platform::write_all_at(file->file, "short", 0, "file");
    store::trailing_digest_ptr digest = store::start_trailing_digest(file);
    store::digest_written(*digest, 5);
    try {
        store::finish_trailing_digest(*digest, 10, "drop/txt/a.txt");
        ADD_FAILURE() << "no failure";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::io_error);
        EXPECT_NE(std::string(e.what()).find("drop/txt/a.txt"), std::string::npos) << e.what();
    }
}

TEST(TrailingDigest, DroppedUnfinishedItStops) {
    scratch_dir dir;
    const auto file = new_file(dir);
    platform::write_all_at(file->file, std::string(3u << 20, 'x'), 0, "file");
    store::trailing_digest_ptr digest = store::start_trailing_digest(file);
    store::digest_written(*digest, 3u << 20);
    digest.reset();  // joins its thread; a hang here fails the test by its timeout
    SUCCEED();
}

}  // namespace
