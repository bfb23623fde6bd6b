// A mutex and the locks that hold it, annotated for clang's thread-safety
// analysis (platform/thread_annotations.h), which the standard library's
// own are not: with them the compiler checks that every field marked
// FILEDROP_GUARDED_BY is touched with its mutex held. They behave exactly as
// std::mutex, std::lock_guard and std::unique_lock do; a condition variable
// waits on unique_lock::native(). Nothing throws but what std::mutex throws.
#pragma once

#include <mutex>

#include "platform/thread_annotations.h"

namespace platform {

struct FILEDROP_CAPABILITY("mutex") mutex {
    std::mutex native;

    void lock() FILEDROP_ACQUIRE() { native.lock(); }
    void unlock() FILEDROP_RELEASE() { native.unlock(); }
};

/// Holds `m` from construction to destruction.
class FILEDROP_SCOPED_CAPABILITY lock_guard {
  public:
    explicit lock_guard(mutex& m) FILEDROP_ACQUIRE(m) : held_(m) { m.lock(); }
    ~lock_guard() FILEDROP_RELEASE() { held_.unlock(); }
    lock_guard(const lock_guard&) = delete;
    lock_guard& operator=(const lock_guard&) = delete;

  private:
    mutex& held_;
};

/// Holds `m` from construction, may let it go and take it again, and lets it go at
/// destruction if held.
class FILEDROP_SCOPED_CAPABILITY unique_lock {
  public:
    explicit unique_lock(mutex& m) FILEDROP_ACQUIRE(m) : held_(m.native) {}
    ~unique_lock() FILEDROP_RELEASE() {}
    unique_lock(const unique_lock&) = delete;
    unique_lock& operator=(const unique_lock&) = delete;

    void lock() FILEDROP_ACQUIRE() { held_.lock(); }
    void unlock() FILEDROP_RELEASE() { held_.unlock(); }
    /// For a std::condition_variable's wait; the mutex is held again when the wait returns.
    std::unique_lock<std::mutex>& native() { return held_; }

  private:
    std::unique_lock<std::mutex> held_;
};

}  // namespace platform
