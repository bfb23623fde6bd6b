#include "web/report.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "app/values.h"
#include "http/router.h"
#include "http/server.h"
#include "http/worker_pool.h"
#include "platform/descriptor.h"
#include "platform/directory.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/processors.h"
#include "platform/temp_files.h"
#include "store/md5_lanes.h"
#include "store/paths.h"
#include "store/work_folder.h"
#include "web/pages.h"

namespace web {

namespace {

/// Files one inventory lists ahead of the line it writes next: bounds the paths it holds
/// however large the store is, and lets the walk run that far ahead of the digests.
constexpr std::size_t window_files = 4096;
/// Files in flight across every inventory at once: each takes a window of it, and waits
/// while the rest is taken, so that many inventories at once can't add up without bound.
constexpr std::size_t budget_files = 4 * window_files;
/// Bytes read at a time into each lane: whole blocks, so that a lane feeds all it read.
constexpr std::size_t lane_read_bytes = 64 * 1024;
static_assert(lane_read_bytes % store::md5_block_bytes == 0);
/// A page up to this size is kept in memory; a larger one goes to a temporary file as it
/// is made, instead of being held whole.
constexpr std::size_t page_in_memory_bytes = 256 * 1024;
/// Once the page is in its file, it is written this much at a time.
constexpr std::size_t page_write_bytes = 64 * 1024;
/// How often the page writer asks whether the client is still there.
constexpr std::chrono::milliseconds client_check_interval{50};

// ---- the walk --------------------------------------------------------------

/// Whether an entry of `dir` is passed over: only the store's own folder in `root`, which
/// holds files still being made or spooled, never a stored one (no upload lands there).
/// Every file elsewhere is listed, whatever its name.
bool passed_over(const platform::directory_entry& entry, const std::string& dir,
                 const std::string& root) {
    return entry.kind == platform::entry_kind::directory && entry.name == store::work_folder_name &&
           dir == root;
}

struct listed_file {
    std::string name;
    std::string full_path;
};

/// Entries of one directory held at once: a directory with more is read to its end first,
/// without holding it, and then read afresh as the walk goes, so that its size never counts.
constexpr std::size_t listing_held_entries = 4096;

// Top-down, depth-first, with an explicit stack so that a deep tree can't
// exhaust a connection thread's stack; files come out one at a time.
struct tree_walk {
    std::string root;                  ///< the directory walked
    std::vector<std::string> pending;  ///< directories still to list, the next one last
    std::vector<platform::directory_entry> listing;  ///< the directory being read, when small
    std::size_t next = 0;                            ///< the next entry of `listing`
    /// The directory being read, when large: its entries as the walk takes them.
    platform::directory_stream stream{nullptr, nullptr};
    std::string dir;                          ///< its path
    std::vector<std::string> subdirectories;  ///< of `dir`, in listing order
};

// Starts on `dir`. A directory that can't be listed, also one whose listing
// fails partway, contributes nothing: a small one is held whole, a large one
// is first read to its end, and only then afresh as the walk goes.
void start_directory(tree_walk& walk, std::string dir) {
    walk.dir = std::move(dir);
    walk.listing.clear();
    walk.next = 0;
    walk.stream.reset();
    try {
        platform::directory_stream reader = platform::open_directory(walk.dir);
        while (walk.listing.size() < listing_held_entries) {
            std::optional<platform::directory_entry> entry = platform::next_entry(*reader);
            if (!entry) return;
            walk.listing.push_back(std::move(*entry));
        }
        while (platform::skip_entry(*reader)) {
        }
        walk.listing.clear();
        walk.stream = platform::open_directory(walk.dir);
    } catch (const std::exception&) {
        walk.listing.clear();
        walk.stream.reset();
    }
}

// The next entry of the directory being read. A large one that fails
// partway the second time through, after lines of it may have been written,
// fails the inventory.
std::optional<platform::directory_entry> next_entry_of(tree_walk& walk) {
    if (walk.next < walk.listing.size()) return std::move(walk.listing[walk.next++]);
    if (!walk.stream) return std::nullopt;
    std::optional<platform::directory_entry> entry = platform::next_entry(*walk.stream);
    if (!entry) walk.stream.reset();
    return entry;
}

/// The next file of the walk, or nullopt once every directory has been read.
std::optional<listed_file> next_file(tree_walk& walk) {
    for (;;) {
        while (std::optional<platform::directory_entry> entry = next_entry_of(walk)) {
            if (passed_over(*entry, walk.dir, walk.root)) continue;
            std::string path = store::join_path(walk.dir, entry->name);
            switch (entry->kind) {
                case platform::entry_kind::directory:
                    walk.subdirectories.push_back(std::move(path));
                    break;
                case platform::entry_kind::directory_link:
                    // Counts as a subdirectory, but is never entered.
                    break;
                case platform::entry_kind::file:
                case platform::entry_kind::file_link:
                case platform::entry_kind::broken_link:
                    // A broken link is a file that can't be opened: it fails the inventory.
                    return listed_file{std::move(entry->name), std::move(path)};
                case platform::entry_kind::other:
                    // Named pipes, sockets and devices hold no stored content;
                    // reading them could block or never end.
                    break;
            }
        }
        std::move(walk.subdirectories.rbegin(), walk.subdirectories.rend(),
                  std::back_inserter(walk.pending));
        walk.subdirectories.clear();
        if (walk.pending.empty()) return std::nullopt;
        std::string dir = std::move(walk.pending.back());
        walk.pending.pop_back();
        start_directory(walk, std::move(dir));
    }
}

// ---- one inventory's shared state -----------------------------------------

struct file_slot {
    listed_file file;
    std::uint64_t size = 0;
    store::md5_value digest{};
    bool hashed = false;
};

/// A listed file a job has taken.
struct claimed_file {
    std::uint64_t number = 0;
    std::string path;
};

/// What the page writer and the digest jobs of one inventory share. The
/// files are numbered in walk order; file n lives in slots[n % window_files]
/// from when it is listed until its line is written.
struct inventory_run {
    std::mutex guard;
    std::condition_variable listed_more;  ///< for the jobs: files listed, the walk ended, a stop
    std::condition_variable hashed_more;  ///< for the writer: the next line's file, a failure
    std::condition_variable jobs_ended;   ///< for the writer: the last running job returned
    std::vector<file_slot> slots = std::vector<file_slot>(window_files);
    std::uint64_t listed = 0;   ///< files listed so far
    std::uint64_t claimed = 0;  ///< files a job has taken
    std::uint64_t written = 0;  ///< lines written (their slots are free again)
    bool walk_ended = false;
    bool stopping = false;  ///< the writer has given up: jobs return at once
    /// What a job failed with, as text: the writer throws it anew on its own thread, so no
    /// exception object is shared between threads.
    std::optional<std::string> failure;
    std::size_t jobs_running = 0;
    std::size_t idle_jobs = 0;              ///< jobs waiting for a file to be listed
    std::size_t large_files = 0;            ///< large files being hashed, by every job
    std::vector<claimed_file> handed_back;  ///< large files a job left for another
};

// ---- the digest jobs -------------------------------------------------------

/// One file being hashed in one lane.
struct lane_file {
    bool busy = false;
    std::uint64_t number = 0;  ///< in walk order
    std::string path;
    platform::unique_handle file;
    std::uint64_t size = 0;  ///< as the open file gave it; hashed up to this
    std::uint64_t read = 0;  ///< bytes read so far
    unsigned char* buffer = nullptr;
    std::size_t fed = 0;     ///< blocks of `buffer` fed
    std::size_t blocks = 0;  ///< blocks of `buffer` ready to feed
    bool last = false;       ///< `buffer` ends in the padded tail
};

/// A file at least this large keeps its lane for a while, so large files are spread over
/// the jobs: a job that finds it holds more than its share of them hands the one it just
/// opened back for another job, and one that holds any takes no more files while other jobs
/// wait for work.
constexpr std::uint64_t large_file_bytes = 1024 * 1024;

/// The share of the large files being hashed that one job may hold; called with the lock.
std::size_t large_share(const inventory_run& run, std::size_t extra) {
    const std::size_t jobs = std::max<std::size_t>(1, run.jobs_running);
    return (run.large_files + extra + jobs - 1) / jobs;
}

/// Whether there is a file for a job to take (or more may come); called with the lock.
bool files_left(const inventory_run& run) {
    return !run.walk_ended || run.claimed < run.listed || !run.handed_back.empty();
}

// Files for up to `most` free lanes of a job that holds `large` large files:
// a large file another job handed back, if the job is below its share, and
// then at most the job's share of those listed. With `wait` (the job has no
// busy lane) waits until there is one, the walk ends or the run stops. False
// once no file is left (the walk has ended and every file is taken) or the
// run stops.
bool claim_files(inventory_run& run, std::size_t most, bool wait, std::size_t large,
                 std::vector<claimed_file>& claimed) {
    claimed.clear();
    std::unique_lock<std::mutex> hold(run.guard);
    if (wait) {
        ++run.idle_jobs;
        run.listed_more.wait(hold, [&] {
            return run.stopping || run.walk_ended || run.claimed < run.listed ||
                   !run.handed_back.empty();
        });
        --run.idle_jobs;
    }
    if (run.stopping) return false;
    const bool others_wait = large > 0 && run.idle_jobs > 0;
    if (!run.handed_back.empty() && !others_wait && large < large_share(run, 1)) {
        claimed.push_back(std::move(run.handed_back.back()));
        run.handed_back.pop_back();
        return true;
    }
    if (others_wait) return files_left(run);
    const std::uint64_t jobs = std::max<std::size_t>(1, run.jobs_running);
    const std::uint64_t available = run.listed - run.claimed;
    const std::uint64_t take =
        std::min<std::uint64_t>({most, available, (available + jobs - 1) / jobs});
    for (std::uint64_t i = 0; i < take; ++i) {
        const std::uint64_t number = run.claimed++;
        claimed.push_back({number, run.slots[number % window_files].file.full_path});
    }
    return files_left(run);
}

// Counts the large file a job holding `large` others has just opened, or,
// when that is more than its share (or other jobs wait for work) and another
// job runs, hands it back for one of them: false then.
bool keep_large_file(inventory_run& run, std::size_t large, const lane_file& lane) {
    const std::lock_guard<std::mutex> hold(run.guard);
    const bool over = large + 1 > large_share(run, 1) || (large > 0 && run.idle_jobs > 0);
    if (over && run.jobs_running > 1) {
        run.handed_back.push_back({lane.number, lane.path});
        run.listed_more.notify_all();
        return false;
    }
    ++run.large_files;
    return true;
}

void fail_run(inventory_run& run, std::string failure) {
    const std::lock_guard<std::mutex> hold(run.guard);
    if (!run.failure) run.failure = std::move(failure);
    run.stopping = true;
    run.listed_more.notify_all();
    run.hashed_more.notify_all();
}

// Opens the lane's file once: its size and kind come from the open file.
void open_lane_file(lane_file& lane) {
    lane.file = platform::open_for_reading(lane.path);
    const platform::file_info info = platform::info_of(lane.file, lane.path);
    // A directory can't be read; special files have no stored content to digest.
    if (info.kind != platform::entry_kind::file) {
        throw platform::path_error(
            "inventory", lane.path,
            std::error_code(info.kind == platform::entry_kind::directory ? EISDIR : EINVAL,
                            std::generic_category()));
    }
    lane.size = info.size;
    lane.read = 0;
    if (lane.size > lane_read_bytes) platform::expect_sequential_reads(lane.file);
}

// Reads the lane's next piece of at most lane_read_bytes; the piece that
// ends the file (at its listed size, or sooner if it shrank) is padded.
void read_lane_piece(lane_file& lane) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(lane_read_bytes, lane.size - lane.read));
    std::size_t got = 0;
    while (got < want) {
        const std::size_t n = platform::read_some(
            lane.file, reinterpret_cast<char*>(lane.buffer) + got, want - got, lane.path);
        if (n == 0) break;
        got += n;
    }
    lane.read += got;
    lane.fed = 0;
    lane.last = got < want || lane.read == lane.size;
    const std::size_t whole = got / store::md5_block_bytes;
    lane.blocks = whole;
    if (lane.last) {
        unsigned char* tail = lane.buffer + whole * store::md5_block_bytes;
        lane.blocks += store::pad_md5_tail(lane.read, tail, got % store::md5_block_bytes, tail);
    }
}

