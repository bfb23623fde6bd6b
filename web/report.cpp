#include "web/report.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/values.h"
#include "http/router.h"
#include "platform/directory.h"
#include "platform/files.h"
#include "store/md5.h"
#include "store/paths.h"
#include "store/work_folder.h"
#include "web/pages.h"

namespace web {

namespace {

/// Digest threads per inventory request, at most: enough to keep the disk
/// and the cores busy without one request taking the whole machine.
constexpr unsigned max_digest_threads = 16;
/// How often the digests in progress ask whether the client is still there.
constexpr std::chrono::milliseconds client_check_interval{50};

struct listed_file {
    std::string name;
    std::string full_path;
};

struct directory_entries {
    std::vector<listed_file> files;
    std::vector<std::string> subdirectories;
};

// The entries of one directory in the file system's order; empty when it
// can't be listed, also when the listing fails partway.
directory_entries list_directory(const std::string& dir) {
    directory_entries result;
    std::vector<platform::directory_entry> listed;
    try {
        listed = platform::list_directory(dir);
    } catch (const std::exception&) {
        return result;
    }
    for (platform::directory_entry& entry : listed) {
        // The store's own folder holds files still being made or spooled, never a stored
        // one; no upload lands there. Every file elsewhere is listed.
        if (entry.kind == platform::entry_kind::directory && entry.name == store::work_folder_name)
            continue;
        std::string path = store::join_path(dir, entry.name);
        switch (entry.kind) {
            case platform::entry_kind::directory:
                result.subdirectories.push_back(std::move(path));
                break;
            case platform::entry_kind::directory_link:
                // Counts as a subdirectory, but is never entered.
                break;
            case platform::entry_kind::file:
            case platform::entry_kind::file_link:
            case platform::entry_kind::broken_link:
                // A broken link is a file whose size can't be taken: it fails the inventory.
                result.files.push_back({std::move(entry.name), std::move(path)});
                break;
            case platform::entry_kind::other:
                // Named pipes, sockets and devices hold no stored content;
                // reading them could block or never end.
                break;
        }
    }
    return result;
}

// Top-down, depth-first, with an explicit stack so that a deep tree can't
// exhaust a connection thread's stack.
std::vector<listed_file> walk(const std::string& root) {
    std::vector<listed_file> files;
    std::vector<std::string> pending{root};
    while (!pending.empty()) {
        std::string dir = std::move(pending.back());
        pending.pop_back();
        directory_entries entries = list_directory(dir);
        std::move(entries.files.begin(), entries.files.end(), std::back_inserter(files));
        std::move(entries.subdirectories.rbegin(), entries.subdirectories.rend(),
                  std::back_inserter(pending));
    }
    return files;
}

std::string inventory_line(const listed_file& file, std::atomic<bool>& cancel) {
    const std::uint64_t size =
        platform::info_of(platform::open_for_reading(file.full_path), file.full_path).size;
    const std::string md5_hash = store::compute_md5(file.full_path, &cancel, size);
    std::string line = file.name;
    line += " (";
    line += std::to_string(size);
    line += " bytes, MD5=";
    line += md5_hash;
    line += ") \u2192 ";
    line += file.full_path;
    return line;
}

}  // namespace

std::vector<std::string> inventory_lines(const std::string& root,
                                         const std::function<bool()>& client_gone) {
    const std::vector<listed_file> files = walk(root);
    std::vector<std::string> lines(files.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> cancel{false};
    std::exception_ptr failure;
    std::mutex failure_guard;

    const auto work = [&] {
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= files.size() || cancel.load()) return;
            try {
                lines[i] = inventory_line(files[i], cancel);
            } catch (...) {
                const std::lock_guard<std::mutex> guard(failure_guard);
                if (!failure && !cancel.load()) failure = std::current_exception();
                cancel.store(true);
                return;
            }
        }
    };
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t thread_count =
        std::min<std::size_t>({std::size_t{cores}, std::size_t{max_digest_threads}, files.size()});
    std::mutex done_guard;
    std::condition_variable done_changed;
    std::size_t done = 0;
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < thread_count; ++t) {
        pool.emplace_back([&] {
            work();
            const std::lock_guard<std::mutex> guard(done_guard);
            ++done;
            done_changed.notify_one();
        });
    }
    // This thread watches the client while the pool hashes.
    bool gone = false;
    {
        std::unique_lock<std::mutex> guard(done_guard);
        while (done < pool.size()) {
            if (done_changed.wait_for(guard, client_check_interval) == std::cv_status::timeout &&
                !gone && client_gone && client_gone()) {
                gone = true;
                cancel.store(true);
            }
        }
    }
    for (auto& t : pool) t.join();
    if (gone) throw std::runtime_error("inventory: the client has gone");
    if (failure) std::rethrow_exception(failure);
    return lines;
}

http::response report(const http::request& req) {
    return http::html_response(
        render_list_page("Folder Inventory", inventory_lines(app::TARGET_DIR, req.client_gone)));
}

}  // namespace web
