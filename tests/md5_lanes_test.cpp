// The multi-lane MD5 against the platform's digest, on every instruction set
// this processor has: lengths around each block boundary, mixed across lanes,
// and lanes that start new messages while others are halfway through theirs.
#include "store/md5_lanes.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/md5_digest.h"

namespace {

store::md5_value reference_md5(std::string_view bytes) {
    platform::md5_digest digest = platform::start_md5();
    platform::update_md5(digest, bytes.data(), bytes.size());
    const auto value = platform::finish_md5(digest);
    store::md5_value out;
    std::copy(value.begin(), value.end(), out.begin());
    return out;
}

std::string random_bytes(std::mt19937& rng, std::size_t size) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    return bytes;
}

// Runs `body` once on each instruction set the processor has, and leaves the best in use.
template <typename Body>
void on_every_isa(Body body) {
    const store::md5_lanes_isa best = store::md5_lanes_in_use();
    for (const auto isa : {store::md5_lanes_isa::portable, store::md5_lanes_isa::avx2,
                           store::md5_lanes_isa::avx512vl}) {
        if (!store::use_md5_lanes_isa(isa)) continue;
        SCOPED_TRACE("isa " + std::to_string(static_cast<int>(isa)));
        body();
    }
    store::use_md5_lanes_isa(best);
}

void expect_same_as_reference(const std::vector<std::string>& messages) {
    const std::vector<std::string_view> views(messages.begin(), messages.end());
    const std::vector<store::md5_value> digests = store::md5_of_each(views);
    ASSERT_EQ(digests.size(), messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(digests[i], reference_md5(messages[i])) << "message of " << messages[i].size();
    }
}

TEST(Md5Lanes, EveryLengthUpToFiveBlocksInMixedLanes) {
    std::mt19937 rng(21);
    // 0..320 in order puts eight consecutive lengths side by side; shuffled,
    // lanes of one round differ by whole blocks as well.
    std::vector<std::string> messages;
    for (std::size_t size = 0; size <= 320; ++size) messages.push_back(random_bytes(rng, size));
    std::vector<std::string> shuffled = messages;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    on_every_isa([&] {
        expect_same_as_reference(messages);
        expect_same_as_reference(shuffled);
    });
}

TEST(Md5Lanes, AroundLargerBoundaries) {
    std::mt19937 rng(4);
    std::vector<std::string> messages;
    for (const std::size_t edge : {std::size_t{1024}, std::size_t{4096}, std::size_t{16384},
                                   std::size_t{65536}, std::size_t{1} << 20}) {
        for (const std::size_t near : {edge - 65, edge - 64, edge - 9, edge - 8, edge - 1, edge,
                                       edge + 1, edge + 55, edge + 56, edge + 64}) {
            messages.push_back(random_bytes(rng, near));
        }
    }
    // Bytes with the high bit set and all-zero messages catch sign and padding slips.
    messages.push_back(std::string(119, '\xff'));
    messages.push_back(std::string(120, '\0'));
    on_every_isa([&] { expect_same_as_reference(messages); });
}

TEST(Md5Lanes, TailPaddingTakesOneOrTwoBlocks) {
    struct tail_case {
        std::size_t tail;
        std::size_t blocks;
    };
    for (const tail_case c : {tail_case{0, 1}, {1, 1}, {55, 1}, {56, 2}, {57, 2}, {63, 2}}) {
        SCOPED_TRACE(c.tail);
        const std::string tail(c.tail, 'x');
        unsigned char out[2 * store::md5_block_bytes];
        EXPECT_EQ(
            store::pad_md5_tail(1000 + c.tail, reinterpret_cast<const unsigned char*>(tail.data()),
                                c.tail, out),
            c.blocks);
        EXPECT_EQ(out[c.tail], 0x80);
        // The length in bits, little-endian, ends the last block.
        const std::uint64_t bits = (1000 + c.tail) * 8;
        EXPECT_EQ(out[c.blocks * store::md5_block_bytes - 8], bits & 0xff);
        EXPECT_EQ(out[c.blocks * store::md5_block_bytes - 7], (bits >> 8) & 0xff);
        // Padded where the tail stands, as a reader of whole files does.
        unsigned char in_place[2 * store::md5_block_bytes];
        std::copy(tail.begin(), tail.end(), in_place);
        EXPECT_EQ(store::pad_md5_tail(1000 + c.tail, in_place, c.tail, in_place), c.blocks);
        EXPECT_TRUE(std::equal(in_place, in_place + c.blocks * store::md5_block_bytes, out));
    }
}

// Each lane streams its own messages one after another, fed a random number
// of blocks per call (none, at times), as the inventory feeds files of any size.
TEST(Md5Lanes, LanesRunIndependentStreams) {
    std::mt19937 rng(7);
    on_every_isa([&] {
        struct lane_stream {
            std::string message;
            std::size_t fed = 0;  // whole blocks fed so far
        };
        store::md5_lanes lanes;
        store::reset_md5_lanes(lanes);
        std::vector<lane_stream> streams(store::md5_lane_count);
        const auto next_message = [&] {
            const std::size_t size = std::uniform_int_distribution<std::size_t>(0, 2000)(rng);
            return lane_stream{random_bytes(rng, size), 0};
        };
        for (auto& s : streams) s = next_message();
        unsigned char tails[store::md5_lane_count][2 * store::md5_block_bytes];
        std::size_t finished = 0;
        while (finished < 200) {
            std::array<store::md5_lane_input, store::md5_lane_count> input{};
            std::vector<bool> ending(store::md5_lane_count, false);
            for (std::size_t l = 0; l < store::md5_lane_count; ++l) {
                lane_stream& s = streams[l];
                const std::size_t whole = s.message.size() / store::md5_block_bytes;
                const auto* bytes = reinterpret_cast<const unsigned char*>(s.message.data());
                if (s.fed == whole) {
                    input[l] = {tails[l],
                                store::pad_md5_tail(
                                    s.message.size(), bytes + whole * store::md5_block_bytes,
                                    s.message.size() % store::md5_block_bytes, tails[l])};
                    ending[l] = true;
                } else {
                    const std::size_t take = std::min(
                        whole - s.fed, std::uniform_int_distribution<std::size_t>(0, 5)(rng));
                    input[l] = {bytes + s.fed * store::md5_block_bytes, take};
                    s.fed += take;
                }
            }
            store::update_md5_lanes(lanes, input);
            for (std::size_t l = 0; l < store::md5_lane_count; ++l) {
                if (!ending[l]) continue;
                ASSERT_EQ(store::md5_lane_digest(lanes, l), reference_md5(streams[l].message))
                    << "lane " << l << ", message of " << streams[l].message.size();
                store::reset_md5_lane(lanes, l);
                streams[l] = next_message();
                ++finished;
            }
        }
    });
}

}  // namespace
