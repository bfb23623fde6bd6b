#include "web/upload.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_map>

#include "app/event_log.h"
#include "app/values.h"
#include "http/router.h"
#include "http/server.h"
#include "http/worker_pool.h"
#include "platform/directory.h"
#include "platform/files.h"
#include "platform/flush.h"
#include "platform/mutex.h"
#include "platform/path_rules.h"
#include "platform/temp_files.h"
#include "store/md5.h"
#include "store/paths.h"
#include "store/placement.h"
#include "store/replace.h"
#include "store/trailing_digest.h"
#include "store/work_folder.h"
#include "web/pages.h"

namespace web {

namespace {

// One lock per destination path in use; entries live while someone holds or
// waits for them.
struct destination_lock {
    std::mutex held;
    int users = 0;
};

std::mutex destinations_guard;
std::unordered_map<std::string, destination_lock> destinations;

struct hold_destination {
    explicit hold_destination(const std::string& path) : key(path) {
        {
            const std::lock_guard<std::mutex> guard(destinations_guard);
            entry = &destinations[key];
            ++entry->users;
        }
        entry->held.lock();
    }
    ~hold_destination() {
        entry->held.unlock();
        const std::lock_guard<std::mutex> guard(destinations_guard);
        if (--entry->users == 0) destinations.erase(key);
    }
    hold_destination(const hold_destination&) = delete;
    hold_destination& operator=(const hold_destination&) = delete;

