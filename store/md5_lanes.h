// MD5 (RFC 1321) over several messages at once: one chain of 64 dependent
// steps per message, run side by side in the lanes of a vector, so that one
// core digests up to `md5_lane_count` messages in about the time of one.
// AVX2 where the processor has it (chosen at run time, with the AVX-512VL
// rotations where it has those too), otherwise the same code on whatever
// vectors the compiler gives the baseline processor. MD5
// serves here as a checksum of stored content, nothing that needs to resist
// an attacker. A single stream keeps to the platform's digest
// (platform/md5_digest.h).
//
// Each lane is fed its own message in whole 64-byte blocks, the last of them
// made by pad_md5_tail; lanes are independent, so one lane may start a new
// message while the others are in the middle of theirs. Nothing here throws;
// only md5_of_each allocates. One md5_lanes value is used by one thread at a
// time; distinct values are independent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace store {

/// Messages digested side by side: the 32-bit words of one AVX2 register.
inline constexpr std::size_t md5_lane_count = 8;
/// Bytes of one MD5 block.
inline constexpr std::size_t md5_block_bytes = 64;

/// Bytes of a digest.
inline constexpr std::size_t md5_digest_bytes = 16;
using md5_value = std::array<unsigned char, md5_digest_bytes>;

/// The chaining values of every lane, word by word (copied in and out of the vectors, so
/// they need no alignment of their own).
struct md5_lanes {
    std::uint32_t a[md5_lane_count];
    std::uint32_t b[md5_lane_count];
    std::uint32_t c[md5_lane_count];
    std::uint32_t d[md5_lane_count];
};

/// What one lane is fed in one call: `blocks` whole blocks at `data` (none: left as it is).
struct md5_lane_input {
    const unsigned char* data = nullptr;
    std::size_t blocks = 0;
};

/// Every lane set to the digest of no bytes yet.
void reset_md5_lanes(md5_lanes& lanes) noexcept;

/// Lane `lane` set to the digest of no bytes yet; the others are left as they are.
void reset_md5_lane(md5_lanes& lanes, std::size_t lane) noexcept;

/// Feeds each lane its blocks, as many rounds as the longest input has blocks; a lane with
/// fewer is left as it is once its own are done. A lane fed alone runs as one plain chain of
/// scalar words, as fast as a single stream goes.
void update_md5_lanes(md5_lanes& lanes,
                      const std::array<md5_lane_input, md5_lane_count>& input) noexcept;

/// The last blocks of a message of `message_bytes` bytes that ends in the `tail_size` bytes
/// at `tail` (fewer than one block: what is left after its whole blocks), padded and with
/// the length, written to the 2 blocks at `out` (which may be `tail` itself); gives how many
/// blocks they take (1 or 2).
std::size_t pad_md5_tail(std::uint64_t message_bytes, const unsigned char* tail,
                         std::size_t tail_size, unsigned char* out) noexcept;

/// The digest lane `lane` holds (after its padded tail has been fed).
md5_value md5_lane_digest(const md5_lanes& lanes, std::size_t lane) noexcept;

/// The digest of each message, up to md5_lane_count at a time.
std::vector<md5_value> md5_of_each(std::span<const std::string_view> messages);

/// The instructions update_md5_lanes runs on, in rising order.
enum class md5_lanes_isa {
    portable,  ///< the baseline processor's vectors (or none)
    avx2,
    avx512vl,  ///< AVX2 with the rotations and ternary logic of AVX-512VL
};

/// What update_md5_lanes runs on: the best the processor has, unless tests chose otherwise.
md5_lanes_isa md5_lanes_in_use() noexcept;

/// Makes update_md5_lanes run on `isa` (tests, benchmarks); false, with nothing changed, when
/// the processor lacks it.
bool use_md5_lanes_isa(md5_lanes_isa isa) noexcept;

}  // namespace store
