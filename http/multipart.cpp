#include "http/multipart.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "http/message.h"
#include "http/refusals.h"
#include "platform/files.h"

namespace http {
namespace {

// RFC 2046: a boundary has 1 to 70 characters.
constexpr std::size_t max_boundary_chars = 70;
// Spool data is written in batches of this size: a few large writes instead of
// one per network chunk.
constexpr std::size_t spool_batch_bytes = 256 * 1024;
// A chunk at least this large is written as it is, without the batch.
constexpr std::size_t direct_spool_write_bytes = spool_batch_bytes / 2;

[[noreturn]] void throw_malformed(const std::string& why) {
    throw bad_request("multipart: " + why);
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// RFC 9110 token characters.
bool is_tchar(char c) {
    return is_alnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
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

void skip_blanks(std::string_view text, std::size_t& pos) {
    while (pos < text.size() && is_blank(text[pos])) ++pos;
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view take_token(std::string_view text, std::size_t& pos) {
    const std::size_t start = pos;
    while (pos < text.size() && is_tchar(text[pos])) ++pos;
    return text.substr(start, pos - start);
}

// A quoted-string whose opening quote is at `pos`. Only \" and \\ are escapes:
// browsers send other backslashes (Windows paths) as they are.
std::string take_quoted(std::string_view text, std::size_t& pos, std::string_view header) {
    std::string out;
    for (++pos; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (c == '"') {
            ++pos;
            return out;
        }
        if (c == '\\' && pos + 1 < text.size() && (text[pos + 1] == '"' || text[pos + 1] == '\\')) {
            ++pos;
        }
        out += text[pos];
    }
    throw_malformed("unterminated quoted string in " + std::string(header));
}

struct parameter {
    std::string name;  ///< lower-cased
    std::string value;
};

// The parameters from `pos` on: *( OWS ";" OWS [ token "=" ( token / quoted-string ) ] ).
std::vector<parameter> parse_parameters(std::string_view text, std::size_t pos,
                                        std::string_view header) {
    std::vector<parameter> params;
    for (;;) {
        skip_blanks(text, pos);
        if (pos == text.size()) return params;
        if (text[pos] != ';') throw_malformed("unexpected character in " + std::string(header));
        ++pos;
        skip_blanks(text, pos);
        if (pos == text.size() || text[pos] == ';') continue;
        const std::string_view name = take_token(text, pos);
        skip_blanks(text, pos);
        if (name.empty() || pos == text.size() || text[pos] != '=') {
            throw_malformed("bad parameter in " + std::string(header));
        }
        ++pos;
        skip_blanks(text, pos);
        std::string value = pos < text.size() && text[pos] == '"'
                                ? take_quoted(text, pos, header)
                                : std::string(take_token(text, pos));
        params.push_back({ascii_lower(name), std::move(value)});
    }
}

// The parameter `name`, if given; a repeated one is ambiguous and refused.
const parameter* find_parameter(const std::vector<parameter>& params, std::string_view name,
                                std::string_view header) {
    const parameter* found = nullptr;
    for (const auto& p : params) {
        if (p.name != name) continue;
        if (found) throw_malformed("repeated " + p.name + " parameter in " + std::string(header));
        found = &p;
    }
    return found;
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
    part.spool.reset();
}

std::optional<std::string> form_data_boundary(std::string_view content_type) {
    std::size_t pos = 0;
    skip_blanks(content_type, pos);
    const std::string_view type = take_token(content_type, pos);
    if (pos == content_type.size() || content_type[pos] != '/') return std::nullopt;
    ++pos;
    const std::string_view subtype = take_token(content_type, pos);
    if (!iequals(type, "multipart") || !iequals(subtype, "form-data")) return std::nullopt;
    const auto params = parse_parameters(content_type, pos, "Content-Type");
    const parameter* boundary = find_parameter(params, "boundary", "Content-Type");
    if (!boundary) throw_malformed("Content-Type has no boundary parameter");
    check_boundary(boundary->value);
    return boundary->value;
}

multipart_reader::multipart_reader(std::string boundary, multipart_limits limits)
    : delimiter_("\r\n--" + boundary),
      limits_(std::move(limits)),
      budget_(limits_.budget != nullptr ? limits_.budget : &server_memory_budget()) {
    check_boundary(boundary);
    // The first delimiter may open the body without a CRLF before it: read the
    // body as if one had been seen.
    pending_ = "\r\n";
}

void multipart_reader::feed(std::string_view chunk) {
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

std::vector<form_part> multipart_reader::finish() {
    if (state_ == parse_state::finished || state_ == parse_state::failed) {
        throw std::logic_error("multipart: finish after finish or after a failure");
    }
    if (state_ != parse_state::epilogue) {
        const bool any_delimiter = state_ != parse_state::preamble;
        release();
        throw_malformed(any_delimiter ? "body ended before the final delimiter"
                                      : "body holds no delimiter line of its boundary");
    }
    std::vector<form_part> parts = std::move(parts_);
    release();
    state_ = parse_state::finished;
    return parts;
}

// Preamble and content: everything up to the next delimiter. Returns the bytes
// of `data` used; a tail that may begin a delimiter is kept in pending_.
std::size_t multipart_reader::consume_scanning(std::string_view data) {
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
                if (state_ == parse_state::content) take_content(pending_);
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
        if (state_ == parse_state::content) take_content(data.substr(0, before));
        if (m == match::partial) {
            pending_.assign(cr, end);
            return data.size();
        }
        on_delimiter(m == match::close);
        return before + delimiter_.size() + (m == match::close ? 2 : 0);
    }
    if (state_ == parse_state::content) take_content(data);
    return data.size();
}

std::size_t multipart_reader::consume_header_block(std::string_view data) {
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
            throw too_large("multipart: part header block longer than " +
                            std::to_string(limits_.max_part_header_bytes) + " bytes");
        }
        return data.size();
    }
    parse_header_block(std::string_view(header_block_).substr(2, end));
    header_block_.clear();
    state_ = parse_state::content;
    return end + 4 - held;
}

void multipart_reader::on_delimiter(bool close) {
    if (state_ == parse_state::content) end_part();
    state_ = close ? parse_state::epilogue : parse_state::padding;
}

void multipart_reader::start_part() {
    if (parts_.size() >= limits_.max_parts) {
        throw too_large("multipart: more than " + std::to_string(limits_.max_parts) + " parts");
    }
    header_block_.assign("\r\n");
    state_ = parse_state::headers;
}

// `block` holds the header lines, each ended by CRLF, without the empty line.
void multipart_reader::parse_header_block(std::string_view block) {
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
            if (const parameter* p = find_parameter(params, "name", "Content-Disposition")) {
                current_.name = p->value;
            }
            if (const parameter* p = find_parameter(params, "filename", "Content-Disposition")) {
                current_.filename = p->value;
            }
        } else if (iequals(name, "Content-Type")) {
            if (have_type) throw_malformed("repeated Content-Type in a part");
            have_type = true;
            current_.content_type = value;
        }
    }
    if (!have_disposition) throw_malformed("part without Content-Disposition");
}

void multipart_reader::take_content(std::string_view bytes) {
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
bool multipart_reader::keep_in_memory(std::size_t more) {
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
void multipart_reader::move_to_shared_spool() {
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
void multipart_reader::move_to_own_spool() {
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
}

// Appends to the current part's spool range, through a batch buffer when the
// budget has room for one.
void multipart_reader::write_spool(std::string_view bytes) {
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

void multipart_reader::flush_spool() {
    if (spool_batch_.empty()) return;
    platform::write_all_at(current_.spool->file, spool_batch_, spool_write_at_,
                           spool_write_context(spool_path_));
    spool_write_at_ += spool_batch_.size();
    spool_batch_.clear();
}

void multipart_reader::end_part() {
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
std::shared_ptr<platform::temp_file> multipart_reader::open_spool() {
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

void multipart_reader::release() noexcept {
    parts_.clear();
    current_ = form_part{};
    shared_spool_.reset();
    shared_spool_end_ = 0;
    spool_write_at_ = 0;
    std::string().swap(pending_);
    std::string().swap(header_block_);
    std::string().swap(spool_batch_);
    batch_share_.reset();
    memory_total_bytes_ = 0;
    state_ = parse_state::failed;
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
