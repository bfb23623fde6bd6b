// Progress of request bodies that take a while: for each body still arriving
// `progress_after` after its request began, one console line every
// `progress_every` while bytes keep coming, with the bytes so far (of the
// declared length, when there is one) and the rate since the last line.
//
// The request's side costs one relaxed atomic add per chunk it receives
// (count_body_bytes) and one short lock when it begins and ends; the lines
// are made and written by a reporter thread of their own, each in one write
// (a reader sees whole lines, never one broken by an access line). Bodies
// are tracked only while a reporter runs. Thread-safe throughout; nothing
// here throws but std::bad_alloc and, from start_progress_reporter,
// std::system_error.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace http {

/// How long a body arrives before its first progress line: shorter ones are
/// told of by their access line alone.
inline constexpr std::chrono::seconds progress_after{3};
/// How often a body still arriving gets another line.
inline constexpr std::chrono::seconds progress_every{3};

/// One body being received, as the reporter sees it.
struct body_progress {
    std::string label;                      ///< "<client> <method> <path>", as printed
    std::optional<std::uint64_t> expected;  ///< its declared length
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::atomic<std::uint64_t> bytes{0};  ///< received so far
    // The reporter's own.
    std::uint64_t bytes_told = 0;
    std::chrono::steady_clock::time_point told_at = started;
};

/// Tracks a body until the returned handle is destroyed; empty when no reporter runs.
std::shared_ptr<body_progress> track_body(std::string label, std::optional<std::uint64_t> expected);

/// Counts `bytes` more of a body (`progress` may be empty). Costs one relaxed atomic add.
inline void count_body_bytes(const std::shared_ptr<body_progress>& progress,
                             std::uint64_t bytes) noexcept {
    if (progress) progress->bytes.fetch_add(bytes, std::memory_order_relaxed);
}

/// The line for a body: "<local time> <label> receiving: <n> so far (of <m>), <rate>/s".
std::string progress_line(const body_progress& progress, std::chrono::steady_clock::time_point now,
                          std::uint64_t bytes);

/// The reporter: writes the lines to standard output until destroyed.
struct progress_reporter {
    std::jthread thread;
};
progress_reporter start_progress_reporter();

}  // namespace http
