// The threads that run blocking work (disk access, digests, a request's
// body staging) for the event threads, so that no event thread ever waits
// on a disk. Jobs start in the order they were queued. A job that finds
// every thread busy starts one more, up to `max_threads`; threads beyond
// `min_threads` that stay idle for a while end. A job must not throw.
// Every function is thread-safe; stopping (the holder's deleter) runs every
// queued job, then waits for the threads to end.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace http {

struct worker_pool;

/// How long a thread beyond the minimum waits for work before it ends.
inline constexpr int worker_linger_seconds = 10;

/// Starts `min_threads` threads with stacks of `stack_bytes`, named `thread_name` (a
/// string that outlives the pool). Throws std::system_error when not even one can be started.
std::unique_ptr<worker_pool, void (*)(worker_pool*)> start_worker_pool(std::size_t min_threads,
                                                                       std::size_t max_threads,
                                                                       std::size_t stack_bytes,
                                                                       const char* thread_name);

/// Queues `job`; returns false (and drops it) only when the pool has stopped.
bool submit(worker_pool& pool, std::function<void()> job);

/// Whether a queued job waits for a thread: every thread is busy and no
/// more may start. A long job that can pause gives its thread up then.
bool jobs_waiting(worker_pool& pool);

/// Waits up to `limit` until no job is queued or running; false when some still were.
bool wait_until_idle(worker_pool& pool, std::chrono::milliseconds limit);

/// Threads running now, busy or idle (for tests and diagnostics).
std::size_t worker_threads(worker_pool& pool);

}  // namespace http
