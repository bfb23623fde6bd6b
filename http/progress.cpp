#include "http/progress.h"

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include "platform/console.h"
#include "platform/process.h"

namespace http {

namespace {

using clock = std::chrono::steady_clock;

/// How often the reporter looks at the bodies in flight.
constexpr std::chrono::milliseconds progress_look_every{500};

struct tracked_bodies {
    std::mutex lock;
    std::vector<body_progress*> bodies;
    bool reporting = false;
};

tracked_bodies& tracked() {
    static tracked_bodies all;
    return all;
}

void untrack(body_progress* progress) noexcept {
    auto& all = tracked();
    {
        std::lock_guard<std::mutex> hold(all.lock);
        std::erase(all.bodies, progress);
    }
    delete progress;
}

/// `bytes` in B, KiB, MiB or GiB with one decimal.
std::string amount(double bytes) {
    static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    std::size_t unit = 0;
    while (bytes >= 1024 && unit + 1 < std::size(units)) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

/// One look at every body: a line for each that is due and has grown since its last one.
void report_due(clock::time_point now) {
    std::string lines;
    auto& all = tracked();
    std::unique_lock<std::mutex> hold(all.lock);
    for (body_progress* body : all.bodies) {
        if (now - body->started < progress_after || now - body->told_at < progress_every) {
            continue;
        }
        const std::uint64_t bytes = body->bytes.load(std::memory_order_relaxed);
        if (bytes == body->bytes_told) continue;
        lines += progress_line(*body, now, bytes);
        body->bytes_told = bytes;
        body->told_at = now;
    }
    // Each line whole in the one write, which a slow console may hold up: not the requests.
    hold.unlock();
    if (!lines.empty()) platform::write_standard(platform::standard_stream::output, lines);
}

}  // namespace

std::shared_ptr<body_progress> track_body(std::string label,
                                          std::optional<std::uint64_t> expected) {
    auto& all = tracked();
    std::lock_guard<std::mutex> hold(all.lock);
    if (!all.reporting) return nullptr;
    std::shared_ptr<body_progress> progress(new body_progress, untrack);
    progress->label = std::move(label);
    progress->expected = expected;
    all.bodies.push_back(progress.get());
    return progress;
}

std::string progress_line(const body_progress& progress, clock::time_point now,
                          std::uint64_t bytes) {
    const std::tm local = platform::local_time(std::time(nullptr));
    char when[32] = "";
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S ", &local);
    const double seconds = std::chrono::duration<double>(now - progress.told_at).count();
    const double rate =
        seconds > 0 ? static_cast<double>(bytes - progress.bytes_told) / seconds : 0;
    std::string line =
        when + progress.label + " receiving: " + amount(static_cast<double>(bytes)) + " so far";
    if (progress.expected) line += " (of " + amount(static_cast<double>(*progress.expected)) + ")";
    return line + ", " + amount(rate) + "/s\n";
}

progress_reporter start_progress_reporter() {
    {
        std::lock_guard<std::mutex> hold(tracked().lock);
        tracked().reporting = true;
    }
    progress_reporter reporter;
    reporter.thread = std::jthread([](std::stop_token stop) {
        std::mutex idle;
        std::condition_variable_any wake;
        std::unique_lock<std::mutex> hold(idle);
        while (!stop.stop_requested()) {
            wake.wait_for(hold, stop, progress_look_every, [] { return false; });
            if (!stop.stop_requested()) report_due(clock::now());
        }
        std::lock_guard<std::mutex> off(tracked().lock);
        tracked().reporting = false;
    });
    return reporter;
}

}  // namespace http
