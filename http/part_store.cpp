#include "http/part_store.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/files.h"

namespace http {
namespace {

// Spool data is written in batches of this size: a few large writes instead of
// one per network chunk.
constexpr std::size_t spool_batch_bytes = 256 * 1024;
// A chunk at least this large is written as it is, without the batch.
constexpr std::size_t direct_spool_write_bytes = spool_batch_bytes / 2;

// The message of a failure to write a spool file in `dir`.
std::string spool_write_context(const std::string& dir) {
    return "multipart: can't write a spool file in " + dir;
}

// A spool file in `dir`, gone as soon as it is closed (platform/temp_files.h:
// unnamed on Linux where the file system allows). Its mode is that of a
// stored file, since a spool file may become one.
std::shared_ptr<platform::temp_file> open_spool_file(const std::string& dir) {
    try {
        return std::make_shared<platform::temp_file>(
            platform::create_temp_file(dir, platform::temp_use::scratch));
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), "multipart: can't create a spool file in " + dir);
    }
}

}  // namespace

memory_budget& server_memory_budget() {
    static memory_budget budget(max_memory_server_bytes);
    return budget;
}

memory_grant::memory_grant(memory_grant&& other) noexcept
    : budget(std::exchange(other.budget, nullptr)), bytes(std::exchange(other.bytes, 0)) {}

memory_grant& memory_grant::operator=(memory_grant&& other) noexcept {
    if (this != &other) {
        reset();
        budget = std::exchange(other.budget, nullptr);
        bytes = std::exchange(other.bytes, 0);
    }
    return *this;
}

bool memory_grant::grow(memory_budget& from, std::size_t more) noexcept {
    if (budget != nullptr && budget != &from) return false;
    std::size_t used = from.used_bytes.load(std::memory_order_relaxed);
    do {
        if (used > from.limit_bytes || more > from.limit_bytes - used) return false;
    } while (!from.used_bytes.compare_exchange_weak(used, used + more, std::memory_order_relaxed));
    budget = &from;
    bytes += more;
    return true;
}

void memory_grant::reset() noexcept {
    if (budget != nullptr && bytes > 0)
        budget->used_bytes.fetch_sub(bytes, std::memory_order_relaxed);
    budget = nullptr;
    bytes = 0;
}

void release_content(form_part& part) noexcept {
    std::string().swap(part.memory);
    part.memory_share.reset();
    part.follower.reset();
    part.spool.reset();
}

part_store::part_store(multipart_limits limits)
    : limits_(std::move(limits)),
      budget_(limits_.budget != nullptr ? limits_.budget : &server_memory_budget()) {}

void part_store::begin(part_head head) {
    current_ = form_part{};
    current_.name = std::move(head.name);
    current_.filename = std::move(head.filename);
    current_.content_type = std::move(head.content_type);
}

void part_store::content(std::string_view bytes) {
    take_content(bytes);
}

void part_store::end() {
    end_part();
}

std::vector<form_part> part_store::take() {
    std::vector<form_part> parts = std::move(parts_);
    release();
    return parts;
}

void part_store::take_content(std::string_view bytes) {
    if (bytes.empty()) return;
    if (!current_.spool) {
        if (keep_in_memory(bytes.size())) {
            current_.memory.append(bytes);
            current_.size += bytes.size();
            return;
        }
        if (current_.size + bytes.size() > limits_.max_memory_part_bytes) {
            move_to_own_spool();
        } else {
            move_to_shared_spool();
        }
    } else if (!current_.spool_alone &&
               current_.size + bytes.size() > limits_.max_memory_part_bytes) {
        move_to_own_spool();
    }
    current_.size += bytes.size();
    write_spool(bytes);
}

// Whether `more` bytes of the current part fit in memory: in the part's and
// the request's allowance and in the shared budget, which is charged with the
// buffer's capacity, so that what it counts is what the heap holds.
bool part_store::keep_in_memory(std::size_t more) {
    std::string& memory = current_.memory;
    const std::size_t need = memory.size() + more;
    if (need > limits_.max_memory_part_bytes) return false;
    const std::size_t capacity = memory.capacity();
    if (need <= capacity) return true;
    for (const std::size_t wanted :
         {std::max(need, std::min(2 * capacity, limits_.max_memory_part_bytes)), need}) {
        const std::size_t growth = wanted - capacity;
        if (memory_total_bytes_ + growth > limits_.max_memory_total_bytes) continue;
        if (!current_.memory_share.grow(*budget_, growth)) continue;
        memory_total_bytes_ += growth;
        memory.reserve(wanted);
        return true;
    }
    return false;
}

