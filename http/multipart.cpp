#include "http/multipart.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "http/header_grammar.h"
#include "http/message.h"

namespace http {
namespace {

// RFC 2046: a boundary has 1 to 70 characters.
constexpr std::size_t max_boundary_chars = 70;

[[noreturn]] void throw_malformed(const std::string& why) {
    throw std::invalid_argument("multipart: " + why);
}

// RFC 2046 bchars; CR is not one, which the delimiter search relies on.
bool is_bchar(char c) {
    return is_alnum(c) || std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

void check_boundary(std::string_view boundary) {
    if (boundary.empty()) throw_malformed("empty boundary");
    if (boundary.size() > max_boundary_chars) throw_malformed("boundary longer than 70 characters");
    if (!std::all_of(boundary.begin(), boundary.end(), is_bchar) || boundary.back() == ' ') {
        throw_malformed("boundary holds a character that RFC 2046 does not allow");
    }
}

enum class match { none, partial, delimiter, close };

// Whether `text`, which starts at a CR, begins a delimiter: CRLF "--" boundary
// followed by a blank, CR or LF (a delimiter line) or by "--" (the close
// delimiter). `partial` when `text` ends before that is decided. Any other byte
// after the boundary makes the bytes content that only looks like a delimiter.
match match_delimiter(std::string_view text, std::string_view delimiter) {
    const std::size_t d = delimiter.size();
    if (std::memcmp(text.data(), delimiter.data(), std::min(text.size(), d)) != 0) {
        return match::none;
    }
    if (text.size() <= d) return match::partial;
    const char next = text[d];
    if (next == ' ' || next == '\t' || next == '\r' || next == '\n') return match::delimiter;
    if (next != '-') return match::none;
    if (text.size() == d + 1) return match::partial;
    return text[d + 1] == '-' ? match::close : match::none;
}

}  // namespace

std::optional<std::string> form_data_boundary(std::string_view content_type) {
    std::size_t pos = 0;
    skip_blanks(content_type, pos);
    const std::string_view type = take_token(content_type, pos);
    if (pos == content_type.size() || content_type[pos] != '/') return std::nullopt;
    ++pos;
    const std::string_view subtype = take_token(content_type, pos);
    if (!iequals(type, "multipart") || !iequals(subtype, "form-data")) return std::nullopt;
    const auto params = parse_parameters(content_type, pos, "Content-Type");
    const header_parameter* boundary = find_parameter(params, "boundary", "Content-Type");
    if (!boundary) throw_malformed("Content-Type has no boundary parameter");
    check_boundary(boundary->value);
    return boundary->value;
}

multipart_parser::multipart_parser(std::string boundary, parser_limits limits, part_events events)
    : delimiter_("\r\n--" + boundary), limits_(limits), events_(std::move(events)) {
    check_boundary(boundary);
    // The first delimiter may open the body without a CRLF before it: read the
    // body as if one had been seen.
    pending_ = "\r\n";
}

void multipart_parser::feed(std::string_view chunk) {
    if (state_ == parse_state::finished || state_ == parse_state::failed) {
        throw std::logic_error("multipart: feed after finish or after a failure");
    }
    try {
        while (!chunk.empty()) {
            std::size_t used = 0;
            switch (state_) {
                case parse_state::preamble:
                case parse_state::content:
                    used = consume_scanning(chunk);
                    break;
                case parse_state::padding:
                    while (used < chunk.size() && is_blank(chunk[used])) ++used;
                    if (used == chunk.size()) break;
                    if (chunk[used] == '\n') {
                        throw_malformed("delimiter line ends with a bare LF; CRLF is required");
                    }
                    if (chunk[used] != '\r') throw_malformed("unexpected byte after a delimiter");
                    state_ = parse_state::delimiter_lf;
                    ++used;
                    break;
                case parse_state::delimiter_lf:
                    if (chunk[0] != '\n') throw_malformed("delimiter line ends with a bare CR");
                    start_part();
                    used = 1;
                    break;
                case parse_state::headers:
                    used = consume_header_block(chunk);
                    break;
                case parse_state::epilogue:
                case parse_state::finished:
                case parse_state::failed:
                    used = chunk.size();
                    break;
            }
            chunk.remove_prefix(used);
        }
    } catch (const std::exception&) {
        release();
        throw;
    }
}

void multipart_parser::finish() {
    if (state_ == parse_state::finished || state_ == parse_state::failed) {
        throw std::logic_error("multipart: finish after finish or after a failure");
    }
    if (state_ != parse_state::epilogue) {
        const bool any_delimiter = state_ != parse_state::preamble;
        release();
        throw_malformed(any_delimiter ? "body ended before the final delimiter"
                                      : "body holds no delimiter line of its boundary");
    }
    release();
    state_ = parse_state::finished;
}

// Preamble and content: everything up to the next delimiter. Returns the bytes
// of `data` used; a tail that may begin a delimiter is kept in pending_.
std::size_t multipart_parser::consume_scanning(std::string_view data) {
    if (!pending_.empty()) {
        const std::size_t held = pending_.size();
        pending_.append(data.substr(0, delimiter_.size() + 2 - held));
        switch (match_delimiter(pending_, delimiter_)) {
            case match::partial:
                return data.size();
            case match::delimiter:
                pending_.clear();
                on_delimiter(false);
                return delimiter_.size() - held;
            case match::close:
                pending_.clear();
                on_delimiter(true);
                return delimiter_.size() + 2 - held;
            case match::none:
                // pending_ began with the delimiter's only CR, so no delimiter
                // starts inside it: the held bytes are content.
                pending_.resize(held);
                if (state_ == parse_state::content) tell_content(pending_);
                pending_.clear();
                break;
        }
    }
    const char* const begin = data.data();
    const char* const end = begin + data.size();
    const char* from = begin;
    for (;;) {
        const auto* cr =
            static_cast<const char*>(std::memchr(from, '\r', static_cast<std::size_t>(end - from)));
        if (!cr) break;
        const auto before = static_cast<std::size_t>(cr - begin);
        const match m = match_delimiter({cr, static_cast<std::size_t>(end - cr)}, delimiter_);
        if (m == match::none) {
            from = cr + 1;
            continue;
        }
        if (state_ == parse_state::content) tell_content(data.substr(0, before));
        if (m == match::partial) {
            pending_.assign(cr, end);
            return data.size();
        }
        on_delimiter(m == match::close);
        return before + delimiter_.size() + (m == match::close ? 2 : 0);
    }
    if (state_ == parse_state::content) tell_content(data);
    return data.size();
}

std::size_t multipart_parser::consume_header_block(std::string_view data) {
    // header_block_ starts with the CRLF that ended the delimiter line, so an
    // empty block is found as CRLF CRLF like any other.
    const std::size_t held = header_block_.size();
    const std::size_t room = limits_.max_part_header_bytes - (held - 2);
    header_block_.append(data.substr(0, room));
    const std::size_t end = header_block_.find("\r\n\r\n", held >= 3 ? held - 3 : 0);
    const std::size_t checked_end = end == std::string::npos ? header_block_.size() : end + 4;
    for (std::size_t lf = header_block_.find('\n', held); lf < checked_end;
         lf = header_block_.find('\n', lf + 1)) {
        if (header_block_[lf - 1] != '\r') {
            throw_malformed("part header line ends with a bare LF; CRLF is required");
        }
    }
    if (end == std::string::npos) {
        if (header_block_.size() - 2 == limits_.max_part_header_bytes) {
            throw std::length_error("multipart: part header block longer than " +
                                    std::to_string(limits_.max_part_header_bytes) + " bytes");
        }
        return data.size();
    }
    parse_header_block(std::string_view(header_block_).substr(2, end));
    header_block_.clear();
    state_ = parse_state::content;
    return end + 4 - held;
}

void multipart_parser::on_delimiter(bool close) {
    if (state_ == parse_state::content) events_.end();
    state_ = close ? parse_state::epilogue : parse_state::padding;
}

void multipart_parser::start_part() {
    if (parts_seen_ >= limits_.max_parts) {
        throw std::length_error("multipart: more than " + std::to_string(limits_.max_parts) +
                                " parts");
    }
    ++parts_seen_;
    header_block_.assign("\r\n");
    state_ = parse_state::headers;
}

// `block` holds the header lines, each ended by CRLF, without the empty line.
void multipart_parser::parse_header_block(std::string_view block) {
    part_head head;
    bool have_disposition = false;
    bool have_type = false;
    for (std::size_t pos = 0; pos < block.size();) {
        const std::size_t eol = block.find("\r\n", pos);
        const std::string_view line = block.substr(pos, eol - pos);
        pos = eol + 2;
        if (line.find('\r') != std::string_view::npos) throw_malformed("bare CR in a part header");
        if (line.empty() || is_blank(line.front())) {
            throw_malformed("folded part header lines are not supported");
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) throw_malformed("part header line without a colon");
        const std::string_view name = line.substr(0, colon);
        if (name.empty() || !std::all_of(name.begin(), name.end(), is_tchar)) {
            throw_malformed("bad part header name");
        }
        const std::string_view value = trim_blanks(line.substr(colon + 1));
        if (iequals(name, "Content-Disposition")) {
            if (have_disposition) throw_malformed("repeated Content-Disposition in a part");
            have_disposition = true;
            std::size_t at = 0;
            const std::string_view disposition = take_token(value, at);
            if (disposition.empty()) throw_malformed("part's Content-Disposition has no type");
            const auto params = parse_parameters(value, at, "Content-Disposition");
            // Another type (attachment, inline) names no field of the form:
            // the part keeps no name and is passed over like one of another name.
            if (!iequals(disposition, "form-data")) continue;
            if (const header_parameter* p = find_parameter(params, "name", "Content-Disposition")) {
                head.name = p->value;
            }
            if (const header_parameter* p =
                    find_parameter(params, "filename", "Content-Disposition")) {
                head.filename = p->value;
            }
        } else if (iequals(name, "Content-Type")) {
            if (have_type) throw_malformed("repeated Content-Type in a part");
            have_type = true;
            head.content_type = value;
        }
    }
    if (!have_disposition) throw_malformed("part without Content-Disposition");
    events_.begin(std::move(head));
}

void multipart_parser::tell_content(std::string_view bytes) {
    if (!bytes.empty()) events_.content(bytes);
}

void multipart_parser::release() noexcept {
    std::string().swap(pending_);
    std::string().swap(header_block_);
    state_ = parse_state::failed;
}

multipart_reader::multipart_reader(std::string boundary, multipart_limits limits)
    : store_(limits),
      parser_(
          std::move(boundary), {limits.max_part_header_bytes, limits.max_parts},
          {[this](part_head head) { store_.begin(std::move(head)); },
           [this](std::string_view bytes) { store_.content(bytes); }, [this] { store_.end(); }}) {}

void multipart_reader::feed(std::string_view chunk) {
    try {
        parser_.feed(chunk);
    } catch (const std::exception&) {
        store_.release();
        throw;
    }
}

std::vector<form_part> multipart_reader::finish() {
    try {
        parser_.finish();
    } catch (const std::exception&) {
        store_.release();
        throw;
    }
    return store_.take();
}

}  // namespace http
