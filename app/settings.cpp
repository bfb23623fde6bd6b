#include "app/settings.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "app/code_page.h"
#include "platform/files.h"
#include "platform/process.h"

namespace app {

namespace {

constexpr std::string_view config_file_name = "config.ini";
constexpr std::string_view settings_section = "settings";
constexpr std::string_view default_section = "DEFAULT";

/// Nested "%(name)s" references followed at most; stops reference cycles.
constexpr int max_reference_depth = 10;
/// Bytes that interpolation may produce for one looked-up value; protects against
/// exponential growth when every level of references repeats the level below.
constexpr std::size_t max_interpolated_bytes = 16 * 1024 * 1024;
/// Longest text quoted in an error message, so a huge value can't flood the diagnostic.
constexpr std::size_t max_quoted_bytes = 200;

/// The white space that trimming removes (every Unicode white-space character).
bool is_space(char32_t c) {
    return c == U' ' || (c >= U'\t' && c <= U'\r') || (c >= 0x1C && c <= 0x1F) || c == 0x85 ||
           c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

std::u32string_view trim_end(std::u32string_view text) {
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

std::u32string_view trim(std::u32string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    return trim_end(text);
}

/// The code point of strict UTF-8 starting at `text[at]`, advancing `at` past it; nullopt
/// for an ill-formed sequence (stray or missing continuation, overlong, surrogate, > U+10FFFF).
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
        ++at;
        return lead;
    }
    std::size_t length = 0;
    char32_t c = 0;
    // The range allowed for the second byte; it is narrower than 80..BF after some leads.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        c = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        c = lead & 0x0Fu;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        c = lead & 0x07u;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return std::nullopt;
    }
    if (text.size() - at < length) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        if (next < low || next > high) return std::nullopt;
        low = 0x80;
        high = 0xBF;
        c = (c << 6) | (next & 0x3Fu);
    }
    at += length;
    return c;
}

/// Code points of `text`, which is known to be well-formed UTF-8.
std::u32string decode_valid(std::string_view text) {
    std::u32string out;
    std::size_t at = 0;
    while (at < text.size()) {
        if (const auto c = next_code_point(text, at)) {
            out.push_back(*c);
        } else {
            out.push_back(U'\uFFFD');
            ++at;
        }
    }
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string to_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char32_t c : text) append_utf8(out, c);
    return out;
}

/// `text` in double quotes for a message: tab, LF and CR as \t, \n, \r, other controls and
/// invisible format characters as \u{hex} (a byte-order mark shows as \u{feff}), cut after
/// max_quoted_bytes.
std::string quote(std::u32string_view text) {
    static constexpr char hex_digits[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char32_t c : text) {
        if (out.size() > max_quoted_bytes) {
            out += "...";
            break;
        }
        const auto type = u_charType(static_cast<UChar32>(c));
        if (c == U'\t') {
            out += "\\t";
        } else if (c == U'\n') {
            out += "\\n";
        } else if (c == U'\r') {
            out += "\\r";
        } else if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_LINE_SEPARATOR ||
                   type == U_PARAGRAPH_SEPARATOR) {
            std::string hex;
            for (char32_t rest = c; hex.empty() || rest != 0; rest >>= 4) {
                hex.insert(hex.begin(), hex_digits[rest & 0xF]);
            }
            out += "\\u{" + hex + "}";
        } else {
            append_utf8(out, c);
        }
    }
    return out + "\"";
}

std::string quote(std::string_view utf8) {
    return quote(decode_valid(utf8));
}

/// Full Unicode lower case with the root locale's mapping, as keys are stored.
std::string lower_case(std::string_view utf8) {
    if (utf8.size() > INT32_MAX) throw std::length_error("settings key longer than 2 GiB");
    std::string out;
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower("", 0,
                              icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())),
                              sink, nullptr, status);
    if (U_FAILURE(status)) throw std::bad_alloc();
    return out;
}

[[noreturn]] void fail_parse(std::string_view file_name, std::size_t line_number,
                             std::string_view cause) {
    throw std::runtime_error(std::string(file_name) + ":" + std::to_string(line_number) + ": " +
                             std::string(cause));
}