struct hashed_file {
    std::uint64_t number = 0;
    std::uint64_t size = 0;
    store::md5_value digest{};
};

void publish_digests(inventory_run& run, const std::vector<hashed_file>& hashed) {
    const std::lock_guard<std::mutex> hold(run.guard);
    bool next_line = false;
    for (const hashed_file& file : hashed) {
        file_slot& slot = run.slots[file.number % window_files];
        slot.size = file.size;
        slot.digest = file.digest;
        slot.hashed = true;
        next_line = next_line || file.number == run.written;
        if (file.size >= large_file_bytes) --run.large_files;
    }
    if (next_line) run.hashed_more.notify_one();
}

// One job: eight lanes, each taking the next listed file whenever its own is
// done, until every file is claimed and hashed. Lanes advance together by as
// many blocks as every busy lane has ready.
void hash_files(inventory_run& run) {
    const std::size_t lane_buffer_bytes = lane_read_bytes + 2 * store::md5_block_bytes;
    const auto buffers =
        std::make_unique_for_overwrite<unsigned char[]>(store::md5_lane_count * lane_buffer_bytes);
    std::array<lane_file, store::md5_lane_count> lanes;
    for (std::size_t l = 0; l < lanes.size(); ++l)
        lanes[l].buffer = &buffers[l * lane_buffer_bytes];
    store::md5_lanes state;
    store::reset_md5_lanes(state);
    std::vector<claimed_file> claimed;
    std::vector<hashed_file> hashed;
    for (;;) {
        std::size_t busy = 0;
        std::size_t large = 0;
        for (const lane_file& lane : lanes) {
            busy += lane.busy ? 1 : 0;
            large += lane.busy && lane.size >= large_file_bytes ? 1 : 0;
        }
        bool more = true;
        // A file handed back comes alone; the claim after it may take more.
        while (busy < lanes.size()) {
            more = claim_files(run, lanes.size() - busy, busy == 0, large, claimed);
            std::size_t l = 0;
            for (claimed_file& file : claimed) {
                while (lanes[l].busy) ++l;
                lane_file& lane = lanes[l];
                lane.number = file.number;
                lane.path = std::move(file.path);
                lane.busy = true;
                ++busy;
                open_lane_file(lane);
                if (lane.size >= large_file_bytes) {
                    if (!keep_large_file(run, large, lane)) {
                        lane.file.reset();
                        lane.busy = false;
                        --busy;
                        continue;
                    }
                    ++large;
                }
                read_lane_piece(lane);
                store::reset_md5_lane(state, l);
            }
            if (claimed.size() != 1 || !more) break;
        }
        // Another job may have taken what was listed: wait again while more may come.
        if (busy == 0 && !more) return;
        if (busy == 0) continue;
        std::size_t rounds = static_cast<std::size_t>(-1);
        for (const lane_file& lane : lanes) {
            if (lane.busy) rounds = std::min(rounds, lane.blocks - lane.fed);
        }
        std::array<store::md5_lane_input, store::md5_lane_count> input{};
        for (std::size_t l = 0; l < lanes.size(); ++l) {
            if (!lanes[l].busy) continue;
            input[l] = {lanes[l].buffer + lanes[l].fed * store::md5_block_bytes, rounds};
            lanes[l].fed += rounds;
        }
        store::update_md5_lanes(state, input);
        hashed.clear();
        for (std::size_t l = 0; l < lanes.size(); ++l) {
            lane_file& lane = lanes[l];
            if (!lane.busy || lane.fed < lane.blocks) continue;
            if (!lane.last) {
                read_lane_piece(lane);
                continue;
            }
            hashed.push_back({lane.number, lane.size, store::md5_lane_digest(state, l)});
            lane.file.reset();
            lane.busy = false;
        }
        if (!hashed.empty()) publish_digests(run, hashed);
        const std::lock_guard<std::mutex> hold(run.guard);
        if (run.stopping) return;
    }
}

