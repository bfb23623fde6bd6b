#include "web/stored_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "app/values.h"
#include "http/media_type.h"
#include "http/percent.h"
#include "store/paths.h"

namespace web {

namespace {

/// The route's prefix; the relative path is what follows it.
constexpr std::string_view uploads_prefix = "/uploads/";

/// Longest raw relative path looked at. The kernel refuses longer paths
/// anyway (PATH_MAX); refusing early keeps a hostile path from being decoded
/// and resolved at all.
constexpr std::size_t max_relative_path_bytes = 4096;

/// Tries of openat2 while renames elsewhere keep it from vouching for a ".."
/// walk (EAGAIN); bounds the work a stream of renames can cause one request.
constexpr int max_openat2_attempts = 8;

/// How a stored file is opened. O_NONBLOCK keeps a FIFO from blocking the
/// open; a regular file ignores it when read. O_NOCTTY keeps a terminal
/// device from becoming the server's controlling terminal.
constexpr int file_open_flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

constexpr std::string_view weekday_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view long_weekday_names[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                   "Thursday", "Friday", "Saturday"};
constexpr std::string_view month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// ---- answers -------------------------------------------------------------

http::response text_answer(int status, std::string_view text) {
    http::response res;
    res.status = status;
    res.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
    res.body = std::string(text);
    return res;
}

http::response not_found() {
    return text_answer(404, "Not Found");
}

/// The answer for a failed file-system call. Every errno is mapped here and
/// only here; what is not expected of a lookup is a server fault.
http::response refusal(int error, std::string_view operation, const std::string& path) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
        case EXDEV:  // the path tried to leave the store
        case ELOOP:
        case ENAMETOOLONG:
        case EINVAL:
        case ENXIO:  // a socket or a device without its driver: not a file
        case ENODEV:
            return not_found();
        case EACCES:
        case EPERM:
            return text_answer(403, "Forbidden");
        case EAGAIN:  // renames kept the kernel from vouching for the path
            return text_answer(503, "Service Unavailable");
        default:
            throw std::system_error(error, std::generic_category(),
                                    std::string(operation) + " " + path);
    }
}

// ---- paths ---------------------------------------------------------------

