// The MD5 digest (RFC 1321) of bytes fed in pieces: OpenSSL's EVP on POSIX
// systems, the system's own CNG provider (bcrypt) on Windows.
//
// Starting, feeding and finishing throw std::runtime_error when the library
// refuses, which only a broken installation or a lack of memory makes it do.
// One digest is fed by one thread at a time; distinct digests are
// independent and may run at once on any threads.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>

namespace platform {

/// Bytes of an MD5 digest.
inline constexpr std::size_t md5_bytes = 16;

struct md5_state;
struct md5_state_free {
    void operator()(md5_state* state) const noexcept;
};
/// A digest being computed; empty after finish_md5.
using md5_digest = std::unique_ptr<md5_state, md5_state_free>;

/// Sets up the digest library on the calling thread (its configuration and error state), so
/// that this state is owned by the thread that calls it; the digests work without it too.
void prepare_md5_digests();

/// A new digest of no bytes yet.
md5_digest start_md5();

/// Feeds `size` bytes at `bytes` to `digest`.
void update_md5(const md5_digest& digest, const void* bytes, std::size_t size);

/// The digest of every byte fed; `digest` is done with and freed.
std::array<unsigned char, md5_bytes> finish_md5(md5_digest& digest);

/// A digest as 32 lower-case hex digits.
std::string md5_hex(const std::array<unsigned char, md5_bytes>& digest);

}  // namespace platform
