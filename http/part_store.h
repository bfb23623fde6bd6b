// Where the parts of a multipart/form-data body go while it is read: the
// sink of the multipart parser's events (http/multipart.h), which knows no
// boundary syntax. A small part's content stays in memory while both the
// request's allowance and the process-wide memory budget have room; past
// them, small parts go one after another into one spool file per request,
// each an offset range in it. A part too large for memory gets a spool file
// of its own, which the caller may make the stored file without copying,
// and which a follower named in the limits may read as it is written. Spool
// files are temporary files (platform/temp_files.h) that vanish when they
// are closed, even after a crash: unnamed on Linux, marked for deletion on
// Windows. Writes are gathered into batches where the budget has room.
//
// Failures are thrown: std::system_error with the errno when a spool file
// can't be created or written (ENOSPC, EDQUOT, ...). release() closes every
// spool descriptor and gives the memory back to the budget. One store
// belongs to one request; the budget is shared safely.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/handle.h"
#include "platform/temp_files.h"

namespace http {

/// Part content in memory across all requests of the process; beyond it parts
/// go to disk, so many held uploads can't exhaust the machine's memory.
inline constexpr std::size_t max_memory_server_bytes = 64 << 20;

/// Bytes of memory that readers share out among themselves.
struct memory_budget {
    explicit memory_budget(std::size_t limit) : limit_bytes(limit) {}
    const std::size_t limit_bytes;
    std::atomic<std::size_t> used_bytes{0};
};

/// The process-wide budget of max_memory_server_bytes.
memory_budget& server_memory_budget();

/// A share of a memory_budget, given back when it is destroyed or reset.
struct memory_grant {
    memory_grant() = default;
    memory_grant(memory_grant&& other) noexcept;
    memory_grant& operator=(memory_grant&& other) noexcept;
    memory_grant(const memory_grant&) = delete;
    memory_grant& operator=(const memory_grant&) = delete;
    ~memory_grant() { reset(); }

    /// Takes `bytes` more from `from`; false, taking nothing, when it has no room.
    bool grow(memory_budget& from, std::size_t bytes) noexcept;
    /// Gives everything back.
    void reset() noexcept;

    memory_budget* budget = nullptr;
    std::size_t bytes = 0;
};

/// Follows a part's spool file of its own while the body is read into it, for a reader that
/// keeps pace with the writer: `written` is told the bytes of content in the file after each
/// write, on the thread that feeds the reader; it must not throw. `state` is its maker's own.
struct spool_follower {
    std::function<void(std::uint64_t)> written;
    std::shared_ptr<void> state;
};

struct multipart_limits {
    /// One part's header block; bounds the memory a header can take.
    std::size_t max_part_header_bytes = 16 * 1024;
    /// Parts per body; bounds the bookkeeping and descriptors of one request.
    std::size_t max_parts = 10000;
    /// A part's content up to this size stays in memory or in the request's
    /// shared spool file; a larger one gets a spool file of its own.
    std::size_t max_memory_part_bytes = 1 << 20;
    /// In-memory content of one request in all; beyond it parts spill to disk.
    std::size_t max_memory_total_bytes = 8 << 20;
    /// The budget shared with other readers; null: server_memory_budget().
    memory_budget* budget = nullptr;
    /// Where spool files are created; when that fails, or when empty, the
    /// system temporary directory.
    std::string spool_dir;
    /// When set, called as a part gets a spool file of its own; what it gives follows that
    /// file as it is written (see spool_follower).
    std::function<std::shared_ptr<spool_follower>(const std::shared_ptr<platform::temp_file>&)>
        follow_own_spool;
};

struct form_part {
    std::string name;                     ///< the name parameter ("" if absent)
    std::optional<std::string> filename;  ///< given whenever the parameter is, even empty; as sent
    std::string content_type;             ///< the part's Content-Type header, if any
    std::string memory;                   ///< the content, when `spool` is not set
    memory_grant memory_share;            ///< the budget that `memory` takes
    /// A spool file holding the content, if set; the store step may keep it as the stored file.
    std::shared_ptr<platform::temp_file> spool;
    std::uint64_t spool_offset = 0;  ///< where the content starts in `spool`
    bool spool_alone = false;        ///< `spool` holds this content alone, from offset 0
    std::uint64_t size = 0;          ///< content length in bytes
    /// What follows `spool` as it is written, when it is this part's own and the limits say so.
    std::shared_ptr<spool_follower> follower;
};

/// Drops the part's content (memory, budget share, spool reference) once it is not needed again.
void release_content(form_part& part) noexcept;

/// What a part's headers say: the form field it fills and what it holds.
struct part_head {
    std::string name;                     ///< the name parameter ("" if absent)
    std::optional<std::string> filename;  ///< given whenever the parameter is, even empty; as sent
    std::string content_type;             ///< the part's Content-Type header, if any
};

/// The parts of one body as their events come: begin, its content in pieces, end; then take.
struct part_store {
    explicit part_store(multipart_limits limits);

    /// A new part starts, with these headers.
    void begin(part_head head);
    /// The next bytes of the current part's content.
    void content(std::string_view bytes);
    /// The current part is complete.
    void end();
    /// The parts in body order; the store is empty after it.
    std::vector<form_part> take();
    /// Drops every part and spool file.
    void release() noexcept;

  private:
    void take_content(std::string_view bytes);
    bool keep_in_memory(std::size_t more);
    void move_to_shared_spool();
    void move_to_own_spool();
    void write_spool(std::string_view bytes);
    void flush_spool();
    void tell_follower() noexcept;
    void end_part();
    std::shared_ptr<platform::temp_file> open_spool();

    multipart_limits limits_;
    form_part current_;
    std::vector<form_part> parts_;
    memory_budget* budget_;
    std::size_t memory_total_bytes_ = 0;
    std::shared_ptr<platform::temp_file> shared_spool_;  ///< small parts past memory, in a row
    std::uint64_t shared_spool_end_ = 0;                 ///< bytes of shared_spool_ in use
    std::uint64_t spool_write_at_ = 0;                   ///< where current_'s next spool bytes go
    std::string spool_batch_;                            ///< spool data of current_ not yet written
    memory_grant batch_share_;                           ///< the budget spool_batch_ takes
    std::string spool_path_;  ///< the directory of the last spool file, for messages
};

/// Writes the whole content of `part` to `out` at its current position: from
/// memory with one write loop, from its range of the spool by
/// platform::copy_range (in the kernel where it can: copy_file_range, then
/// sendfile). Throws std::system_error with the errno and `context`.
void write_part_content(const form_part& part, const platform::unique_handle& out,
                        const std::string& context);

}  // namespace http