/// True when `rel` is a non-empty relative path of non-empty components.
/// An empty component stands for a leading "/" (absolute), a "//" or a
/// trailing "/"; none of them names a file of the store.
bool is_plain_relative_path(std::string_view rel) {
    if (rel.empty() || rel.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = rel.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? rel.size() : slash;
        if (end == start) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

/// The store root for calls that take a path; empty means the working directory.
const char* root_path_text(const std::string& root) {
    return root.empty() ? "." : root.c_str();
}

struct opened {
    http::unique_fd fd;
    int error = 0;
    std::string_view operation;
};

opened failed(std::string_view operation) {
    return {http::unique_fd{}, errno, operation};
}

/// openat2 of `rel` beneath `dirfd` with the given RESOLVE_* flags; ENOSYS
/// where the kernel or the headers lack it.
int openat2_beneath(int dirfd, const std::string& rel, std::uint64_t resolve_flags) {
#ifdef SYS_openat2
    open_how how{};
    how.flags = static_cast<std::uint64_t>(file_open_flags);
    how.resolve = resolve_flags;
    int fd = -1;
    // EAGAIN: a rename somewhere on the system raced a ".." walk, so the
    // kernel could not vouch for staying beneath; asking again is safe.
    for (int attempt = 0; attempt < max_openat2_attempts; ++attempt) {
        fd = static_cast<int>(::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how));
        if (fd >= 0 || errno != EAGAIN) break;
    }
    return fd;
#else
    (void)dirfd;
    (void)rel;
    (void)resolve_flags;
    errno = ENOSYS;
    return -1;
#endif
}

struct below_root {
    std::string rest;  ///< free of links and dot components; empty for the root itself
    int error = 0;
    std::string_view operation;
};

/// Where `rel` leads once every link and ".." is resolved, as a path below
/// the store root; EXDEV when it leads outside.
below_root resolve_below_root(const std::string& root, const std::string& rel) {
    using c_path = std::unique_ptr<char, decltype(&std::free)>;
    const c_path real_root(::realpath(root_path_text(root), nullptr), &std::free);
    if (!real_root) return {{}, errno, "realpath"};
    const c_path real(::realpath(store::join_path(root, rel).c_str(), nullptr), &std::free);
    if (!real) return {{}, errno, "realpath"};

    std::string_view base = real_root.get();
    const std::string_view target = real.get();
    if (target == base) return {};
    if (base == "/") base = "";
    // The separator belongs to the check: "/srv/store-old" is not inside "/srv/store".
    if (target.size() <= base.size() + 1 || !target.starts_with(base) ||
        target[base.size()] != '/') {
        return {{}, EXDEV, "realpath"};
    }
    return {std::string(target.substr(base.size() + 1)), 0, {}};
}

/// Opens `rel` for reading beneath the store directory `dirfd` (opened from
/// `root`), never yielding a file outside it.
opened open_below(int dirfd, const std::string& root, const std::string& rel, resolver how) {
    if (how == resolver::kernel) {
        http::unique_fd fd(openat2_beneath(dirfd, rel, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS));
        if (fd) return {std::move(fd), 0, {}};
        const int error = errno;
        if (error != ENOSYS && error != EXDEV) return {http::unique_fd{}, error, "openat2"};
        if (error == EXDEV) {
            // The walk left the root on its way (an absolute link, a ".." above
            // it) but may still end inside, as a link made with the store's
            // absolute path does. Resolve it, then open the link-free result
            // beneath the same directory following no link at all: a link
            // swapped in meanwhile makes the open fail instead of escaping.
            const below_root inside = resolve_below_root(root, rel);
            if (inside.error != 0) return {http::unique_fd{}, inside.error, inside.operation};
            const std::string target = inside.rest.empty() ? "." : inside.rest;
            fd.reset(openat2_beneath(
                dirfd, target, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS));
            if (fd) return {std::move(fd), 0, {}};
            return failed("openat2");
        }
    }
    // Without openat2 the check and the open are two steps: a directory on
    // the checked path that is replaced by a link in between is followed.
    // Only the last component is protected (O_NOFOLLOW); this is not race-free.
    const below_root inside = resolve_below_root(root, rel);
    if (inside.error != 0) return {http::unique_fd{}, inside.error, inside.operation};
    const std::string target = inside.rest.empty() ? "." : inside.rest;
    http::unique_fd fd(::openat(dirfd, target.c_str(), file_open_flags | O_NOFOLLOW));
    if (fd) return {std::move(fd), 0, {}};
    return failed("openat");
}

// ---- validators ----------------------------------------------------------

struct validators {
    std::string etag;           ///< quoted, strong
    std::string last_modified;  ///< IMF-fixdate
    std::int64_t mtime_seconds = 0;
};

/// `value` in lower-case hexadecimal, without leading zeros.
std::string hex(std::uint64_t value) {
    char digits[17];
    const int n =
        std::snprintf(digits, sizeof digits, "%llx", static_cast<unsigned long long>(value));
    return std::string(digits, static_cast<std::size_t>(n));
}

/// `epoch_seconds` as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"),
/// spelled in English whatever the process locale.
std::string http_date(std::int64_t epoch_seconds) {
    using namespace std::chrono;
    const sys_seconds time{seconds{epoch_seconds}};
    const sys_days day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{time - day};
    char text[64];
    const int n = std::snprintf(
        text, sizeof text, "%.3s, %02u %.3s %04d %02d:%02d:%02d GMT",
        weekday_names[weekday{day}.c_encoding()].data(), static_cast<unsigned>(date.day()),
        month_names[static_cast<unsigned>(date.month()) - 1].data(), static_cast<int>(date.year()),
        static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
        static_cast<int>(clock.seconds().count()));
    return std::string(text, static_cast<std::size_t>(n));
}

validators validators_of(const struct stat& st) {
    // Nanoseconds, so that a rewrite of the same size within one second still
    // changes the tag; unsigned arithmetic wraps instead of overflowing.
    const std::uint64_t mtime_ns = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000u +
                                   static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
    validators v;
    v.etag = "\"" + hex(mtime_ns) + "-" + hex(static_cast<std::uint64_t>(st.st_size)) + "\"";
    v.mtime_seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    v.last_modified = http_date(v.mtime_seconds);
    return v;
}

/// A reader over header text, for the date and tag grammars.
struct cursor {
    std::string_view rest;

    bool at_end() const { return rest.empty(); }
    bool take(std::string_view literal) {
        if (!rest.starts_with(literal)) return false;
        rest.remove_prefix(literal.size());
        return true;
    }
    void skip_spaces() {
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
            rest.remove_prefix(1);
    }
    /// Exactly `count` decimal digits.
    std::optional<int> digits(std::size_t count) {
        if (rest.size() < count) return std::nullopt;
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (rest[i] < '0' || rest[i] > '9') return std::nullopt;
            value = value * 10 + (rest[i] - '0');
        }
        rest.remove_prefix(count);
        return value;
    }
    /// The index of the name in `names` that the text starts with.
    template <std::size_t N>
    std::optional<unsigned> one_of(const std::string_view (&names)[N]) {
        for (unsigned i = 0; i < N; ++i) {
            if (take(names[i])) return i;
        }
        return std::nullopt;
    }
};

