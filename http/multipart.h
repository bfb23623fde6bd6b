// A streaming parser of multipart/form-data bodies (RFC 7578, RFC 2046): the
// body is fed in chunks as they arrive and never held whole; the parser finds
// the delimiters and reads each part's headers (http/header_grammar.h), and
// tells its events (a part begins with its headers, content bytes, the part
// ends) to whoever it was given. It touches no file and holds no content
// beyond a delimiter's length. multipart_reader puts the parser in front of
// a part_store (http/part_store.h), which keeps the parts in memory or in
// spool files. Failures are thrown: std::invalid_argument for a malformed
// body, std::length_error for an exceeded limit, and what the events throw
// (std::system_error from a spool file). After a throw, or on destruction,
// a reader's spool descriptors are closed and its memory given back to the
// budget. One parser or reader belongs to one request; it is not shared
// between threads.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/part_store.h"

namespace http {

/// The boundary of a multipart/form-data Content-Type; nullopt when the media
/// type is another one. Throws std::invalid_argument when it is
/// multipart/form-data but the parameters are malformed or the boundary is
/// missing, empty, longer than 70 characters or holds a character RFC 2046
/// does not allow.
std::optional<std::string> form_data_boundary(std::string_view content_type);

/// What the parser tells as it reads a body. A throw from one ends the parse.
struct part_events {
    std::function<void(part_head)> begin;           ///< a part's headers, before its content
    std::function<void(std::string_view)> content;  ///< the next bytes of its content, never none
    std::function<void()> end;                      ///< the part is complete
};

/// The parser's own limits.
struct parser_limits {
    /// One part's header block; bounds the memory a header can take.
    std::size_t max_part_header_bytes = 16 * 1024;
    /// Parts per body; bounds the bookkeeping and descriptors of one request.
    std::size_t max_parts = 10000;
};

struct multipart_parser {
    /// Throws std::invalid_argument for a boundary that form_data_boundary would refuse.
    multipart_parser(std::string boundary, parser_limits limits, part_events events);

    /// Consumes the next chunk of the raw body.
    void feed(std::string_view chunk);
    /// Ends the body; throws std::invalid_argument when the final delimiter is missing.
    void finish();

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
    void tell_content(std::string_view bytes);
    void release() noexcept;

    std::string delimiter_;  ///< CRLF "--" boundary
    parser_limits limits_;
    part_events events_;
    parse_state state_ = parse_state::preamble;
    std::string pending_;       ///< bytes at a chunk's end that may begin a delimiter
    std::string header_block_;  ///< the current header block, after the delimiter's CRLF
    std::size_t parts_seen_ = 0;
};

/// A parser whose parts go to a part_store: the whole body's parts, staged.
struct multipart_reader {
    /// Throws std::invalid_argument for a boundary that form_data_boundary would refuse.
    explicit multipart_reader(std::string boundary, multipart_limits limits = {});
    multipart_reader(const multipart_reader&) = delete;
    multipart_reader& operator=(const multipart_reader&) = delete;

    /// Consumes the next chunk of the raw body.
    void feed(std::string_view chunk);
    /// The parts in body order; throws std::invalid_argument when the final delimiter is missing.
    std::vector<form_part> finish();

  private:
    part_store store_;
    multipart_parser parser_;
};

}  // namespace http