// A job on the pool: it may start after its inventory has ended.
void digest_job(const std::shared_ptr<inventory_run>& run) {
    {
        const std::lock_guard<std::mutex> hold(run->guard);
        if (run->stopping) return;
        ++run->jobs_running;
    }
    try {
        hash_files(*run);
    } catch (const std::exception& e) {
        fail_run(*run, e.what());
    } catch (...) {
        fail_run(*run, "inventory: a digest job failed");
    }
    const std::lock_guard<std::mutex> hold(run->guard);
    if (--run->jobs_running == 0) run->jobs_ended.notify_all();
}

/// The pool every inventory hashes on, one thread per usable core at most, started when the
/// first inventory needs it and kept for the life of the process.
http::worker_pool& inventory_pool() {
    static http::worker_pool* const pool =
        http::start_worker_pool(1, platform::usable_cores(), http::thread_stack_bytes,
                                "filedrop-report")
            .release();
    return *pool;
}

// ---- the budget ------------------------------------------------------------

struct files_budget {
    std::mutex guard;
    std::condition_variable freed;
    std::size_t left = budget_files;
};

files_budget& shared_budget() {
    static files_budget budget;
    return budget;
}

/// A window of the shared budget, held for one inventory.
struct budget_share {
    explicit budget_share(const std::function<bool()>& client_gone) {
        files_budget& budget = shared_budget();
        std::unique_lock<std::mutex> hold(budget.guard);
        while (!budget.freed.wait_for(hold, client_check_interval,
                                      [&] { return budget.left >= window_files; })) {
            if (client_gone && client_gone()) {
                throw std::runtime_error("inventory: the client has gone");
            }
        }
        budget.left -= window_files;
    }
    budget_share(const budget_share&) = delete;
    budget_share& operator=(const budget_share&) = delete;
    ~budget_share() {
        files_budget& budget = shared_budget();
        {
            const std::lock_guard<std::mutex> hold(budget.guard);
            budget.left += window_files;
        }
        budget.freed.notify_all();
    }
};