struct clock_time {
    int hours = 0, minutes = 0, seconds = 0;
};

/// "HH:MM:SS"; a leap second is accepted.
std::optional<clock_time> take_clock(cursor& in) {
    const auto h = in.digits(2);
    if (!h || !in.take(":")) return std::nullopt;
    const auto m = in.digits(2);
    if (!m || !in.take(":")) return std::nullopt;
    const auto s = in.digits(2);
    if (!s || *h > 23 || *m > 59 || *s > 60) return std::nullopt;
    return clock_time{*h, *m, *s};
}

/// The moment a valid calendar date and time of day stand for; nullopt for a day the month lacks.
std::optional<std::int64_t> seconds_since_epoch(int year_number, unsigned month_index,
                                                int day_number, const clock_time& t) {
    using namespace std::chrono;
    const year_month_day date{year{year_number}, month{month_index + 1},
                              day{static_cast<unsigned>(day_number)}};
    if (!date.ok()) return std::nullopt;
    const std::int64_t days_count = sys_days{date}.time_since_epoch().count();
    return days_count * 86400 + t.hours * 3600 + t.minutes * 60 + t.seconds;
}

/// An HTTP-date in any of its three forms: IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"),
/// the obsolete RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT") and asctime
/// ("Sun Nov  6 08:49:37 1994"), as seconds since the epoch.
std::optional<std::int64_t> parse_http_date(std::string_view text) {
    {
        cursor in{text};
        if (in.one_of(weekday_names) && in.take(", ")) {
            const auto day = in.digits(2);
            if (!day || !in.take(" ")) return std::nullopt;
            const auto month = in.one_of(month_names);
            if (!month || !in.take(" ")) return std::nullopt;
            const auto year = in.digits(4);
            if (!year || !in.take(" ")) return std::nullopt;
            const auto t = take_clock(in);
            if (!t || !in.take(" GMT") || !in.at_end()) return std::nullopt;
            return seconds_since_epoch(*year, *month, *day, *t);
        }
    }
    {
        cursor in{text};
        if (in.one_of(long_weekday_names) && in.take(", ")) {
            const auto day = in.digits(2);
            if (!day || !in.take("-")) return std::nullopt;
            const auto month = in.one_of(month_names);
            if (!month || !in.take("-")) return std::nullopt;
            const auto year = in.digits(2);
            if (!year || !in.take(" ")) return std::nullopt;
            const auto t = take_clock(in);
            if (!t || !in.take(" GMT") || !in.at_end()) return std::nullopt;
            // Two-digit years: those from 70 on are the 1900s, the rest the 2000s.
            const int full_year = *year >= 70 ? 1900 + *year : 2000 + *year;
            return seconds_since_epoch(full_year, *month, *day, *t);
        }
    }
    cursor in{text};
    if (!in.one_of(weekday_names) || !in.take(" ")) return std::nullopt;
    const auto month = in.one_of(month_names);
    if (!month || !in.take(" ")) return std::nullopt;
    std::optional<int> day = in.take(" ") ? in.digits(1) : in.digits(2);
    if (!day || !in.take(" ")) return std::nullopt;
    const auto t = take_clock(in);
    if (!t || !in.take(" ")) return std::nullopt;
    const auto year = in.digits(4);
    if (!year || !in.at_end()) return std::nullopt;
    return seconds_since_epoch(*year, *month, *day, *t);
}

