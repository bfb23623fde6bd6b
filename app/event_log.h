// The event log: one line per event, "<local time> [<LEVEL>] <message>",
// ended as text lines end on this platform (CR LF on Windows), appended to
// the log file (or standard error) with one write per line, so lines from
// concurrent requests never interleave. Lines are written in the system's
// code page (UTF-8 on POSIX systems, the ANSI code page on Windows), each
// character it lacks as a backslash escape; on a Windows console (no log
// file, standard error not redirected) they are written as UTF-16 text, so
// that every character shows. Writing never fails the caller.
#pragma once

#include <string>
#include <string_view>

namespace app {

enum class level { info, error };

/// Opens `path` for appending (created if absent); empty means standard error.
/// Throws std::system_error naming the path when it can't be opened.
void open_event_log(const std::string& path);

/// Appends one event. The message is written literally; failures are swallowed.
void log_event(level lvl, std::string_view message) noexcept;

/// Returns once the lines appended so far are on stable storage (where the log is a file;
/// standard error on a terminal or a pipe has nothing to flush). Failures are swallowed.
void sync_event_log() noexcept;

/// The line for `message` at a time given in milliseconds since the epoch, in UTF-8.
std::string format_log_line(level lvl, std::string_view message, long long epoch_ms);

/// The bytes written for the UTF-8 `line` on a system whose code page is `code_page`: the
/// line itself for UTF-8 (65001), else encode_for_code_page's text with its escapes.
std::string encode_log_line(std::string_view line, unsigned code_page);

}  // namespace app
