/*
 * Runs queued jobs on detached threads, with one mutex over the queue, the counters and the stop
 * flag. submit appends a job, may start a thread and wakes one; each thread loops in work, taking
 * the front job and running it unlocked. Detached threads can't be joined, so stopping waits for
 * the thread count to reach zero before it frees the pool.
 */
#include "http/worker_pool.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>

namespace http {

struct worker_pool {
    std::mutex guard;
    std::condition_variable work_waiting;  // a job was queued, or the pool stops
    std::condition_variable all_ended;     // the last thread ended
    std::deque<std::function<void()>> jobs;
    std::size_t min_threads = 1;
    std::size_t max_threads = 1;
    std::size_t stack_bytes = 0;
    std::size_t threads = 0;  // started and not yet ended
    // A notified thread still counts here until it has the lock again, so submit compares this
    // with the queue's length: with one idle thread, a second job queued before it wakes gives 1 <
    // 2 and starts another thread if the maximum allows.
    std::size_t idle = 0;     // waiting for a job
    bool stopping = false;
};

namespace {

void* work(void* arg) {
    auto& pool = *static_cast<worker_pool*>(arg);
    std::unique_lock<std::mutex> hold(pool.guard);
    for (;;) {
        if (pool.jobs.empty()) {
            // Looked at only once the queue is empty, so jobs queued before the stop still run.
            if (pool.stopping) break;
            ++pool.idle;
            const bool woken =
                pool.work_waiting.wait_for(hold, std::chrono::seconds(worker_linger_seconds),
                                           [&] { return !pool.jobs.empty() || pool.stopping; });
            --pool.idle;
            // The lock stays held from this check to the decrement below, so threads timing out
            // together can't undercut the minimum: of 3 with a minimum of 2, one leaves and the
            // next sees 2 and stays.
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
    // Notifying under the lock keeps stop_worker_pool from deleting the pool while the condition
    // variable is in use.
    if (--pool.threads == 0) pool.all_ended.notify_all();
    return nullptr;
}

// Starts one detached thread; called with the pool's lock held.
bool start_thread(worker_pool& pool) {
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return false;
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (pool.stack_bytes > 0) ::pthread_attr_setstacksize(&attr, pool.stack_bytes);
    pthread_t id;
    const int err = ::pthread_create(&id, &attr, work, &pool);
    ::pthread_attr_destroy(&attr);
    if (err != 0) return false;
    ::pthread_setname_np(id, "filedrop-work");
    // The new thread first waits for the lock the caller holds, so it is counted before it can
    // end.
    ++pool.threads;
    return true;
}

void stop_worker_pool(worker_pool* pool) {
    if (pool == nullptr) return;
    {
        std::unique_lock<std::mutex> hold(pool->guard);
        pool->stopping = true;
        pool->work_waiting.notify_all();
        pool->all_ended.wait(hold, [&] { return pool->threads == 0; });
    }
    delete pool;
}

}  // namespace

std::unique_ptr<worker_pool, void (*)(worker_pool*)> start_worker_pool(std::size_t min_threads,
                                                                       std::size_t max_threads,
                                                                       std::size_t stack_bytes) {
    std::unique_ptr<worker_pool, void (*)(worker_pool*)> pool(new worker_pool, stop_worker_pool);
    pool->min_threads = min_threads == 0 ? 1 : min_threads;
    pool->max_threads = max_threads < pool->min_threads ? pool->min_threads : max_threads;
    pool->stack_bytes = stack_bytes;
    // Declared after `pool`, so the throw below unlocks the mutex before the deleter locks it.
    const std::lock_guard<std::mutex> hold(pool->guard);
    for (std::size_t i = 0; i < pool->min_threads; ++i) {
        if (!start_thread(*pool)) break;
    }
    if (pool->threads == 0) {
        throw std::system_error(EAGAIN, std::generic_category(), "cannot start worker threads");
    }
    return pool;
}

bool submit(worker_pool& pool, std::function<void()> job) {
    const std::lock_guard<std::mutex> hold(pool.guard);
    if (pool.stopping) return false;
    pool.jobs.push_back(std::move(job));
    // Every idle thread may already be spoken for by jobs queued before.
    if (pool.idle < pool.jobs.size() && pool.threads < pool.max_threads) start_thread(pool);
    pool.work_waiting.notify_one();
    return true;
}

bool jobs_waiting(worker_pool& pool) {
    const std::lock_guard<std::mutex> hold(pool.guard);
    // With all 4 of 4 threads started and 1 idle, one queued job gives false, two give true.
    return pool.threads >= pool.max_threads && pool.jobs.size() > pool.idle;
}

std::size_t worker_threads(worker_pool& pool) {
    const std::lock_guard<std::mutex> hold(pool.guard);
    return pool.threads;
}

}  // namespace http
