#include "http/worker_pool.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <system_error>

#include "platform/mutex.h"
#include "platform/threads.h"

namespace http {

struct worker_pool {
    platform::mutex guard;
    std::condition_variable work_waiting;  // a job was queued, or the pool stops
    std::condition_variable all_ended;     // the last thread ended
    std::condition_variable went_idle;     // a thread finished a job with none queued
    std::deque<std::function<void()>> jobs FILEDROP_GUARDED_BY(guard);
    std::size_t min_threads = 1;  // fixed at start
    std::size_t max_threads = 1;  // fixed at start
    std::size_t stack_bytes = 0;  // fixed at start
    const char* thread_name = "";
    std::size_t threads FILEDROP_GUARDED_BY(guard) = 0;  // started and not yet ended
    std::size_t idle FILEDROP_GUARDED_BY(guard) = 0;     // waiting for a job
    bool stopping FILEDROP_GUARDED_BY(guard) = false;
};

namespace {

void work(worker_pool& pool) {
    platform::unique_lock hold(pool.guard);
    for (;;) {
        if (pool.jobs.empty()) {
            if (pool.stopping) break;
            ++pool.idle;
            if (pool.idle == pool.threads) pool.went_idle.notify_all();
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::seconds(worker_linger_seconds);
            bool woken = true;
            while (pool.jobs.empty() && !pool.stopping) {
                if (pool.work_waiting.wait_until(hold.native(), until) == std::cv_status::timeout) {
                    woken = !pool.jobs.empty() || pool.stopping;
                    break;
                }
            }
            --pool.idle;
            if (!woken && pool.threads > pool.min_threads) break;
            continue;
        }
        std::function<void()> job = std::move(pool.jobs.front());
        pool.jobs.pop_front();
        hold.unlock();
        job();
        job = nullptr;  // what the job holds is released outside the lock
        hold.lock();
    }
    if (--pool.threads == 0) pool.all_ended.notify_all();
    if (pool.idle == pool.threads) pool.went_idle.notify_all();
}

// Starts one detached thread.
bool start_thread(worker_pool& pool) FILEDROP_REQUIRES(pool.guard) {
    worker_pool* const started = &pool;
    if (!platform::start_detached_thread([started] { work(*started); }, pool.stack_bytes,
                                         pool.thread_name)) {
        return false;
    }
    ++pool.threads;
    return true;
}

void stop_worker_pool(worker_pool* pool) {
    if (pool == nullptr) return;
    {
        platform::unique_lock hold(pool->guard);
        pool->stopping = true;
        pool->work_waiting.notify_all();
        while (pool->threads != 0) pool->all_ended.wait(hold.native());
    }
    delete pool;
}

}  // namespace

std::unique_ptr<worker_pool, void (*)(worker_pool*)> start_worker_pool(std::size_t min_threads,
                                                                       std::size_t max_threads,
                                                                       std::size_t stack_bytes,
                                                                       const char* thread_name) {
    std::unique_ptr<worker_pool, void (*)(worker_pool*)> pool(new worker_pool, stop_worker_pool);
    pool->min_threads = min_threads == 0 ? 1 : min_threads;
    pool->max_threads = max_threads < pool->min_threads ? pool->min_threads : max_threads;
    pool->stack_bytes = stack_bytes;
    pool->thread_name = thread_name;
    const platform::lock_guard hold(pool->guard);
    for (std::size_t i = 0; i < pool->min_threads; ++i) {
        if (!start_thread(*pool)) break;
    }
    if (pool->threads == 0) {
        throw std::system_error(EAGAIN, std::generic_category(), "cannot start worker threads");
    }
    return pool;
}

bool submit(worker_pool& pool, std::function<void()> job) {
    const platform::lock_guard hold(pool.guard);
    if (pool.stopping) return false;
    pool.jobs.push_back(std::move(job));
    // Every idle thread may already be spoken for by jobs queued before.
    if (pool.idle < pool.jobs.size() && pool.threads < pool.max_threads) start_thread(pool);
    pool.work_waiting.notify_one();
    return true;
}

bool jobs_waiting(worker_pool& pool) {
    const platform::lock_guard hold(pool.guard);
    return pool.threads >= pool.max_threads && pool.jobs.size() > pool.idle;
}

bool wait_until_idle(worker_pool& pool, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    platform::unique_lock hold(pool.guard);
    while (!pool.jobs.empty() || pool.idle != pool.threads) {
        if (pool.went_idle.wait_until(hold.native(), until) == std::cv_status::timeout) {
            return pool.jobs.empty() && pool.idle == pool.threads;
        }
    }
    return true;
}

std::size_t worker_threads(worker_pool& pool) {
    const platform::lock_guard hold(pool.guard);
    return pool.threads;
}

}  // namespace http