/// The lines of `text`, decoded as strict UTF-8 and split at LF, CR LF and lone CR.
std::vector<std::u32string> decode_lines(std::string_view text, std::string_view file_name) {
    std::vector<std::u32string> lines(1);
    std::size_t line_start = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        if (text[at] == '\n' || text[at] == '\r') {
            if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') ++at;
            ++at;
            line_start = at;
            lines.emplace_back();
        } else if (const auto c = next_code_point(text, at)) {
            lines.back().push_back(*c);
        } else {
            fail_parse(
                file_name, lines.size(),
                "invalid UTF-8 at byte " + std::to_string(at - line_start + 1) + " of the line");
        }
    }
    return lines;
}

/// A key's value as read: its lines, joined when parsing ends.
struct raw_value {
    std::size_t line_number = 0;
    std::vector<std::u32string> lines;
};

struct raw_section {
    std::size_t line_number = 0;
    std::map<std::string, raw_value, std::less<>> keys;
};

using key_values = std::map<std::string, std::string, std::less<>>;

/// One section as parsed: its values as written, and where it and each key stand.
struct parsed_section {
    std::size_t line_number = 0;  ///< of its first header
    key_values keys;
    std::map<std::string, std::size_t, std::less<>> key_lines;
};
using parsed_sections = std::map<std::string, parsed_section, std::less<>>;

/// The value's lines joined with LF, trailing empty lines and white space removed.
std::string join_value(const std::vector<std::u32string>& lines) {
    std::u32string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) joined += U'\n';
        joined += lines[i];
    }
    return to_utf8(trim_end(joined));
}

/// Every section's keys and values as written (not interpolated). Throws on any bad line.
parsed_sections parse_sections(const std::vector<std::u32string>& lines,
                               std::string_view file_name) {
    std::map<std::string, raw_section, std::less<>> sections;
    raw_section* section = nullptr;  // null before the first header
    std::string_view section_name;
    raw_value* value = nullptr;    // the current key's value; null right after a header
    std::size_t value_indent = 0;  // indentation of the current key's line

    for (std::size_t index = 0; index < lines.size(); ++index) {
        const std::size_t line_number = index + 1;
        const std::u32string_view line = lines[index];
        std::size_t indent = 0;
        while (indent < line.size() && is_space(line[indent])) ++indent;
        const std::u32string_view text = trim(line.substr(indent));

        if (!text.empty() && (text.front() == U'#' || text.front() == U';')) continue;
        if (text.empty()) {
            if (value) value->lines.emplace_back();
            continue;
        }
        if (value && indent > value_indent) {
            value->lines.emplace_back(text);
            continue;
        }
        if (text.front() == U'[') {
            const std::size_t close = text.rfind(U']');
            if (close != std::u32string_view::npos && close > 1) {
                std::string name = to_utf8(text.substr(1, close - 1));
                const auto found = sections.find(name);
                if (found != sections.end() && name != default_section) {
                    fail_parse(file_name, line_number,
                               "duplicate section " + quote(name) + " (first at line " +
                                   std::to_string(found->second.line_number) + ")");
                }
                const auto entered =
                    sections.try_emplace(std::move(name), raw_section{line_number, {}}).first;
                section = &entered->second;
                section_name = entered->first;
                value = nullptr;
                continue;
            }
        }
        if (!section) {
            fail_parse(file_name, line_number,
                       "text before the first section header: " + quote(text));
        }
        const std::size_t separator = text.find_first_of(U"=:");
        if (separator == std::u32string_view::npos) {
            fail_parse(
                file_name, line_number,
                "neither a section header nor \"key = value\" or \"key: value\": " + quote(text));
        }
        const std::u32string_view key_text = trim_end(text.substr(0, separator));
        if (key_text.empty()) fail_parse(file_name, line_number, "empty key in " + quote(text));
        std::string key = lower_case(to_utf8(key_text));
        const auto found = section->keys.find(key);
        if (found != section->keys.end()) {
            fail_parse(file_name, line_number,
                       "duplicate key " + quote(key) + " in section " + quote(section_name) +
                           " (first at line " + std::to_string(found->second.line_number) + ")");
        }
        value = &section->keys
                     .try_emplace(
                         std::move(key),
                         raw_value{line_number, {std::u32string(trim(text.substr(separator + 1)))}})
                     .first->second;
        value_indent = indent;
    }

    parsed_sections parsed;
    for (const auto& [name, raw] : sections) {
        parsed_section& section_out = parsed[name];
        section_out.line_number = raw.line_number;
        for (const auto& [key, raw_val] : raw.keys) {
            section_out.keys.emplace(key, join_value(raw_val.lines));
            section_out.key_lines.emplace(key, raw_val.line_number);
        }
    }
    return parsed;
}