// ---- the page --------------------------------------------------------------

/// The page as it is made: in memory while small, then in a temporary file.
struct page_writer {
    std::string pending;
    std::optional<platform::temp_file> spill;
    std::uint64_t spilled = 0;
};

void flush_page(page_writer& page) {
    if (!page.spill) {
        // In the store's own folder, made again if it has gone, so no inventory lists it.
        const std::string work = store::work_folder_of(app::TARGET_DIR);
        platform::create_directories(work);
        page.spill = platform::create_temp_file(work, platform::temp_use::scratch);
    }
    platform::write_all(page.spill->file, page.pending, "inventory page");
    page.spilled += page.pending.size();
    page.pending.clear();
}

void add_to_page(page_writer& page, std::string_view text) {
    page.pending += text;
    if (page.pending.size() >= (page.spill ? page_write_bytes : page_in_memory_bytes)) {
        flush_page(page);
    }
}

void add_line(page_writer& page, const file_slot& slot) {
    static constexpr char hex_digits[] = "0123456789abcdef";
    std::string line = slot.file.name;
    line += " (";
    line += std::to_string(slot.size);
    line += " bytes, MD5=";
    for (const unsigned char byte : slot.digest) {
        line.push_back(hex_digits[byte >> 4]);
        line.push_back(hex_digits[byte & 0x0f]);
    }
    line += ") \u2192 ";
    line += slot.file.full_path;
    append_list_page_item(page.pending, line);
    add_to_page(page, {});
}