// The current part, so far in memory, continues at the end of the request's
// shared spool file.
void part_store::move_to_shared_spool() {
    if (!shared_spool_) {
        shared_spool_ = open_spool();
        shared_spool_end_ = 0;
    }
    current_.spool = shared_spool_;
    current_.spool_offset = shared_spool_end_;
    current_.spool_alone = false;
    spool_write_at_ = shared_spool_end_;
    std::string held = std::move(current_.memory);
    current_.memory = std::string();
    memory_total_bytes_ -= current_.memory_share.bytes;
    current_.memory_share.reset();
    write_spool(held);
}

// The current part has outgrown memory and the shared spool: it moves to a
// spool file of its own, and the shared file gives its range back.
void part_store::move_to_own_spool() {
    std::shared_ptr<platform::temp_file> own = open_spool();
    if (!current_.spool) {
        platform::write_all_at(own->file, current_.memory, 0, spool_write_context(spool_path_));
        std::string().swap(current_.memory);
        memory_total_bytes_ -= current_.memory_share.bytes;
        current_.memory_share.reset();
    } else {
        flush_spool();
        const platform::unique_handle& shared = current_.spool->file;
        const std::string context = spool_write_context(spool_path_);
        platform::copy_range(shared, current_.spool_offset, current_.size, own->file, context);
        // The range was the shared file's tail: its blocks are free again.
        platform::set_file_size(shared, current_.spool_offset, context);
    }
    current_.spool = std::move(own);
    current_.spool_offset = 0;
    current_.spool_alone = true;
    spool_write_at_ = current_.size;
    if (limits_.follow_own_spool) current_.follower = limits_.follow_own_spool(current_.spool);
    tell_follower();
}

void part_store::tell_follower() noexcept {
    if (current_.follower && current_.spool_alone) current_.follower->written(spool_write_at_);
}

// Appends to the current part's spool range, through a batch buffer when the
// budget has room for one.
void part_store::write_spool(std::string_view bytes) {
    if (batch_share_.bytes == 0 && batch_share_.grow(*budget_, spool_batch_bytes)) {
        spool_batch_.reserve(spool_batch_bytes);
    }
    const platform::unique_handle& file = current_.spool->file;
    // Large chunks (a body read in large pieces) go straight to the file:
    // copying them into the batch first would gain no fewer writes.
    if (batch_share_.bytes == 0 || bytes.size() >= direct_spool_write_bytes) {
        flush_spool();
        platform::write_all_at(file, bytes, spool_write_at_, spool_write_context(spool_path_));
        spool_write_at_ += bytes.size();
        tell_follower();
        return;
    }
    if (!spool_batch_.empty()) {
        const std::size_t fill = std::min(bytes.size(), spool_batch_bytes - spool_batch_.size());
        spool_batch_.append(bytes.substr(0, fill));
        bytes.remove_prefix(fill);
        if (spool_batch_.size() < spool_batch_bytes) return;
        flush_spool();
    }
    spool_batch_.append(bytes);
}

void part_store::flush_spool() {
    if (spool_batch_.empty()) return;
    platform::write_all_at(current_.spool->file, spool_batch_, spool_write_at_,
                           spool_write_context(spool_path_));
    spool_write_at_ += spool_batch_.size();
    spool_batch_.clear();
    tell_follower();
}

void part_store::end_part() {
    if (current_.spool) {
        flush_spool();
        if (!current_.spool_alone) shared_spool_end_ = spool_write_at_;
    }
    parts_.push_back(std::move(current_));
    current_ = form_part{};
    spool_write_at_ = 0;
}

// Spool files go to the configured directory (the store's own file system,
// so that a large part can be linked into place) and to the system
// temporary directory only when that fails.
std::shared_ptr<platform::temp_file> part_store::open_spool() {
    if (!limits_.spool_dir.empty()) {
        try {
            std::shared_ptr<platform::temp_file> file = open_spool_file(limits_.spool_dir);
            spool_path_ = limits_.spool_dir;
            return file;
        } catch (const std::system_error&) {
        }
    }
    spool_path_ = platform::from_fs_path(std::filesystem::temp_directory_path());
    return open_spool_file(spool_path_);
}

void part_store::release() noexcept {
    parts_.clear();
    current_ = form_part{};
    shared_spool_.reset();
    shared_spool_end_ = 0;
    spool_write_at_ = 0;
    std::string().swap(spool_batch_);
    batch_share_.reset();
    memory_total_bytes_ = 0;
}

void write_part_content(const form_part& part, const platform::unique_handle& out,
                        const std::string& context) {
    if (!part.spool) {
        platform::write_all(out, part.memory, context);
        return;
    }
    platform::copy_range(part.spool->file, part.spool_offset, part.size, out, context);
}

}  // namespace http