/// The keys that lookups reached, by section.
struct used_keys {
    std::set<std::string, std::less<>> settings;
    std::set<std::string, std::less<>> defaults;
};

/// One looked-up value's interpolation: where references resolve, what the messages name,
/// and the work done so far.
struct interpolation {
    std::string_view file_name;
    const key_values& settings_keys;
    const key_values* default_keys;  // null when there is no DEFAULT section
    std::string_view key;            // the key looked up
    std::string_view raw;            // its value as written
    used_keys& used;                 // every key a lookup reached, in either section
    std::size_t produced_bytes = 0;
    /// Expansions by (name, depth), so repeated references cost their length, not their work again.
    std::map<std::pair<std::string, int>, std::string> expanded = {};
};

[[noreturn]] void fail_lookup(const interpolation& run, std::string_view cause) {
    throw std::runtime_error(std::string(run.file_name) + ": key " + quote(run.key) + " = " +
                             quote(run.raw) + ": " + std::string(cause));
}

/// Where a failing text stands, for the message: nothing at the top, else the referenced key.
std::string where(std::string_view owner, int depth) {
    return depth == 0 ? std::string() : " in the value of " + quote(owner);
}

const std::string* find_reference(const interpolation& run, std::string_view name) {
    if (const auto found = run.settings_keys.find(name); found != run.settings_keys.end()) {
        run.used.settings.insert(found->first);
        return &found->second;
    }
    if (run.default_keys) {
        if (const auto found = run.default_keys->find(name); found != run.default_keys->end()) {
            run.used.defaults.insert(found->first);
            return &found->second;
        }
    }
    return nullptr;
}

void append_counted(interpolation& run, std::string& out, std::string_view piece) {
    run.produced_bytes += piece.size();
    if (run.produced_bytes > max_interpolated_bytes) {
        fail_lookup(run, "interpolation produces more than " +
                             std::to_string(max_interpolated_bytes) + " bytes");
    }
    out.append(piece);
}

std::string interpolate(interpolation& run, std::string_view text, std::string_view owner,
                        int depth);

/// The value of key `name`, reached through `depth` references, interpolated in turn.
const std::string& expand(interpolation& run, const std::string& name, const std::string& value,
                          int depth) {
    if (value.find('%') == std::string::npos) return value;
    auto memo_key = std::make_pair(name, depth);
    if (const auto found = run.expanded.find(memo_key); found != run.expanded.end()) {
        return found->second;
    }
    std::string result = interpolate(run, value, name, depth);
    return run.expanded.emplace(std::move(memo_key), std::move(result)).first->second;
}

/// `text` (the value of `owner`, reached through `depth` references) with "%%" and
/// "%(name)s" replaced.
std::string interpolate(interpolation& run, std::string_view text, std::string_view owner,
                        int depth) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t percent = text.find('%', at);
        append_counted(run, out, text.substr(at, percent - at));
        if (percent == std::string_view::npos) break;
        const char next = percent + 1 < text.size() ? text[percent + 1] : '\0';
        if (next == '%') {
            append_counted(run, out, "%");
            at = percent + 2;
        } else if (next == '(') {
            const std::size_t close = text.find(')', percent + 2);
            if (close == std::string_view::npos || close == percent + 2 ||
                close + 1 >= text.size() || text[close + 1] != 's') {
                fail_lookup(run,
                            "\"%(\" without a name and a closing \")s\"" + where(owner, depth));
            }
            const std::string name = lower_case(text.substr(percent + 2, close - percent - 2));
            const std::string* value = find_reference(run, name);
            if (!value) {
                fail_lookup(run, "reference to unknown key " + quote(name) + where(owner, depth));
            }
            if (depth + 1 > max_reference_depth) {
                fail_lookup(run, "references nested deeper than " +
                                     std::to_string(max_reference_depth) + " (at " + quote(name) +
                                     ")");
            }
            append_counted(run, out, expand(run, name, *value, depth + 1));
            at = close + 2;
        } else {
            fail_lookup(run, "\"%\" not followed by \"%\" or \"(name)s\"" + where(owner, depth));
        }
    }
    return out;
}

