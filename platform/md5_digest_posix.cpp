/*
 * Computes MD5 digests through OpenSSL's EVP interface, with one EVP_MD_CTX held by each digest. A
 * digest passes from start_md5 through update_md5 calls to finish_md5, which frees it, so no
 * update may follow. An OpenSSL call here that returns anything but 1 ends in an exception.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

#include "platform/md5_digest.h"

namespace platform {

struct md5_state {
    EVP_MD_CTX* ctx = nullptr;
};

void md5_state_free::operator()(md5_state* state) const noexcept {
    EVP_MD_CTX_free(state->ctx);
    delete state;
}

void prepare_md5_digests() {
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
}

md5_digest start_md5() {
    md5_digest digest(new md5_state);
    digest->ctx = EVP_MD_CTX_new();
    // On a throw the unique_ptr's deleter still runs; EVP_MD_CTX_free accepts a null context.
    if (digest->ctx == nullptr || EVP_DigestInit_ex(digest->ctx, EVP_md5(), nullptr) != 1) {
        throw std::runtime_error("OpenSSL could not start an MD5 digest");
    }
    return digest;
}

void update_md5(const md5_digest& digest, const void* bytes, std::size_t size) {
    if (EVP_DigestUpdate(digest->ctx, bytes, size) != 1) {
        throw std::runtime_error("OpenSSL MD5 update failed");
    }
}

std::array<unsigned char, md5_bytes> finish_md5(md5_digest& digest) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool done = EVP_DigestFinal_ex(digest->ctx, out, &length) == 1 && length == md5_bytes;
    // Freed before the check, so a failed final leaves the digest empty too.
    digest.reset();
    if (!done) throw std::runtime_error("OpenSSL MD5 final failed");
    std::array<unsigned char, md5_bytes> result{};
    std::copy(out, out + md5_bytes, result.begin());
    return result;
}

}  // namespace platform