http::response finish_page(page_writer& page) {
    if (!page.spill) return http::html_response(std::move(page.pending));
    flush_page(page);
    http::response r = http::html_response({});
    r.file = http::file_body{platform::release_to_descriptor(std::move(page.spill->file)), 0,
                             page.spilled};
    return r;
}

// ---- the request -----------------------------------------------------------

/// Stops the run's jobs and waits for those running, whichever way the writer leaves.
struct run_stopper {
    inventory_run& run;
    ~run_stopper() {
        std::unique_lock<std::mutex> hold(run.guard);
        run.stopping = true;
        run.listed_more.notify_all();
        run.jobs_ended.wait(hold, [&] { return run.jobs_running == 0; });
    }
};

// Walks `root` and writes the page's lines in walk order while the pool hashes.
void write_inventory(inventory_run& run, const std::string& root,
                     const std::function<bool()>& client_gone, page_writer& page) {
    tree_walk walk;
    walk.root = root;
    walk.pending.push_back(root);
    bool walk_ended = false;
    auto next_check = std::chrono::steady_clock::now() + client_check_interval;
    for (;;) {
        // List files while the window has room; they go to the jobs in batches.
        std::vector<listed_file> batch;
        std::uint64_t room = 0;
        {
            const std::lock_guard<std::mutex> hold(run.guard);
            room = window_files - (run.listed - run.written);
        }
        while (!walk_ended && batch.size() < std::min<std::uint64_t>(room, 256)) {
            std::optional<listed_file> file = next_file(walk);
            if (!file) {
                walk_ended = true;
                break;
            }
            batch.push_back(std::move(*file));
        }
        std::unique_lock<std::mutex> hold(run.guard);
        for (listed_file& file : batch) {
            file_slot& slot = run.slots[run.listed % window_files];
            slot.file = std::move(file);
            slot.hashed = false;
            ++run.listed;
        }
        if (walk_ended && !run.walk_ended) {
            run.walk_ended = true;
            run.listed_more.notify_all();
        } else if (!batch.empty()) {
            run.listed_more.notify_all();
        }
        // Write every line whose file is hashed, in order; the slots of those
        // lines stay as they are until `written` passes them.
        for (;;) {
            if (run.failure) throw std::runtime_error(*run.failure);
            std::uint64_t ready = run.written;
            while (ready < run.listed && run.slots[ready % window_files].hashed) ++ready;
            if (ready == run.written) break;
            const std::uint64_t from = run.written;
            hold.unlock();
            for (std::uint64_t n = from; n < ready; ++n)
                add_line(page, run.slots[n % window_files]);
            hold.lock();
            run.written = ready;
        }
        if (walk_ended && run.written == run.listed) return;
        const bool window_full = run.listed - run.written == window_files;
        if (walk_ended || window_full) {
            run.hashed_more.wait_for(hold, client_check_interval);
        }
        hold.unlock();
        if (client_gone && std::chrono::steady_clock::now() >= next_check) {
            next_check = std::chrono::steady_clock::now() + client_check_interval;
            if (client_gone()) throw std::runtime_error("inventory: the client has gone");
        }
    }
}

}  // namespace

http::response report(const http::request& req) {
    std::optional<http::response> response;
    {
        const budget_share share(req.client_gone);
        const auto run = std::make_shared<inventory_run>();
        page_writer page;
        {
            const run_stopper stopper{*run};
            const unsigned jobs = platform::usable_cores();
            for (unsigned j = 0; j < jobs; ++j) {
                http::submit(inventory_pool(), [run] { digest_job(run); });
            }
            add_to_page(page, list_page_start("Folder Inventory"));
            write_inventory(*run, app::TARGET_DIR, req.client_gone, page);
            add_to_page(page, list_page_end());
        }
        response = finish_page(page);
    }
    // What the walk and the digests took goes back to the system, not only to the allocator.
    platform::return_free_memory();
    return std::move(*response);
}

}  // namespace web
