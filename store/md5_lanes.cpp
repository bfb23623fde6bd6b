#include "store/md5_lanes.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <utility>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__)) && !defined(_WIN32)
// GCC for 64-bit Windows keeps its stack 16-byte aligned and spills AVX
// registers with aligned moves all the same, so AVX2 code crashes there: the
// Windows build runs the portable vectors.
#define FILEDROP_MD5_AVX2 1
#endif

namespace store {

namespace {

/// Eight 32-bit words, one per lane; the compiler maps it onto whatever
/// vectors the target has (two SSE2 registers on a baseline x86-64).
using lane_words = std::uint32_t __attribute__((vector_size(4 * md5_lane_count)));

// The sines table and the rotations of RFC 1321.
constexpr std::uint32_t step_constant[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
/// Each step's constant once per lane, so that it is added straight from memory.
struct lane_constants {
    alignas(32) std::uint32_t words[64][md5_lane_count];
};
const lane_constants step_constants = [] {
    lane_constants table{};
    for (std::size_t i = 0; i < 64; ++i) {
        for (std::size_t l = 0; l < md5_lane_count; ++l) table.words[i][l] = step_constant[i];
    }
    return table;
}();
constexpr int rotation[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
constexpr std::uint32_t initial_state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

/// The message word that step `i` adds.
constexpr std::size_t word_of_step(std::size_t i) {
    switch (i / 16) {
        case 0:
            return i;
        case 1:
            return (5 * i + 1) % 16;
        case 2:
            return (3 * i + 5) % 16;
        default:
            return (7 * i) % 16;
    }
}

// Step I of the 64, on every lane at once (or, with plain words, on one
// message). The four state words trade places after each step; the indices
// below follow them instead of moving them.
template <std::size_t I, typename Words>
[[gnu::always_inline]] inline void md5_step(Words (&s)[4], const Words (&m)[16],
                                            const lane_constants& constants) {
    constexpr std::size_t ia = (4 - I % 4) % 4, ib = (5 - I % 4) % 4, ic = (6 - I % 4) % 4,
                          id = (7 - I % 4) % 4;
    const Words& b = s[ib];
    const Words& c = s[ic];
    const Words& d = s[id];
    // What does not wait for b is added first, so that each step's chain
    // from b to the new word stays short.
    Words k;
    std::memcpy(&k, constants.words[I], sizeof k);
    const Words early = s[ia] + (m[word_of_step(I)] + k);
    Words sum;
    if constexpr (I < 16) {
        sum = early + (d ^ (b & (c ^ d)));
    } else if constexpr (I < 32) {
        sum = (early + (c & ~d)) + (b & d);
    } else if constexpr (I < 48) {
        sum = early + (b ^ (c ^ d));
    } else {
        sum = early + (c ^ (b | ~d));
    }
    constexpr int r = rotation[I / 16][I % 4];
    s[ia] = b + ((sum << r) | (sum >> (32 - r)));
}

template <typename Words, std::size_t... I>
[[gnu::always_inline]] inline void all_steps(Words (&t)[4], const Words (&m)[16],
                                             const lane_constants& constants,
                                             std::index_sequence<I...>) {
    (md5_step<I>(t, m, constants), ...);
}

/// One block of every lane (or of one message): `s` takes the block's words `m` in.
template <typename Words>
[[gnu::always_inline]] inline void compress(Words (&s)[4], const Words (&m)[16]) {
    Words t[4] = {s[0], s[1], s[2], s[3]};
    // The compiler is kept from seeing the table's values: knowing them, it
    // would make each constant anew in a register (three instructions a step)
    // instead of adding it from memory.
    const lane_constants* constants = &step_constants;
    asm("" : "+r"(constants));
    all_steps(t, m, *constants, std::make_index_sequence<64>{});
    for (std::size_t j = 0; j < 4; ++j) s[j] += t[j];
}

[[gnu::always_inline]] inline std::uint32_t load_le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

/// Word w of each lane's block in m[w]. Where words are stored little-endian,
/// each lane's half block is loaded whole and the eight of them transposed
/// with shuffles (which AVX2 does in 24 instructions).
[[gnu::always_inline]] inline void load_blocks(const unsigned char* const (&block)[md5_lane_count],
                                               lane_words (&m)[16]) {
    if constexpr (std::endian::native == std::endian::little) {
        for (std::size_t half = 0; half < 2; ++half) {
            lane_words r[8];
            for (std::size_t l = 0; l < 8; ++l) std::memcpy(&r[l], block[l] + 32 * half, 32);
            lane_words t[8];
            for (std::size_t p = 0; p < 4; ++p) {
                t[2 * p] =
                    __builtin_shufflevector(r[2 * p], r[2 * p + 1], 0, 8, 1, 9, 4, 12, 5, 13);
                t[2 * p + 1] =
                    __builtin_shufflevector(r[2 * p], r[2 * p + 1], 2, 10, 3, 11, 6, 14, 7, 15);
            }
            lane_words u[8];
            for (std::size_t q = 0; q < 8; q += 4) {
                u[q] = __builtin_shufflevector(t[q], t[q + 2], 0, 1, 8, 9, 4, 5, 12, 13);
                u[q + 1] = __builtin_shufflevector(t[q], t[q + 2], 2, 3, 10, 11, 6, 7, 14, 15);
                u[q + 2] = __builtin_shufflevector(t[q + 1], t[q + 3], 0, 1, 8, 9, 4, 5, 12, 13);
                u[q + 3] = __builtin_shufflevector(t[q + 1], t[q + 3], 2, 3, 10, 11, 6, 7, 14, 15);
            }
            lane_words* out = m + 8 * half;
            for (std::size_t w = 0; w < 4; ++w) {
                out[w] = __builtin_shufflevector(u[w], u[w + 4], 0, 1, 2, 3, 8, 9, 10, 11);
                out[w + 4] = __builtin_shufflevector(u[w], u[w + 4], 4, 5, 6, 7, 12, 13, 14, 15);
            }
        }
    } else {
        for (std::size_t w = 0; w < 16; ++w) {
            for (std::size_t l = 0; l < md5_lane_count; ++l) m[w][l] = load_le32(block[l] + 4 * w);
        }
    }
}

/// Fed to a lane whose own blocks are done; what it gives is dropped.
alignas(64) constexpr unsigned char idle_block[md5_block_bytes] = {};

/// The block each lane takes in round `j`, and which lanes take one.
struct round_blocks {
    const unsigned char* block[md5_lane_count];
    lane_words active;
};

[[gnu::always_inline]] inline void blocks_of_round(
    const std::array<md5_lane_input, md5_lane_count>& input, std::size_t j, round_blocks& r) {
    for (std::size_t l = 0; l < md5_lane_count; ++l) {
        const bool on = input[l].data != nullptr && j < input[l].blocks;
        r.block[l] = on ? input[l].data + j * md5_block_bytes : idle_block;
        r.active[l] = on ? ~0u : 0u;
    }
}

/// The rounds [`from`, `to`) of `input`;
/// `masked` when some lanes may have no block in them.
template <bool masked>
[[gnu::always_inline]] inline void run_rounds(
    lane_words (&s)[4], const std::array<md5_lane_input, md5_lane_count>& input, std::size_t from,
    std::size_t to) {
    lane_words m[16];
    for (std::size_t j = from; j < to; ++j) {
        round_blocks r{};
        blocks_of_round(input, j, r);
        load_blocks(r.block, m);
        if constexpr (masked) {
            const lane_words before[4] = {s[0], s[1], s[2], s[3]};
            compress(s, m);
            for (std::size_t w = 0; w < 4; ++w) {
                s[w] = (s[w] & r.active) | (before[w] & ~r.active);
            }
        } else {
            compress(s, m);
        }
    }
}

// A lane fed alone runs as one plain chain: the vectors would do eight
// lanes' work for it, at an eighth of their speed each.
void update_one_lane(md5_lanes& lanes, std::size_t lane, const md5_lane_input& input) {
    std::uint32_t s[4] = {lanes.a[lane], lanes.b[lane], lanes.c[lane], lanes.d[lane]};
    std::uint32_t m[16];
    for (std::size_t j = 0; j < input.blocks; ++j) {
        const unsigned char* block = input.data + j * md5_block_bytes;
        for (std::size_t w = 0; w < 16; ++w) m[w] = load_le32(block + 4 * w);
        compress(s, m);
    }
    lanes.a[lane] = s[0];
    lanes.b[lane] = s[1];
    lanes.c[lane] = s[2];
    lanes.d[lane] = s[3];
}

[[gnu::always_inline]] inline void update_with(
    md5_lanes& lanes, const std::array<md5_lane_input, md5_lane_count>& input) {
    std::size_t common = static_cast<std::size_t>(-1);
    std::size_t longest = 0;
    for (const md5_lane_input& in : input) {
        const std::size_t blocks = in.data != nullptr ? in.blocks : 0;
        common = std::min(common, blocks);
        longest = std::max(longest, blocks);
    }
    lane_words s[4];
    std::memcpy(&s[0], lanes.a, sizeof s[0]);
    std::memcpy(&s[1], lanes.b, sizeof s[1]);
    std::memcpy(&s[2], lanes.c, sizeof s[2]);
    std::memcpy(&s[3], lanes.d, sizeof s[3]);
    run_rounds<false>(s, input, 0, common);
    run_rounds<true>(s, input, common, longest);
    std::memcpy(lanes.a, &s[0], sizeof s[0]);
    std::memcpy(lanes.b, &s[1], sizeof s[1]);
    std::memcpy(lanes.c, &s[2], sizeof s[2]);
    std::memcpy(lanes.d, &s[3], sizeof s[3]);
}

// The same code twice: once for the baseline processor, once for AVX2 (every
// call inlined, so that all of it is compiled for AVX2).
[[gnu::flatten]] void update_portable(md5_lanes& lanes,
                                      const std::array<md5_lane_input, md5_lane_count>& input) {
    update_with(lanes, input);
}

#ifdef FILEDROP_MD5_AVX2
[[gnu::target("avx2"), gnu::flatten]] void update_avx2(
    md5_lanes& lanes, const std::array<md5_lane_input, md5_lane_count>& input) {
    update_with(lanes, input);
}

// With AVX-512VL the rotations take one instruction instead of three, and
// each round function one (vprold, vpternlogd), still on 256-bit vectors.
[[gnu::target("avx2,avx512f,avx512vl"), gnu::flatten]] void update_avx512vl(
    md5_lanes& lanes, const std::array<md5_lane_input, md5_lane_count>& input) {
    update_with(lanes, input);
}

#endif

md5_lanes_isa best_isa() noexcept {
#ifdef FILEDROP_MD5_AVX2
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512f")) {
        return md5_lanes_isa::avx512vl;
    }
    if (__builtin_cpu_supports("avx2")) return md5_lanes_isa::avx2;
#endif
    return md5_lanes_isa::portable;
}

std::atomic<md5_lanes_isa> chosen_isa{best_isa()};

}  // namespace

void reset_md5_lanes(md5_lanes& lanes) noexcept {
    for (std::size_t l = 0; l < md5_lane_count; ++l) reset_md5_lane(lanes, l);
}

void reset_md5_lane(md5_lanes& lanes, std::size_t lane) noexcept {
    lanes.a[lane] = initial_state[0];
    lanes.b[lane] = initial_state[1];
    lanes.c[lane] = initial_state[2];
    lanes.d[lane] = initial_state[3];
}

md5_lanes_isa md5_lanes_in_use() noexcept {
    return chosen_isa.load(std::memory_order_relaxed);
}

bool use_md5_lanes_isa(md5_lanes_isa isa) noexcept {
    if (isa > best_isa()) return false;
    chosen_isa.store(isa, std::memory_order_relaxed);
    return true;
}

void update_md5_lanes(md5_lanes& lanes,
                      const std::array<md5_lane_input, md5_lane_count>& input) noexcept {
    std::size_t fed = 0;
    std::size_t only = 0;
    for (std::size_t l = 0; l < md5_lane_count; ++l) {
        if (input[l].data == nullptr || input[l].blocks == 0) continue;
        ++fed;
        only = l;
    }
    if (fed == 0) return;
    if (fed == 1) {
        update_one_lane(lanes, only, input[only]);
        return;
    }
    switch (md5_lanes_in_use()) {
#ifdef FILEDROP_MD5_AVX2
        case md5_lanes_isa::avx512vl:
            update_avx512vl(lanes, input);
            return;
        case md5_lanes_isa::avx2:
            update_avx2(lanes, input);
            return;
#endif
        default:
            update_portable(lanes, input);
            return;
    }
}

std::size_t pad_md5_tail(std::uint64_t message_bytes, const unsigned char* tail,
                         std::size_t tail_size, unsigned char* out) noexcept {
    // The tail, one 0x80 byte, zeros, and the length in bits in the last 8 bytes.
    constexpr std::size_t length_bytes = 8;
    if (tail_size > 0 && tail != out) std::memmove(out, tail, tail_size);
    out[tail_size] = 0x80;
    std::memset(out + tail_size + 1, 0, 2 * md5_block_bytes - tail_size - 1);
    const std::size_t blocks = tail_size + 1 + length_bytes <= md5_block_bytes ? 1 : 2;
    const std::uint64_t bits = message_bytes * 8;
    unsigned char* length_at = out + blocks * md5_block_bytes - length_bytes;
    for (std::size_t i = 0; i < length_bytes; ++i) {
        length_at[i] = static_cast<unsigned char>(bits >> (8 * i));
    }
    return blocks;
}

md5_value md5_lane_digest(const md5_lanes& lanes, std::size_t lane) noexcept {
    const std::uint32_t words[4] = {lanes.a[lane], lanes.b[lane], lanes.c[lane], lanes.d[lane]};
    md5_value digest;
    for (std::size_t w = 0; w < 4; ++w) {
        for (std::size_t i = 0; i < 4; ++i) {
            digest[4 * w + i] = static_cast<unsigned char>(words[w] >> (8 * i));
        }
    }
    return digest;
}

std::vector<md5_value> md5_of_each(std::span<const std::string_view> messages) {
    std::vector<md5_value> digests(messages.size());
    md5_lanes lanes;
    unsigned char tails[md5_lane_count][2 * md5_block_bytes];
    for (std::size_t first = 0; first < messages.size(); first += md5_lane_count) {
        const std::size_t count = std::min(md5_lane_count, messages.size() - first);
        reset_md5_lanes(lanes);
        std::array<md5_lane_input, md5_lane_count> whole{};
        std::array<md5_lane_input, md5_lane_count> last{};
        for (std::size_t l = 0; l < count; ++l) {
            const std::string_view message = messages[first + l];
            const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
            const std::size_t blocks = message.size() / md5_block_bytes;
            whole[l] = {bytes, blocks};
            last[l] = {tails[l], pad_md5_tail(message.size(), bytes + blocks * md5_block_bytes,
                                              message.size() % md5_block_bytes, tails[l])};
        }
        update_md5_lanes(lanes, whole);
        update_md5_lanes(lanes, last);
        for (std::size_t l = 0; l < count; ++l) digests[first + l] = md5_lane_digest(lanes, l);
    }
    return digests;
}

}  // namespace store
