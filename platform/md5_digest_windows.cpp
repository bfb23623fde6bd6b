// clang-format off
#include "platform/win32.h"
#include <bcrypt.h>
// clang-format on

#include <algorithm>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

#include "platform/md5_digest.h"

namespace platform {

namespace {

// The provider is opened once and shared: CNG allows one provider handle to
// serve hashes on any number of threads at once.
BCRYPT_ALG_HANDLE md5_provider() {
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE opened = nullptr;
        const NTSTATUS status =
            ::BCryptOpenAlgorithmProvider(&opened, BCRYPT_MD5_ALGORITHM, nullptr, 0);
        return BCRYPT_SUCCESS(status) ? opened : nullptr;
    }();
    if (provider == nullptr) throw std::runtime_error("CNG has no MD5 provider");
    return provider;
}

[[noreturn]] void fail(const char* what, NTSTATUS status) {
    char code[16];
    std::snprintf(code, sizeof code, "%08lx", static_cast<unsigned long>(status));
    throw std::runtime_error(std::string(what) + " (NTSTATUS 0x" + code + ")");
}

}  // namespace

struct md5_state {
    BCRYPT_HASH_HANDLE hash = nullptr;
};

void md5_state_free::operator()(md5_state* state) const noexcept {
    if (state->hash != nullptr) ::BCryptDestroyHash(state->hash);
    delete state;
}

void prepare_md5_digests() {
    (void)md5_provider();
}

md5_digest start_md5() {
    md5_digest digest(new md5_state);
    // Without a buffer of its own, CNG allocates the hash object itself.
    const NTSTATUS status =
        ::BCryptCreateHash(md5_provider(), &digest->hash, nullptr, 0, nullptr, 0, 0);
    if (!BCRYPT_SUCCESS(status)) fail("CNG could not start an MD5 digest", status);
    return digest;
}

void update_md5(const md5_digest& digest, const void* bytes, std::size_t size) {
    // BCryptHashData takes no const input and counts in a ULONG.
    auto* at = static_cast<PUCHAR>(const_cast<void*>(bytes));
    while (size > 0) {
        const auto piece =
            static_cast<ULONG>(std::min<std::size_t>(size, std::numeric_limits<ULONG>::max()));
        const NTSTATUS status = ::BCryptHashData(digest->hash, at, piece, 0);
        if (!BCRYPT_SUCCESS(status)) fail("CNG MD5 update failed", status);
        at += piece;
        size -= piece;
    }
}

std::array<unsigned char, md5_bytes> finish_md5(md5_digest& digest) {
    std::array<unsigned char, md5_bytes> result{};
    const NTSTATUS status =
        ::BCryptFinishHash(digest->hash, result.data(), static_cast<ULONG>(result.size()), 0);
    digest.reset();
    if (!BCRYPT_SUCCESS(status)) fail("CNG MD5 final failed", status);
    return result;
}

}  // namespace platform
