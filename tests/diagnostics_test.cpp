// The diagnostics' rate limit: a burst at once, then a steady rate, and a
// quiet spell that fills the burst again but no further.
#include "http/diagnostics.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;

TEST(Diagnostics, ABurstThenASteadyRate) {
    const auto start = std::chrono::steady_clock::time_point{} + 1h;
    const struct {
        const char* what;
        std::chrono::milliseconds after;  // since the start
        unsigned lines_tried;
        unsigned lines_out;
    } cases[] = {
        {"the burst at once", 0ms, http::diagnostic_burst_lines + 5, http::diagnostic_burst_lines},
        {"nothing left a moment later", 100ms, 3, 0},
        {"a second later, a second's worth", 1100ms, 10, http::diagnostic_lines_per_second},
        {"another second on, as many again", 2100ms, 10, http::diagnostic_lines_per_second},
        {"after a quiet minute, the burst and no more", 61600ms, 100, http::diagnostic_burst_lines},
    };
    http::diagnostic_rate rate{http::diagnostic_burst_lines, start};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unsigned out = 0;
        for (unsigned i = 0; i < c.lines_tried; ++i) {
            if (http::take_diagnostic_line(rate, start + c.after)) ++out;
        }
        EXPECT_EQ(out, c.lines_out);
    }
}

}  // namespace
