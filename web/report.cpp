#include "web/report.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/values.h"
#include "http/router.h"
#include "store/md5.h"
#include "store/paths.h"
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

enum class entry_kind { directory, directory_link, file, special };

// What an entry is, following links; a broken link counts as a file (its
// size can't be taken, which fails the inventory).
entry_kind classify(const dirent& entry, const std::string& path) {
    switch (entry.d_type) {
        case DT_DIR:
            return entry_kind::directory;
        case DT_REG:
            return entry_kind::file;
        case DT_FIFO:
        case DT_SOCK:
        case DT_CHR:
        case DT_BLK:
            return entry_kind::special;
        default:
            break;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return entry_kind::file;
    const bool is_link = S_ISLNK(st.st_mode);
    if (is_link && ::stat(path.c_str(), &st) != 0) return entry_kind::file;
    if (S_ISDIR(st.st_mode)) return is_link ? entry_kind::directory_link : entry_kind::directory;
    if (S_ISREG(st.st_mode)) return entry_kind::file;
    return entry_kind::special;
}

// The entries of one directory in listing order; empty when it can't be
// listed, also when the listing fails partway.
directory_entries list_directory(const std::string& dir) {
    directory_entries result;
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr) return result;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(handle);
        if (entry == nullptr) {
            if (errno != 0) result = {};
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string path = store::join_path(dir, name);
        switch (classify(*entry, path)) {
            case entry_kind::directory:
                result.subdirectories.push_back(std::move(path));
                break;
            case entry_kind::directory_link:
                // Counts as a subdirectory, but is never entered.
                break;
            case entry_kind::file:
                result.files.push_back({std::string(name), std::move(path)});
                break;
            case entry_kind::special:
                // Named pipes, sockets and devices hold no stored content;
                // reading them could block or never end.
                break;
        }
    }
    ::closedir(handle);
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
    struct stat st {};
    if (::stat(file.full_path.c_str(), &st) != 0) {
        throw std::filesystem::filesystem_error("stat", file.full_path,
                                                std::error_code(errno, std::generic_category()));
    }
    const std::string md5_hash =
        store::compute_md5(file.full_path, &cancel, static_cast<std::uint64_t>(st.st_size));
    std::string line = file.name;
    line += " (";
    line += std::to_string(st.st_size);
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
