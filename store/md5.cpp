#include "store/md5.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "platform/files.h"
#include "platform/md5_digest.h"

namespace store {

namespace {

// The path is carried as the platform layer's own errors carry theirs, so that
// describe_failure gives it back as given.
[[noreturn]] void throw_file_error(const std::string& file_path, std::error_code ec) {
    throw platform::path_error("compute_md5", file_path, ec);
}

[[noreturn]] void throw_file_error(const std::string& file_path, int error) {
    throw_file_error(file_path, std::error_code(error, std::generic_category()));
}

/// `file_path` opened for reading, a regular file.
platform::unique_handle open_regular_file(const std::string& file_path) {
    platform::unique_handle file;
    platform::file_info info;
    try {
        file = platform::open_for_reading(file_path);
        info = platform::info_of(file, file_path);
    } catch (const std::system_error& e) {
        throw_file_error(file_path, e.code());
    }
    // A directory can't be read; special files have no stored content to digest.
    if (info.kind == platform::entry_kind::directory) throw_file_error(file_path, EISDIR);
    if (info.kind != platform::entry_kind::file) throw_file_error(file_path, EINVAL);
    return file;
}

/// What `step` gives, a refusal of the digest library named as compute_md5's.
template <typename Step>
auto digest_step(Step step) {
    try {
        return step();
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string("compute_md5: ") + e.what());
    }
}

}  // namespace

void prepare_md5() {
    platform::prepare_md5_digests();
}

std::string compute_md5(const std::string& file_path, const std::atomic<bool>* cancel,
                        std::uint64_t max_bytes) {
    if (file_path.find('\0') != std::string::npos) throw_file_error(file_path, EINVAL);

    platform::md5_digest digest = digest_step(platform::start_md5);
    // On the heap: request threads run on a small stack.
    const auto buffer = std::make_unique_for_overwrite<char[]>(md5_read_block_bytes);
    // A named pipe put in the store never hangs the open (see open_for_reading).
    const platform::unique_handle file = open_regular_file(file_path);
    platform::expect_sequential_reads(file);

    for (std::uint64_t left = max_bytes; left > 0;) {
        if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
            throw std::runtime_error("compute_md5: cancelled: '" + file_path + "'");
        }
        std::size_t got = 0;
        try {
            got = platform::read_some(
                file, buffer.get(),
                static_cast<std::size_t>(std::min<std::uint64_t>(left, md5_read_block_bytes)),
                file_path);
        } catch (const std::system_error& e) {
            throw_file_error(file_path, e.code());
        }
        if (got == 0) break;
        left -= got;
        digest_step([&] { platform::update_md5(digest, buffer.get(), got); });
    }
    return platform::md5_hex(digest_step([&] { return platform::finish_md5(digest); }));
}

}  // namespace store
