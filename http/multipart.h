// A streaming reader of multipart/form-data bodies (RFC 7578, RFC 2046). The
// body is fed in chunks as they arrive and never held whole. A small part's
// content stays in memory while both the request's allowance and the
// process-wide memory budget have room; past them, small parts go one after
// another into one spool file per request, each an offset range in it. A
// part too large for memory gets a spool file of its own, which the caller
// may make the stored file without copying. Spool files are temporary files
// (platform/temp_files.h) that vanish when they are closed, even after a
// crash: unnamed on Linux, marked for deletion on Windows. Failures are thrown:
// http::bad_request for a malformed body, http::too_large for an exceeded limit,
// std::system_error with the errno when a spool file can't be created or written (ENOSPC, EDQUOT,
// ...). After a throw, or on destruction, every spool descriptor of the reader is closed and its
// memory given back to the budget. One reader belongs to one request; it is not shared between
// threads; the budget is shared safely.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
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
};

/// Drops the part's content (memory, budget share, spool reference) once it is not needed again.
void release_content(form_part& part) noexcept;

/// The boundary of a multipart/form-data Content-Type; nullopt when the media
/// type is another one. Throws http::bad_request when it is
/// multipart/form-data but the parameters are malformed or the boundary is
/// missing, empty, longer than 70 characters or holds a character RFC 2046
/// does not allow.
std::optional<std::string> form_data_boundary(std::string_view content_type);

struct multipart_reader {
    /// Throws http::bad_request for a boundary that form_data_boundary would refuse.
    explicit multipart_reader(std::string boundary, multipart_limits limits = {});

    /// Consumes the next chunk of the raw body.
    void feed(std::string_view chunk);
    /// The parts in body order; throws http::bad_request when the final delimiter is missing.
    std::vector<form_part> finish();

  private:
    enum class parse_state {
        preamble,      ///< before the first delimiter: skipped
        padding,       ///< after a delimiter: blanks up to its CR
        delimiter_lf,  ///< the LF that ends a delimiter line
        headers,       ///< a part's header block, up to the empty line
        content,       ///< a part's content, up to the next delimiter
        epilogue,      ///< after the close delimiter: skipped
        finished,      ///< finish() has handed the parts out
        failed,        ///< a throw released everything
    };

    std::size_t consume_scanning(std::string_view data);
    std::size_t consume_header_block(std::string_view data);
    void on_delimiter(bool close);
    void start_part();
    void parse_header_block(std::string_view block);
    void take_content(std::string_view bytes);
    bool keep_in_memory(std::size_t more);
    void move_to_shared_spool();
    void move_to_own_spool();
    void write_spool(std::string_view bytes);
    void flush_spool();
    void end_part();
    void release() noexcept;
    std::shared_ptr<platform::temp_file> open_spool();

    std::string delimiter_;  ///< CRLF "--" boundary
    multipart_limits limits_;
    parse_state state_ = parse_state::preamble;
    std::string pending_;       ///< bytes at a chunk's end that may begin a delimiter
    std::string header_block_;  ///< the current header block, after the delimiter's CRLF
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
