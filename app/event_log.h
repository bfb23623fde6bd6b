// The event log: one line per event, "<local time> [<LEVEL>] <message>",
// appended to the log file (or standard error) with one write per line, so
// lines from concurrent requests never interleave. Writing never fails the
// caller.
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

/// The line as written for `message` at a time given in milliseconds since the epoch.
std::string format_log_line(level lvl, std::string_view message, long long epoch_ms);

}  // namespace app
