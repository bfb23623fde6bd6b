// Which read size should compute_md5 use? Times the same loop as
// store/md5.cpp (open, fadvise SEQUENTIAL, read into one buffer, EVP MD5)
// over one file in page cache, for each block size in turn, several rounds
// with the sizes interleaved, and prints the median per size and its ratio
// to 4 KiB. Not built by default:
//
//   g++ -std=c++20 -O2 bench/md5_block_size.cpp -lcrypto -o /tmp/md5_block_size
//   /tmp/md5_block_size /tmp/md5-bench.bin 1024 7   # path, size in MiB, rounds
//
// The file is written once (pseudo-random bytes) if it is missing or the
// wrong size, then read once to put it in page cache.
//
// Measured (Debian 12, g++ 12 -O2, OpenSSL 3.0.19, 15-core VM, 1 GiB file
// on ext4-backed /tmp, in page cache; 9 rounds, medians):
//      4 KiB  1906 ms  537 MiB/s  1.000x
//     64 KiB  1733 ms  591 MiB/s  0.909x
//    128 KiB  1732 ms  591 MiB/s  0.909x
//    256 KiB  1746 ms  586 MiB/s  0.916x
//   1024 KiB  1732 ms  591 MiB/s  0.909x
// A first run of 7 rounds gave 1.000 / 0.919 / 0.927 / 0.922 / 0.900. MD5
// is the bound (about 590 MiB/s on one core); 4 KiB adds one read(2) per
// 4 KiB, about 9%. store/md5.h takes 64 KiB: the gain is all there, and a
// larger buffer per concurrent request buys nothing.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

void ensure_file(const std::string& path, std::size_t bytes) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) == bytes) return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("open for writing");
    std::vector<unsigned char> chunk(1 << 20);
    unsigned long long state = 0x9e3779b97f4a7c15ULL;
    for (std::size_t written = 0; written < bytes; written += chunk.size()) {
        for (auto& b : chunk) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            b = static_cast<unsigned char>(state >> 56);
        }
        if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
            die("write");
    }
    ::close(fd);
}

/// Seconds for one digest of the whole file, and the digest's first byte (kept so nothing is
/// elided).
double time_md5(const std::string& path, std::size_t block, unsigned char& sink) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("open");
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    auto buffer = std::make_unique_for_overwrite<unsigned char[]>(block);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.get(), block);
        if (got < 0) die("read");
        if (got == 0) break;
        EVP_DigestUpdate(ctx, buffer.get(), static_cast<std::size_t>(got));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    ::close(fd);
    sink ^= digest[0];
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : "/tmp/md5-bench.bin";
    const std::size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 7;
    const std::size_t bytes = mib << 20;
    const std::vector<std::size_t> blocks = {4 << 10, 64 << 10, 128 << 10, 256 << 10, 1 << 20};

    ensure_file(path, bytes);
    unsigned char sink = 0;
    time_md5(path, 1 << 20, sink);  // warm the page cache

    std::vector<std::vector<double>> seconds(blocks.size());
    for (int round = 0; round < rounds; ++round) {
        // Rotate the starting size each round so no size always runs first.
        for (std::size_t k = 0; k < blocks.size(); ++k) {
            const std::size_t i = (k + static_cast<std::size_t>(round)) % blocks.size();
            seconds[i].push_back(time_md5(path, blocks[i], sink));
        }
    }
    std::printf("file %s, %zu MiB in page cache, %d rounds, median per block size\n", path.c_str(),
                mib, rounds);
    double base = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        auto& s = seconds[i];
        std::sort(s.begin(), s.end());
        const double median = s[s.size() / 2];
        if (i == 0) base = median;
        std::printf("%8zu KiB  %7.1f ms  %7.1f MiB/s  %.3fx of 4 KiB time\n", blocks[i] >> 10,
                    median * 1e3, static_cast<double>(mib) / median, median / base);
    }
    std::printf("(digest byte xor %02x)\n", sink);
    return 0;
}
