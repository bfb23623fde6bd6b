#include "http/diagnostics.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/console.h"
#include "platform/mutex.h"

namespace http {

namespace {

using clock = std::chrono::steady_clock;

struct rate_state {
    platform::mutex guard;
    diagnostic_rate rate FILEDROP_GUARDED_BY(guard){diagnostic_burst_lines, clock::now()};
    std::uint64_t held_back FILEDROP_GUARDED_BY(guard) = 0;
};

rate_state& state() {
    static rate_state s;
    return s;
}

std::string held_back_line(std::uint64_t count) {
    return "filedrop: " + std::to_string(count) + " more message" + (count == 1 ? "" : "s") +
           " of the HTTP layer held back\n";
}

// Set once at a stop; read by every writer.
std::atomic<bool> stopping{false};

}  // namespace

bool take_diagnostic_line(diagnostic_rate& rate, clock::time_point now) {
    const double elapsed = std::chrono::duration<double>(now - rate.refilled).count();
    rate.refilled = now;
    rate.lines = std::min<double>(diagnostic_burst_lines,
                                  rate.lines + elapsed * diagnostic_lines_per_second);
    if (rate.lines < 1.0) return false;
    rate.lines -= 1.0;
    return true;
}

void pass_over_refusals_at_stop() noexcept {
    stopping.store(true);
}

void write_diagnostic(std::string_view line) noexcept {
    if (stopping.load() && line.find(library_refusal_text) != std::string_view::npos) return;
    try {
        rate_state& s = state();
        std::string text;
        {
            const platform::lock_guard hold(s.guard);
            if (!take_diagnostic_line(s.rate, clock::now())) {
                ++s.held_back;
                return;
            }
            if (s.held_back > 0) {
                text = held_back_line(s.held_back);
                s.held_back = 0;
            }
        }
        text += line;
        if (text.empty() || text.back() != '\n') text += '\n';
        platform::write_standard(platform::standard_stream::error, text);
    } catch (...) {
    }
}

void flush_diagnostics() noexcept {
    try {
        rate_state& s = state();
        std::string text;
        {
            const platform::lock_guard hold(s.guard);
            if (s.held_back == 0 || !take_diagnostic_line(s.rate, clock::now())) return;
            text = held_back_line(s.held_back);
            s.held_back = 0;
        }
        platform::write_standard(platform::standard_stream::error, text);
    } catch (...) {
    }
}

}  // namespace http
