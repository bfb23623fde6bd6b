#include "http/file_response.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace http {

namespace {

constexpr std::string_view weekday_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view long_weekday_names[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                   "Thursday", "Friday", "Saturday"};
constexpr std::string_view month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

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

validators validators_of(const platform::file_info& info) {
    // Nanoseconds, so that a rewrite of the same size within one second still
    // changes the tag; a time before 1970 wraps as unsigned arithmetic does.
    constexpr std::int64_t ns_per_second = 1'000'000'000;
    const std::int64_t ns = info.modified_ns;
    validators v;
    v.etag = "\"" + hex(static_cast<std::uint64_t>(ns)) + "-" + hex(info.size) + "\"";
    // Whole seconds, rounded down also before 1970.
    v.mtime_seconds = ns / ns_per_second - (ns % ns_per_second < 0 ? 1 : 0);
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

/// An If-Match or If-None-Match list against the current tag: "*" or any
/// listed tag with the same opaque part. By strong comparison (If-Match) a
/// weak tag never matches; by weak comparison (If-None-Match) it does. A
/// malformed list matches nothing.
bool list_hits(std::string_view header, std::string_view etag, bool strong) {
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
        if (tag->opaque == etag && !(strong && tag->weak)) return true;
    }
}

/// True when a precondition of the client's fails: If-Match when sent,
/// else If-Unmodified-Since (a date that does not parse is ignored).
bool precondition_fails(const request& req, const validators& v) {
    if (const auto match = req.header_value("If-Match")) {
        return !list_hits(*match, v.etag, true);
    }
    if (const auto since = req.header_value("If-Unmodified-Since")) {
        const auto date = parse_http_date(*since);
        return date && v.mtime_seconds > *date;
    }
    return false;
}

/// True when the client's copy is current: If-None-Match when sent, else If-Modified-Since.
bool not_modified(const request& req, const validators& v) {
    if (const auto none_match = req.header_value("If-None-Match")) {
        return list_hits(*none_match, v.etag, false);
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
    if (equals == std::string_view::npos || !iequals(header.substr(0, equals), "bytes")) {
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

/// The descriptor the server sends a file body from: the file itself on POSIX systems, a C
/// runtime descriptor that owns the handle on Windows.
platform::unique_descriptor answer_descriptor(platform::unique_handle file) {
    return platform::release_to_descriptor(std::move(file));
}

}  // namespace

response file_response(const request& req, platform::unique_handle file,
                       const platform::file_info& info, std::string media_type) {
    const validators v = validators_of(info);
    const std::uint64_t size = info.size;

    response res;
    res.headers.push_back({"ETag", v.etag});
    res.headers.push_back({"Last-Modified", v.last_modified});
    // Stored files can be replaced at any time: caches must ask before reuse.
    res.headers.push_back({"Cache-Control", "no-cache"});
    // The order of evaluation: If-Match, If-Unmodified-Since, then
    // If-None-Match, If-Modified-Since, then If-Range.
    if (precondition_fails(req, v)) {
        res.status = 412;
        res.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
        res.body = "Precondition Failed";
        return res;
    }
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
    res.headers.push_back({"Content-Type", std::move(media_type)});
    // The type comes from the name alone; browsers must not second-guess it.
    res.headers.push_back({"X-Content-Type-Options", "nosniff"});
    if (range.kind == range_kind::part) {
        res.status = 206;
        res.headers.push_back({"Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                    std::to_string(range.first + range.length - 1) +
                                                    "/" + std::to_string(size)});
        res.file = file_body{answer_descriptor(std::move(file)), range.first, range.length};
        return res;
    }
    res.status = 200;
    res.file = file_body{answer_descriptor(std::move(file)), 0, size};
    return res;
}

}  // namespace http
