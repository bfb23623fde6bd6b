#include "store/md5.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace store {

namespace {

[[noreturn]] void throw_file_error(const std::string& file_path, int error) {
    throw std::filesystem::filesystem_error("compute_md5", std::filesystem::path(file_path),
                                            std::error_code(error, std::generic_category()));
}

struct fd_closer {
    int fd;
    explicit fd_closer(int owned) : fd(owned) {}
    fd_closer(const fd_closer&) = delete;
    fd_closer& operator=(const fd_closer&) = delete;
    ~fd_closer() { ::close(fd); }
};

struct md_ctx_free {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

}  // namespace

void prepare_md5() {
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
}

std::string compute_md5(const std::string& file_path, const std::atomic<bool>* cancel,
                        std::uint64_t max_bytes) {
    if (file_path.find('\0') != std::string::npos) throw_file_error(file_path, EINVAL);

    const std::unique_ptr<EVP_MD_CTX, md_ctx_free> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
        throw std::runtime_error("compute_md5: OpenSSL could not start an MD5 digest");
    }
    // On the heap: request threads run on a small stack.
    const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(md5_read_block_bytes);

    // O_NONBLOCK: a named pipe put in the store must never hang the reader.
    const int fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) throw_file_error(file_path, errno);
    const fd_closer closer(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw_file_error(file_path, errno);
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) ||
        S_ISBLK(st.st_mode)) {
        // Special files have no stored content to digest.
        throw_file_error(file_path, EINVAL);
    }
    // Only a hint to read ahead; a file system that ignores it changes nothing.
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    for (std::uint64_t left = max_bytes; left > 0;) {
        if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
            throw std::runtime_error("compute_md5: cancelled: '" + file_path + "'");
        }
        const ssize_t got =
            ::read(fd, buffer.get(),
                   static_cast<std::size_t>(std::min<std::uint64_t>(left, md5_read_block_bytes)));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw_file_error(file_path, errno);
        }
        if (got == 0) break;
        left -= static_cast<std::uint64_t>(got);
        if (EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<std::size_t>(got)) != 1) {
            throw std::runtime_error("compute_md5: OpenSSL MD5 update failed");
        }
    }

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &digest_length) != 1) {
        throw std::runtime_error("compute_md5: OpenSSL MD5 final failed");
    }
    static constexpr char hex_digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * digest_length);
    for (unsigned int i = 0; i < digest_length; ++i) {
        hex.push_back(hex_digits[digest[i] >> 4]);
        hex.push_back(hex_digits[digest[i] & 0x0f]);
    }
    return hex;
}

}  // namespace store
