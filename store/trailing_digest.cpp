#include "store/trailing_digest.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/files.h"
#include "platform/flush.h"
#include "platform/md5_digest.h"

namespace store {

namespace {

/// Bytes read back at once: large enough for few calls, small enough to stay in the page
/// cache behind the writer.
constexpr std::uint64_t trail_block_bytes = 1 << 20;

}  // namespace

struct trailing_digest {
    std::shared_ptr<platform::temp_file> file;
    std::mutex guard;
    std::condition_variable changed;
    std::uint64_t written = 0;  ///< bytes the writer has put in the file
    std::uint64_t target = 0;   ///< with `finishing`: the size to hash in all
    bool finishing = false;
    bool stopping = false;
    std::uint64_t hashed = 0;  ///< bytes read back and hashed
    std::exception_ptr failure;
    platform::md5_digest digest;
    std::thread reader;
};

namespace {

// The reading thread: a block at a time once the writer is a block ahead,
// the rest once the size is known.
void trail(trailing_digest& d) {
    const auto buffer = std::make_unique_for_overwrite<char[]>(trail_block_bytes);
    try {
        for (;;) {
            std::uint64_t from = 0;
            std::uint64_t until = 0;
            {
                std::unique_lock<std::mutex> hold(d.guard);
                d.changed.wait(hold, [&] {
                    return d.stopping || (d.finishing && d.hashed >= d.target) ||
                           d.written >= d.hashed + trail_block_bytes ||
                           (d.finishing && d.hashed < d.target);
                });
                if (d.stopping || (d.finishing && d.hashed >= d.target)) return;
                from = d.hashed;
                until = d.finishing ? d.target : d.written;
            }
            for (std::uint64_t done = from; done < until;) {
                const auto len =
                    static_cast<std::size_t>(std::min(until - done, trail_block_bytes));
                const std::size_t got =
                    platform::read_at(d.file->file, done, buffer.get(), len, "");
                if (got == 0) throw std::system_error(EIO, std::generic_category(), "");
                platform::update_md5(d.digest, buffer.get(), got);
                platform::start_writeback(d.file->file, done, got);
                done += got;
                const std::lock_guard<std::mutex> hold(d.guard);
                d.hashed = done;
            }
        }
    } catch (...) {
        const std::lock_guard<std::mutex> hold(d.guard);
        d.failure = std::current_exception();
        d.stopping = true;
    }
}

}  // namespace

void trailing_digest_stop::operator()(trailing_digest* digest) const noexcept {
    if (digest == nullptr) return;
    {
        const std::lock_guard<std::mutex> hold(digest->guard);
        digest->stopping = true;
    }
    digest->changed.notify_all();
    if (digest->reader.joinable()) digest->reader.join();
    delete digest;
}

trailing_digest_ptr start_trailing_digest(std::shared_ptr<platform::temp_file> file) {
    trailing_digest_ptr made(new trailing_digest);
    made->file = std::move(file);
    made->digest = platform::start_md5();
    made->reader = std::thread(trail, std::ref(*made));
    return made;
}

void digest_written(trailing_digest& digest, std::uint64_t bytes) noexcept {
    bool wake = false;
    {
        const std::lock_guard<std::mutex> hold(digest.guard);
        wake = bytes >= digest.hashed + trail_block_bytes && digest.written < bytes;
        digest.written = bytes;
    }
    if (wake) digest.changed.notify_all();
}

std::string finish_trailing_digest(trailing_digest& digest, std::uint64_t size,
                                   const std::string& context) {
    {
        const std::lock_guard<std::mutex> hold(digest.guard);
        digest.finishing = true;
        digest.target = size;
        digest.written = std::max(digest.written, size);
    }
    digest.changed.notify_all();
    if (digest.reader.joinable()) digest.reader.join();
    if (digest.failure) {
        try {
            std::rethrow_exception(digest.failure);
        } catch (const std::system_error& e) {
            throw std::system_error(e.code(), context);
        }
    }
    return platform::md5_hex(platform::finish_md5(digest.digest));
}

}  // namespace store