/// `text` read as an integer the forgiving way, in plain ASCII decimal; nullopt if it isn't one.
std::optional<std::string> plain_decimal(std::string_view text) {
    const std::u32string code_points = decode_valid(text);
    std::u32string_view rest = trim(code_points);
    bool negative = false;
    if (!rest.empty() && (rest.front() == U'+' || rest.front() == U'-')) {
        negative = rest.front() == U'-';
        rest.remove_prefix(1);
    }
    const auto digit_value = [](char32_t c) {
        return u_isdigit(static_cast<UChar32>(c)) ? u_charDigitValue(static_cast<UChar32>(c)) : -1;
    };
    std::string digits;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const int d = digit_value(rest[i]);
        if (d >= 0 && d <= 9) {
            digits.push_back(static_cast<char>('0' + d));
        } else if (rest[i] == U'_' && i > 0 && i + 1 < rest.size() &&
                   digit_value(rest[i - 1]) >= 0 && digit_value(rest[i + 1]) >= 0) {
            continue;
        } else {
            return std::nullopt;
        }
    }
    if (digits.empty()) return std::nullopt;
    const std::size_t first_nonzero = digits.find_first_not_of('0');
    if (first_nonzero == std::string::npos) return "0";
    return (negative ? "-" : "") + digits.substr(first_nonzero);
}

/// A looked-up value: as written, and interpolated.
struct looked_up {
    std::string raw;
    std::string value;
};

/// The value of `key` from `settings` (or DEFAULT); nullopt when neither has it.
std::optional<looked_up> look_up(const key_values& settings_keys, const key_values* default_keys,
                                 std::string_view key, std::string_view file_name,
                                 used_keys& used) {
    interpolation run{file_name, settings_keys, default_keys, key, {}, used};
    const std::string* raw = find_reference(run, key);
    if (!raw) return std::nullopt;
    run.raw = *raw;
    return looked_up{*raw, interpolate(run, *raw, key, 0)};
}

/// What to do about a key that no lookup reached, for its warning.
std::string unused_key_hint(std::string_view key, bool in_default) {
    std::string spelled(key);
    std::replace_if(
        spelled.begin(), spelled.end(), [](char c) { return c == '-' || c == ' '; }, '_');
    for (const std::string_view known : {"target_dir", "port", "log_file"}) {
        if (spelled == known && key != known) return "did you mean " + quote(known) + "?";
    }
    if (in_default) return "no value that is read takes it";
    return "the keys read are target_dir, port and log_file";
}

/// One warning per section and key of `sections` that no lookup reached.
std::vector<std::string> unused_settings(const parsed_sections& sections, const used_keys& used,
                                         std::string_view file_name) {
    const bool have_settings = sections.contains(settings_section);
    std::vector<std::pair<std::size_t, std::string>> found;
    const auto at = [&](std::size_t line_number) {
        return std::string(file_name) + ":" + std::to_string(line_number) + ": ";
    };
    for (const auto& [name, section] : sections) {
        const bool is_default = name == default_section;
        if (name != settings_section && !(is_default && have_settings)) {
            std::string hint = is_default ? "it only fills in for [settings], which is missing"
                                          : "only [settings] is read, spelled so";
            found.emplace_back(section.line_number, at(section.line_number) + "section " +
                                                        quote(name) + " is never used: " + hint);
            continue;
        }
        const auto& reached = is_default ? used.defaults : used.settings;
        for (const auto& [key, line_number] : section.key_lines) {
            if (reached.contains(key)) continue;
            found.emplace_back(line_number,
                               at(line_number) + "key " + quote(key) + " in " + quote(name) +
                                   " is never used: " + unused_key_hint(key, is_default));
        }
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> warnings;
    for (auto& [line_number, text] : found) warnings.push_back(std::move(text));
    return warnings;
}

/// Fails when `bytes` begin with a byte-order mark, which some Windows editors
/// put before UTF-8 and UTF-16 text: it would read as text before the first
/// section header, whatever the code page.
void refuse_byte_order_mark(std::string_view bytes, std::string_view file_name) {
    std::string_view kind;
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        kind = "a UTF-8 byte-order mark (EF BB BF)";
    } else if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
        kind = "a UTF-16 byte-order mark: the file is UTF-16";
    } else {
        return;
    }
    fail_parse(file_name, 1,
               "the file begins with " + std::string(kind) +
                   "; save it as UTF-8 without a byte-order mark");
}

/// The line of `key` in [settings], else in [DEFAULT], where a lookup found it.
std::size_t key_line(const parsed_sections& sections, std::string_view key) {
    for (const std::string_view name : {settings_section, default_section}) {
        const auto section = sections.find(name);
        if (section == sections.end()) continue;
        const auto line = section->second.key_lines.find(key);
        if (line != section->second.key_lines.end()) return line->second;
    }
    return 0;
}

