// libFuzzer target for the multi-lane MD5: the input is cut into up to eight
// messages of the lengths its first bytes say, and each digest, taken side
// by side with the others on the instruction set the first byte picks (where
// the processor has it), must equal the platform digest's of that message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/md5_digest.h"
#include "store/md5_lanes.h"

namespace {

/// Bytes at the start of the input that choose the instruction set and the lengths.
constexpr std::size_t header_bytes = 1 + store::md5_lane_count;

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < header_bytes) return 0;
    store::use_md5_lanes_isa(static_cast<store::md5_lanes_isa>(data[0] % 3));
    std::string_view rest(reinterpret_cast<const char*>(data + header_bytes), size - header_bytes);
    std::vector<std::string_view> messages;
    for (std::size_t l = 0; l < store::md5_lane_count; ++l) {
        // Lengths up to 4 blocks and a bit, more often near a block boundary.
        const std::size_t byte = data[1 + l];
        const std::size_t wanted =
            (byte & 0x80) != 0 ? (byte & 0x03) * 64 + 55 + (byte >> 2 & 0x0f) : byte * 2;
        const std::size_t take = std::min(wanted, rest.size());
        messages.push_back(rest.substr(0, take));
        rest.remove_prefix(take);
    }
    const std::vector<store::md5_value> digests = store::md5_of_each(messages);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        platform::md5_digest digest = platform::start_md5();
        platform::update_md5(digest, messages[i].data(), messages[i].size());
        const auto expected = platform::finish_md5(digest);
        require(std::equal(expected.begin(), expected.end(), digests[i].begin()));
    }
    return 0;
}