    std::string key;
    destination_lock* entry = nullptr;
};

// Store steps running now, and whether new ones may start: a stop lets the
// running ones finish and starts no other.
std::mutex steps_guard;
std::condition_variable steps_changed;
int running_steps = 0;
bool steps_stopped = false;
// Set when the system ends the process before the running steps are done: they stop reading
// their files back.
std::atomic<bool> steps_cut{false};
// How long the steps cut short may take to log their lines: one block of a read-back each.
constexpr std::chrono::milliseconds cut_steps_grace{500};

bool stopping() {
    const std::lock_guard<std::mutex> guard(steps_guard);
    return steps_stopped;
}

// Held from a request's first store step until the lines of the files it
// stored are logged, so that a stop waits for them.
struct store_step {
    store_step() {
        const std::lock_guard<std::mutex> guard(steps_guard);
        // No ordinary failure: the request ends without a result line.
        if (steps_stopped) throw std::runtime_error("upload: the server is stopping");
        ++running_steps;
    }
    ~store_step() {
        const std::lock_guard<std::mutex> guard(steps_guard);
        --running_steps;
        steps_changed.notify_all();
    }
    store_step(const store_step&) = delete;
    store_step& operator=(const store_step&) = delete;
};

/// Files whose flush waits for the rest of their batch, at most: each keeps its file open,
/// and one flush of their folders serves them all.
constexpr std::size_t max_files_per_flush = 256;

// One file of the request: its outcome so far, and while it is stored but
// not yet on stable storage, the open file to flush.
struct pending_file {
    std::string dest_path;
    std::string folder;
    std::string filename;
    std::string md5;      ///< the digest of the stored copy, when stored
    std::string failure;  ///< why it failed, when it did
    std::shared_ptr<platform::temp_file> file;
    bool flushed_early = false;  ///< flushed and closed before its batch: its folder still waits
};

// Flushes and closes the file of `earlier` ahead of its batch: another file is to take its
// name, and where open files block that (Windows), no stored file stays open after its step.
void flush_early(pending_file& earlier) {
    try {
        platform::flush_file(earlier.file->file, earlier.dest_path);
    } catch (const std::exception& e) {
        earlier.failure = store::describe_failure(e);
    }
    earlier.file.reset();
    earlier.flushed_early = true;
}

// A new file for `dest_path` in the store's own folder, made again when it
// has gone (a store removed while the server runs).
platform::temp_file new_file_for(const std::string& dest_path) {
    const std::string work = store::work_folder_of(app::TARGET_DIR);
    try {
        return store::open_new_file(work, dest_path);
    } catch (const std::filesystem::filesystem_error& e) {
        if (e.code() != std::errc::no_such_file_or_directory) throw;
    }
    platform::create_directories(work);
    return store::open_new_file(work, dest_path);
}

// Makes the part the file at `dest_path`, replacing any earlier one in one
// step, and returns the digest of the stored copy and the stored file, still
// to be flushed. A part staged in a spool file of its own is given the name
// itself where the file system allows; anything else is written into a new
// file first. A name this system would misread is refused
// (check_single_name), never altered.
std::string store_part(const http::form_part& part, const std::string& stored_name,
                       const std::string& dest_path, std::shared_ptr<platform::temp_file>& kept) {
    store::check_single_name(stored_name, dest_path);
    const hold_destination hold(dest_path);
    store::check_replaceable(dest_path);
    if (part.spool && part.spool_alone && store::link_into_place(*part.spool, dest_path)) {
        kept = part.spool;
        // The spool file is the stored file: its digest has been read back as it was written.
        if (part.follower) {
            auto* digest = static_cast<store::trailing_digest*>(part.follower->state.get());
            return store::finish_trailing_digest(*digest, part.size, dest_path);
        }
    } else {
        auto file = std::make_shared<platform::temp_file>(new_file_for(dest_path));
        try {
            http::write_part_content(part, file->file, dest_path);
        } catch (const std::system_error& e) {
            throw platform::path_error("write", dest_path, e.code());
        }
        store::place_new_file(*file, dest_path);
        kept = std::move(file);
    }
    // The disk starts on the bytes while they are read back.
    platform::start_writeback(kept->file, 0, part.size);
    // Read back by its name, under the destination's lock, so the digest is
    // that of this request's file.
    try {
        return store::compute_md5(dest_path, &steps_cut);
    } catch (const std::runtime_error&) {
        if (!steps_cut.load()) throw;
        throw std::runtime_error(
            "Stored, but not read back for its MD5: the system is ending the process: '" +
            dest_path + "'");
    }
}

std::string result_line(std::string_view outcome, const std::string& filename,
                        const std::string& dest_path, const std::string& client_ip,
                        std::string_view middle, std::string_view detail) {
    std::string line;
    line.reserve(64 + filename.size() + dest_path.size() + detail.size());
    line += outcome;
    line += filename;
    line += " \u2192 ";
    line += dest_path;
    line += " (from ";
    line += client_ip;
    line += middle;
    line += detail;
    line += ')';
    return line;
}

/// Threads that flush one batch's files at once, at most: the disk merges the cache flushes
/// that they ask for together, so many small files cost about one flush per thread, not one
/// per file. Every request's batches share this many.
constexpr std::size_t max_flush_threads = 8;
/// Files a flushing thread is asked for, at least: fewer are flushed by the request's own.
constexpr std::size_t files_per_flush_thread = 16;

/// The threads that help a request flush its batch, shared by every request, started as
/// they are needed and kept for the life of the process.
http::worker_pool& flush_pool() {
    static http::worker_pool* const pool =
        http::start_worker_pool(1, max_flush_threads - 1, http::thread_stack_bytes,
                                "filedrop-flush")
            .release();
    return *pool;
}

/// One batch's flush, shared by the request's thread and the helpers it asked for.
struct batch_flush {
    std::vector<pending_file*> stored;
    std::atomic<std::size_t> next{0};
    platform::mutex guard;
    std::condition_variable helpers_done;
    std::size_t helping FILEDROP_GUARDED_BY(guard) = 0;  ///< helpers flushing now
    /// The request's thread is done: a helper that starts now returns.
    bool closed FILEDROP_GUARDED_BY(guard) = false;
};

void flush_some(batch_flush& run) {
    for (std::size_t i = run.next++; i < run.stored.size(); i = run.next++) {
        pending_file& done = *run.stored[i];
        try {
            platform::flush_file(done.file->file, done.dest_path);
        } catch (const std::exception& e) {
            // The stored file stays as it is; its line tells that it may not last.
            done.failure = store::describe_failure(e);
        }
    }
}

// Flushes every stored file of the batch, a failure becoming its line's.
// Helpers still queued when the request's thread has flushed the rest find
// the batch closed and leave it alone.
void flush_files(std::vector<pending_file>& batch) {
    const auto run = std::make_shared<batch_flush>();
    for (pending_file& done : batch) {
        if (done.file) run->stored.push_back(&done);
    }
    const std::size_t flushing =
        std::clamp<std::size_t>(run->stored.size() / files_per_flush_thread, 1, max_flush_threads);
    for (std::size_t t = 1; t < flushing; ++t) {
        bool queued = false;
        try {
            queued = http::submit(flush_pool(), [run] {
                {
                    const platform::lock_guard hold(run->guard);
                    if (run->closed) return;
                    ++run->helping;
                }
                flush_some(*run);
                const platform::lock_guard hold(run->guard);
                if (--run->helping == 0) run->helpers_done.notify_all();
            });
        } catch (const std::exception&) {
            // No room for one more helper: fewer flush.
        }
        if (!queued) break;
    }
    flush_some(*run);
    platform::unique_lock hold(run->guard);
    run->closed = true;
    while (run->helping != 0) run->helpers_done.wait(hold.native());
}

// Puts the batch's files and the folder entries naming them on stable
// storage (each file, then each folder once, the new extension folders in
// their parent too), then logs a line per file in order, a failed flush
// turning its SUCCESS into FAIL, then flushes the log: a SUCCESS line and
// the answer after it never tell of a file a crash could still take.
void finish_batch(std::vector<pending_file>& batch, std::vector<std::string>& new_folders,
                  const std::string& client_ip, std::vector<std::string>& report_lines) {
    flush_files(batch);
    std::vector<std::string> folders;
    for (pending_file& done : batch) {
        if (!done.file && !done.flushed_early) continue;
        done.file.reset();
        if (std::find(folders.begin(), folders.end(), done.folder) == folders.end())
            folders.push_back(done.folder);
    }
    if (!new_folders.empty()) folders.push_back(app::TARGET_DIR);
    for (const std::string& folder : folders) {
        std::string failure;
        try {
            platform::flush_directory(folder);
        } catch (const std::exception& e) {
            failure = store::describe_failure(e);
        }
        if (failure.empty()) continue;
        for (pending_file& done : batch) {
            const bool named_there =
                done.folder == folder ||
                (folder == app::TARGET_DIR && std::find(new_folders.begin(), new_folders.end(),
                                                        done.folder) != new_folders.end());
            if (named_there && done.failure.empty()) done.failure = failure;
        }
    }
    for (pending_file& done : batch) {
        const bool ok = done.failure.empty();
        std::string msg = ok ? result_line("SUCCESS: ", done.filename, done.dest_path, client_ip,
                                           ", MD5=", done.md5)
                             : result_line("FAIL: ", done.filename, done.dest_path, client_ip,
                                           ") (", done.failure);
        app::log_event(ok ? app::level::info : app::level::error, msg);
        report_lines.push_back(std::move(msg));
    }
    if (!batch.empty()) app::sync_event_log();
    batch.clear();
    new_folders.clear();
}

}  // namespace

std::shared_ptr<http::spool_follower> follow_for_digest(
    const std::shared_ptr<platform::temp_file>& spool) {
    try {
        std::shared_ptr<store::trailing_digest> digest = store::start_trailing_digest(spool);
        auto follower = std::make_shared<http::spool_follower>();
        store::trailing_digest* reading = digest.get();
        follower->written = [reading](std::uint64_t bytes) {
            store::digest_written(*reading, bytes);
        };
        follower->state = std::move(digest);
        return follower;
    } catch (const std::exception&) {
        // No thread to spare: the store step reads the file back after it.
        return nullptr;
    }
}

http::response upload(const http::request& req, std::vector<http::form_part>& parts) {
    const std::string client_ip = req.client_ip;
    bool any_files = false;
    for (const auto& part : parts) {
        if (part.name != "files") continue;
        any_files = true;
        if (!part.filename) {
            return http::text_response(
                422, http::with_origin("The \"files\" part is a plain field, not a file: it has "
                                       "no filename.\nSend a file with its @: curl -F "
                                       "files=@FILE {origin}/upload",
                                       req));
        }
    }
    if (!any_files) {
        return http::text_response(
            422,
            http::with_origin(
                "The form holds no part named \"files\".\nUse: " + std::string(upload_usage), req));
    }

    std::vector<std::string> report_lines;
    std::vector<pending_file> batch;
    std::vector<std::string> new_folders;
    std::optional<store_step> step;
    // The files stored so far are flushed and logged however the request ends.
    struct finish_on_exit {
        std::function<void()> finish;
        ~finish_on_exit() { finish(); }
    } finish_rest{[&] {
        try {
            finish_batch(batch, new_folders, client_ip, report_lines);
        } catch (...) {
        }
        step.reset();
    }};
    for (auto& part : parts) {
        if (part.name != "files" || part.filename->empty()) continue;
        const auto stored_name = store::stored_name_of(*part.filename);
        if (!stored_name) continue;
        if (!step) {
            step.emplace();
        } else if (stopping()) {
            throw std::runtime_error("upload: the server is stopping");
        }
        const std::string ext = store::extension_folder_name(*stored_name);
        const std::string subfolder = store::join_path(app::TARGET_DIR, ext);
        // A folder name this system would misread can't be made: the request ends with 500.
        store::check_single_name(ext, subfolder);
        if (platform::create_directories(subfolder) &&
            std::find(new_folders.begin(), new_folders.end(), subfolder) == new_folders.end()) {
            new_folders.push_back(subfolder);
        }
        pending_file done;
        done.dest_path = store::join_path(subfolder, *stored_name);
        done.folder = subfolder;
        done.filename = *part.filename;
        for (pending_file& earlier : batch) {
            if (earlier.file && earlier.dest_path == done.dest_path) flush_early(earlier);
        }
        try {
            done.md5 = store_part(part, *stored_name, done.dest_path, done.file);
        } catch (const std::exception& e) {
            done.failure = store::describe_failure(e);
            done.file.reset();
        }
        if (platform::open_files_block_replacing && done.file) flush_early(done);
        batch.push_back(std::move(done));
        // The staged content is not needed again; release it at once.
        http::release_content(part);
        if (batch.size() >= max_files_per_flush) {
            finish_batch(batch, new_folders, client_ip, report_lines);
            step.reset();
        }
    }
    finish_batch(batch, new_folders, client_ip, report_lines);
    step.reset();
    return http::html_response(render_list_page("Upload Report", report_lines));
}

void finish_store_steps(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(steps_guard);
    steps_stopped = true;
    const auto done = [] { return running_steps == 0; };
    if (limit == std::chrono::milliseconds::max()) {
        steps_changed.wait(guard, done);
        return;
    }
    if (steps_changed.wait_for(guard, limit, done)) return;
    // A step reading its file back stops before its next block and logs its line; one still
    // writing its content has stored nothing yet, and its temporary file goes with the process.
    steps_cut.store(true);
    steps_changed.wait_for(guard, cut_steps_grace, done);
}

}  // namespace web