/// A warning when the path `value` of `key` looks like shell or quoting syntax, which the
/// dialect has none of: a leading "~" names a folder "~" and quotes are part of the name.
std::optional<std::string> literal_value_warning(const parsed_sections& sections,
                                                 std::string_view key, const std::string& value,
                                                 std::string_view file_name) {
    std::string why;
    if (value.starts_with('~')) {
        why = "a leading \"~\" is no home folder here (write the full path)";
    } else if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
               value.back() == value.front()) {
        why = "the quotes are part of the name (write it without them)";
    } else {
        return std::nullopt;
    }
    return std::string(file_name) + ":" + std::to_string(key_line(sections, key)) + ": " +
           std::string(key) + " " + quote(value) + " is used literally: " + why;
}

}  // namespace

settings parse_settings(std::string_view text, std::string_view file_name) {
    refuse_byte_order_mark(text, file_name);
    const parsed_sections sections = parse_sections(decode_lines(text, file_name), file_name);
    settings result;
    used_keys used;
    const auto settings_keys = sections.find(settings_section);
    if (settings_keys == sections.end()) {
        result.unused = unused_settings(sections, used, file_name);
        return result;
    }
    const auto default_keys = sections.find(default_section);
    const key_values* defaults =
        default_keys == sections.end() ? nullptr : &default_keys->second.keys;
    const key_values& keys = settings_keys->second.keys;

    if (auto found = look_up(keys, defaults, "target_dir", file_name, used)) {
        result.target_dir = std::move(found->value);
    }
    if (auto found = look_up(keys, defaults, "port", file_name, used)) {
        auto port = plain_decimal(found->value);
        if (!port) {
            throw std::runtime_error(
                std::string(file_name) + ": key \"port\" = " + quote(found->raw) +
                (found->raw == found->value ? "" : " (interpolated " + quote(found->value) + ")") +
                ": not an integer");
        }
        result.port = std::move(*port);
    }
    if (auto found = look_up(keys, defaults, "log_file", file_name, used)) {
        result.log_file = std::move(found->value);
    }
    for (const auto& [key, value] :
         {std::pair<std::string_view, const std::string&>{"target_dir", result.target_dir},
          {"log_file", result.log_file}}) {
        if (auto warning = literal_value_warning(sections, key, value, file_name)) {
            result.literal.push_back(std::move(*warning));
        }
    }
    result.unused = unused_settings(sections, used, file_name);
    return result;
}

settings parse_settings_in_code_page(std::string_view bytes, unsigned code_page,
                                     std::string_view file_name) {
    // A UTF-8 mark read in another code page says how to save the file for it; any other
    // mark fails as parse_settings says.
    if (auto error = byte_order_mark_error(bytes, code_page, file_name)) {
        throw std::runtime_error(*error);
    }
    if (code_page == utf8_code_page) return parse_settings(bytes, file_name);
    refuse_byte_order_mark(bytes, file_name);
    std::string text;
    try {
        text = decode_from_code_page(bytes, code_page);
    } catch (const std::exception& e) {
        std::string message = std::string(file_name) + ": " + e.what();
        if (is_utf8_beyond_ascii(bytes)) {
            message += "; the file is UTF-8, but it is read in code page " +
                       std::to_string(code_page) +
                       ", the system's ANSI code page: " + how_to_save_text(code_page);
        }
        throw std::runtime_error(message);
    }
    settings result = parse_settings(text, file_name);
    result.code_page_warning = utf8_read_in_code_page_warning(bytes, code_page, file_name);
    return result;
}

settings load_settings() {
    const std::string path(config_file_name);
    platform::unique_handle file;
    try {
        file = platform::open_for_reading(path);
        // A directory opens (on Linux, and on Windows too) and then can't be read: it counts
        // as absent.
        if (platform::info_of(file, path).kind == platform::entry_kind::directory) return {};
    } catch (const std::system_error&) {
        return {};
    }
    std::string text;
    std::string block(64 * 1024, '\0');
    try {
        while (const std::size_t n = platform::read_some(file, block.data(), block.size(), path)) {
            text.append(block, 0, n);
        }
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), path + ": read failed");
    }
    settings result =
        parse_settings_in_code_page(text, platform::system_code_page(), config_file_name);
    result.file_read = true;
    return result;
}

}  // namespace app