/// An entity-tag as read from a header.
struct entity_tag {
    std::string_view opaque;  ///< with its quotes
    bool weak = false;
};

/// The entity-tag at the front of `in`, or nullopt when there is none.
std::optional<entity_tag> take_entity_tag(cursor& in) {
    entity_tag tag;
    tag.weak = in.take("W/");
    const std::string_view start = in.rest;
    if (!in.take("\"")) return std::nullopt;
    while (!in.at_end() && in.rest.front() != '"') {
        const auto c = static_cast<unsigned char>(in.rest.front());
        if (c < 0x21 || c == 0x7f) return std::nullopt;
        in.rest.remove_prefix(1);
    }
    if (!in.take("\"")) return std::nullopt;
    tag.opaque = start.substr(0, start.size() - in.rest.size());
    return tag;
}

/// If-None-Match against the current tag, by weak comparison: "*" or any
/// listed tag with the same opaque part. A malformed list matches nothing.
bool none_match_hits(std::string_view header, std::string_view etag) {
    cursor in{header};
    in.skip_spaces();
    if (in.take("*")) {
        in.skip_spaces();
        return in.at_end();
    }
    while (true) {
        while (!in.at_end() &&
               (in.rest.front() == ',' || in.rest.front() == ' ' || in.rest.front() == '\t')) {
            in.rest.remove_prefix(1);
        }
        if (in.at_end()) return false;
        const auto tag = take_entity_tag(in);
        if (!tag) return false;
        if (tag->opaque == etag) return true;
    }
}

/// True when the client's copy is current: If-None-Match when sent, else If-Modified-Since.
bool not_modified(const http::request& req, const validators& v) {
    if (const auto none_match = req.header_value("If-None-Match")) {
        return none_match_hits(*none_match, v.etag);
    }
    if (const auto since = req.header_value("If-Modified-Since")) {
        const auto date = parse_http_date(*since);
        return date && v.mtime_seconds <= *date;
    }
    return false;
}

/// If-Range: the range applies only while the client's validator is still
/// current: the same strong tag, or exactly the Last-Modified date.
bool if_range_holds(std::string_view header, const validators& v) {
    cursor in{header};
    in.skip_spaces();
    if (in.rest.starts_with("\"") || in.rest.starts_with("W/")) {
        const auto tag = take_entity_tag(in);
        in.skip_spaces();
        return tag && in.at_end() && !tag->weak && tag->opaque == v.etag;
    }
    const auto date = parse_http_date(header);
    return date && *date == v.mtime_seconds;
}

// ---- ranges --------------------------------------------------------------

enum class range_kind { whole, part, unsatisfiable };

struct range_choice {
    range_kind kind = range_kind::whole;
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};

/// Leading decimal digits of `in`, saturated at the largest value: a huge
/// position is still a position, past any file's end.
std::optional<std::uint64_t> take_position(cursor& in) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::optional<std::uint64_t> value;
    while (!in.at_end() && in.rest.front() >= '0' && in.rest.front() <= '9') {
        const auto digit = static_cast<std::uint64_t>(in.rest.front() - '0');
        const std::uint64_t so_far = value.value_or(0);
        value = so_far > (max - digit) / 10 ? max : so_far * 10 + digit;
        in.rest.remove_prefix(1);
    }
    return value;
}

