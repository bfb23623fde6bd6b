#include "http/diagnostics.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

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

void write_all(std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Takes one token when there is one; refills at the steady rate first.
bool take_token(rate_state& s) {
    const auto now = clock::now();
    const double elapsed = std::chrono::duration<double>(now - s.refilled).count();
    s.refilled = now;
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

}  // namespace

void write_diagnostic(std::string_view line) noexcept {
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
        write_all(text);
    } catch (...) {
    }
}

void flush_diagnostics() noexcept {
    try {
        rate_state& s = state();
        std::string text;
        {
            const std::lock_guard<std::mutex> hold(s.guard);
            if (s.held_back == 0 || !take_token(s)) return;
            text = held_back_line(s.held_back);
            s.held_back = 0;
        }
        write_all(text);
    } catch (...) {
    }
}

}  // namespace http
