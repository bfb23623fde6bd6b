#include "http/diagnostics.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/console.h"

namespace http {

namespace {

using clock = std::chrono::steady_clock;

struct rate_state {
    std::mutex guard;
    double tokens = diagnostic_burst_lines;
    clock::time_point refilled = clock::now();
    std::uint64_t held_back = 0;
};

rate_state& state() {
    static rate_state s;
    return s;
}

// Takes one token when there is one; refills at the steady rate first.
bool take_token(rate_state& s) {
    const auto now = clock::now();
    const double elapsed = std::chrono::duration<double>(now - s.refilled).count();
    s.refilled = now;
    // Needs the guard held. From empty, 0.2 s earns 0.2 * 5 = 1 token; 4 s or more fills the
    // bucket to 20.
    s.tokens =
        std::min<double>(diagnostic_burst_lines, s.tokens + elapsed * diagnostic_lines_per_second);
    if (s.tokens < 1.0) return false;
    s.tokens -= 1.0;
    return true;
}

std::string held_back_line(std::uint64_t count) {
    return "filedrop: " + std::to_string(count) + " more message" + (count == 1 ? "" : "s") +
           " of the HTTP layer held back\n";
}

// Set once at a stop; read by every writer.
std::atomic<bool> stopping{false};

}  // namespace

void pass_over_refusals_at_stop() noexcept {
    stopping.store(true);
}

void write_diagnostic(std::string_view line) noexcept {
    if (stopping.load() && line.find(library_refusal_text) != std::string_view::npos) return;
    try {
        rate_state& s = state();
        std::string text;
        {
            const std::lock_guard<std::mutex> hold(s.guard);
            if (!take_token(s)) {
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
            const std::lock_guard<std::mutex> hold(s.guard);
            // The count is tested first, so an idle flush spends no token.
            if (s.held_back == 0 || !take_token(s)) return;
            text = held_back_line(s.held_back);
            s.held_back = 0;
        }
        platform::write_standard(platform::standard_stream::error, text);
    } catch (...) {
    }
}

}  // namespace http
