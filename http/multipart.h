// A streaming reader of multipart/form-data bodies (RFC 7578, RFC 2046). The
// body is fed in chunks as they arrive and never held whole: a part's content
// stays in memory while it is small, and otherwise goes to an unnamed
// temporary file that vanishes when its descriptor closes, even after a crash.
// Failures are thrown: std::invalid_argument for a malformed body,
// std::length_error for an exceeded limit, std::system_error with the errno
// when the spool file can't be created or written (ENOSPC, EDQUOT, ...). After
// a throw, or on destruction, every spool descriptor is closed. One reader
// belongs to one request; it is not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/unique_fd.h"

namespace http {

struct multipart_limits {
    /// One part's header block; bounds the memory a header can take.
    std::size_t max_part_header_bytes = 16 * 1024;
    /// Parts per body; bounds the bookkeeping and descriptors of one request.
    std::size_t max_parts = 10000;
    /// A part's content up to this size stays in memory.
    std::size_t max_memory_part_bytes = 1 << 20;
    /// In-memory content of one request in all; beyond it parts spill to disk.
    std::size_t max_memory_total_bytes = 8 << 20;
    /// Where spool files are created; empty: the system temporary directory.
    std::string spool_dir;
};

struct form_part {
    std::string name;                     ///< the name parameter ("" if absent)
    std::optional<std::string> filename;  ///< given whenever the parameter is, even empty; as sent
    std::string content_type;             ///< the part's Content-Type header, if any
    std::string memory;                   ///< the content, when `spool` is not open
    unique_fd spool;                      ///< an unnamed temporary file with the content, if open
    std::uint64_t size = 0;               ///< content length in bytes
};

/// The boundary of a multipart/form-data Content-Type; nullopt when the media
/// type is another one. Throws std::invalid_argument when it is
/// multipart/form-data but the parameters are malformed or the boundary is
/// missing, empty, longer than 70 characters or holds a character RFC 2046
/// does not allow.
std::optional<std::string> form_data_boundary(std::string_view content_type);

struct multipart_reader {
    /// Throws std::invalid_argument for a boundary that form_data_boundary would refuse.
    explicit multipart_reader(std::string boundary, multipart_limits limits = {});

    /// Consumes the next chunk of the raw body.
    void feed(std::string_view chunk);
    /// The parts in body order; throws std::invalid_argument when the final delimiter is missing.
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
    void spill_to_spool();
    void flush_spool();
    void end_part();
    void release() noexcept;

    std::string delimiter_;  ///< CRLF "--" boundary
    multipart_limits limits_;
    parse_state state_ = parse_state::preamble;
    std::string pending_;       ///< bytes at a chunk's end that may begin a delimiter
    std::string header_block_;  ///< the current header block, after the delimiter's CRLF
    form_part current_;
    std::vector<form_part> parts_;
    std::size_t memory_total_bytes_ = 0;
    std::string spool_batch_;  ///< spool data not yet written
    std::string spool_path_;   ///< the resolved spool directory, for messages
};

/// Writes the whole content of `part` to `fd` at its current offset: from
/// memory with one write loop, from the spool with copy_file_range (falling
/// back to sendfile, then pread/write). Throws std::system_error (errno).
void write_part_content(const form_part& part, int fd);

}  // namespace http
