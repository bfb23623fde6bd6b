// Messages of the HTTP layer itself (the library's complaints about clients,
// handler failures) on standard error, rate-limited: a burst of lines goes
// out at once, after that a few a second; the lines held back are counted,
// and their number goes out with the next line that may (or with
// flush_diagnostics). A flood of faulty clients can't flood the console, and
// writing to it never costs more than a counter increment. Thread-safe;
// never throws.
#pragma once

#include <string_view>

namespace http {

/// Lines that may go out at once after a quiet spell.
inline constexpr unsigned diagnostic_burst_lines = 20;
/// Lines a second after the burst is spent.
inline constexpr unsigned diagnostic_lines_per_second = 5;

/// Writes one line (a newline is added) unless the rate is spent.
void write_diagnostic(std::string_view line) noexcept;

/// Says how many lines were held back, when some were and the rate allows it.
void flush_diagnostics() noexcept;

/// The library's text for a request that the server ends by refusing to go on: at a stop the
/// server refuses the body bytes still arriving, which is no error.
inline constexpr std::string_view library_refusal_text =
    "Application reported internal error, closing connection.";

/// From now on (a stop), lines of the library that report the server's own refusal
/// (library_refusal_text) are not written.
void pass_over_refusals_at_stop() noexcept;

}  // namespace http
