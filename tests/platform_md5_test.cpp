/*
 * Checks the platform's MD5 digests against known results, with the input fed whole, split in two
 * at each position, and from four threads at once. Both tests use one helper, which starts a
 * digest, feeds it the pieces in order, finishes it and spells the bytes as lower-case hex.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/md5_digest.h"

namespace {

std::string md5_hex(const std::vector<std::string_view>& pieces) {
    platform::md5_digest digest = platform::start_md5();
    for (const std::string_view piece : pieces) {
        platform::update_md5(digest, piece.data(), piece.size());
    }
    std::string hex;
    for (const unsigned char byte : platform::finish_md5(digest)) {
        // The high half goes first: 0xd4 gives "d" from index 13, then "4".
        hex += "0123456789abcdef"[byte >> 4];
        hex += "0123456789abcdef"[byte & 0x0f];
    }
    // Finishing must also empty the caller's handle, which is why it is compared after the loop.
    EXPECT_EQ(digest, nullptr);
    return hex;
}

TEST(PlatformMd5, Rfc1321VectorsWholeAndInPieces) {
    platform::prepare_md5_digests();
    const struct {
        std::string_view content, digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        EXPECT_EQ(md5_hex({c.content}), c.digest);
        // Split at every point, with an empty piece at either end of the split.
        for (std::size_t at = 0; at <= c.content.size(); ++at) {
            // For "abc" and at = 1 the pieces are "a", "" and "bc".
            EXPECT_EQ(md5_hex({c.content.substr(0, at), "", c.content.substr(at)}), c.digest);
        }
    }
}

TEST(PlatformMd5, DigestsOnManyThreadsAtOnce) {
    // A million "a" in blocks of 1000 on each thread, all sharing the library's set-up.
    const std::string block(1000, 'a');
    // Sized before the threads start, so the references they hold stay valid and each thread
    // writes its own element without a lock.
    std::vector<std::string> results(4);
    std::vector<std::thread> threads;
    for (std::string& result : results) {
        threads.emplace_back(
            [&block, &result] { result = md5_hex(std::vector<std::string_view>(1000, block)); });
    }
    for (std::thread& t : threads) t.join();
    for (const std::string& result : results) {
        EXPECT_EQ(result, "7707d6ae4e027c70eea2a935c2296f21");
    }
}

}  // namespace