/// The part of a file of `size` bytes that a Range header asks for. Only a
/// single byte range is served; several ranges or a header that does not
/// parse are ignored, and the whole file is sent.
range_choice choose_range(std::string_view header, std::uint64_t size) {
    const std::size_t equals = header.find('=');
    if (equals == std::string_view::npos || !http::iequals(header.substr(0, equals), "bytes")) {
        return {};
    }
    cursor in{header.substr(equals + 1)};
    in.skip_spaces();
    const auto first = take_position(in);
    if (!in.take("-")) return {};
    const auto last = take_position(in);
    in.skip_spaces();
    if (!in.at_end()) return {};

    if (!first) {
        if (!last) return {};
        if (*last == 0) return {range_kind::unsatisfiable};
        // A suffix of an empty file is the empty file, which 206 cannot express.
        if (size == 0) return {};
        const std::uint64_t length = std::min(*last, size);
        return {range_kind::part, size - length, length};
    }
    if (last && *last < *first) return {};
    if (*first >= size) return {range_kind::unsatisfiable};
    const std::uint64_t end = last ? std::min(*last, size - 1) : size - 1;
    return {range_kind::part, *first, end - *first + 1};
}

// ---- the answer ----------------------------------------------------------

http::response file_answer(const http::request& req, http::unique_fd fd, const struct stat& st,
                           std::string_view rel) {
    const validators v = validators_of(st);
    const auto size = static_cast<std::uint64_t>(st.st_size);

    http::response res;
    res.headers.push_back({"ETag", v.etag});
    res.headers.push_back({"Last-Modified", v.last_modified});
    // Stored files can be replaced at any time: caches must ask before reuse.
    res.headers.push_back({"Cache-Control", "no-cache"});
    if (not_modified(req, v)) {
        res.status = 304;
        return res;
    }
    res.headers.push_back({"Accept-Ranges", "bytes"});

    range_choice range;
    const auto range_header = req.header_value("Range");
    // Ranges are defined for GET only; HEAD describes the whole file.
    if (range_header && req.method == "GET") {
        const auto if_range = req.header_value("If-Range");
        if (!if_range || if_range_holds(*if_range, v)) range = choose_range(*range_header, size);
    }

    if (range.kind == range_kind::unsatisfiable) {
        res.status = 416;
        res.headers.push_back({"Content-Range", "bytes */" + std::to_string(size)});
        res.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
        res.body = "Range Not Satisfiable";
        return res;
    }
    res.headers.push_back({"Content-Type", http::media_type_for(rel)});
    // The type comes from the name alone; browsers must not second-guess it.
    res.headers.push_back({"X-Content-Type-Options", "nosniff"});
    if (range.kind == range_kind::part) {
        res.status = 206;
        res.headers.push_back({"Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                    std::to_string(range.first + range.length - 1) +
                                                    "/" + std::to_string(size)});
        res.file = http::file_body{std::move(fd), range.first, range.length};
        return res;
    }
    res.status = 200;
    res.file = http::file_body{std::move(fd), 0, size};
    return res;
}

}  // namespace

http::response serve_stored_file_resolved_by(const http::request& req, resolver how) {
    std::string_view raw = req.raw_path;
    if (!raw.starts_with(uploads_prefix)) return not_found();
    raw.remove_prefix(uploads_prefix.size());
    if (raw.size() > max_relative_path_bytes) return not_found();
    const std::optional<std::string> rel = http::percent_decode(raw);
    if (!rel || !is_plain_relative_path(*rel)) return not_found();

    // Opened afresh for every request: the store directory may be removed and
    // made again while the server runs.
    const std::string& root = app::TARGET_DIR;
    const http::unique_fd dir(::open(root_path_text(root), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return refusal(errno, "open", root_path_text(root));

    opened file = open_below(dir.get(), root, *rel, how);
    if (!file.fd) return refusal(file.error, file.operation, store::join_path(root, *rel));

    struct stat st {};
    if (::fstat(file.fd.get(), &st) != 0)
        return refusal(errno, "fstat", store::join_path(root, *rel));
    if (!S_ISREG(st.st_mode)) return not_found();
    return file_answer(req, std::move(file.fd), st, *rel);
}

http::response serve_stored_file(const http::request& req) {
    return serve_stored_file_resolved_by(req, resolver::kernel);
}

}  // namespace web
