// Messages of the HTTP layer itself (the library's complaints about clients,
// handler failures) on standard error, rate-limited: a burst of lines goes
// out at once, after that a few a second; the lines held back are counted,
// and their number goes out with the next line that may (or with
// flush_diagnostics). A flood of faulty clients can't flood the console, and
// writing to it never costs more than a counter increment. Thread-safe;
// never throws.
#pragma once

#include <chrono>
#include <string_view>

namespace http {

/// Lines that may go out at once after a quiet spell.
inline constexpr unsigned diagnostic_burst_lines = 20;
/// Lines a second after the burst is spent.
inline constexpr unsigned diagnostic_lines_per_second = 5;

/// The rate limit: a bucket of lines that may go out, refilled at
/// diagnostic_lines_per_second up to diagnostic_burst_lines.
struct diagnostic_rate {
    double lines = diagnostic_burst_lines;
    std::chrono::steady_clock::time_point refilled;
};

/// Whether a line may go out at `now`: refills `rate` for the time since it was last
/// refilled, then takes a line from it when it holds one. Pure but for `rate`.
bool take_diagnostic_line(diagnostic_rate& rate, std::chrono::steady_clock::time_point now);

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
