// Starting a thread, the same on both platforms: POSIX threads are the C++
// runtime's own threads on both (glibc's; mingw-w64's winpthreads, the
// threads of its posix thread model, which std::mutex and
// std::condition_variable are made of there), so a detached thread with a
// stack size of its own is one. Names are given on each side.
#include "platform/threads.h"

#include <pthread.h>

#include <cstring>
#include <memory>
#include <new>

namespace platform {

namespace {

// What a new thread is handed.
struct thread_start {
    std::function<void()> body;
    char name[max_thread_name_bytes + 1] = "";
};

void* run(void* arg) {
    const std::unique_ptr<thread_start> start(static_cast<thread_start*>(arg));
    if (start->name[0] != '\0') name_this_thread(start->name);
    try {
        start->body();
    } catch (...) {
        // A body must not throw; its thread ends as it would have.
    }
    return nullptr;
}

}  // namespace

bool start_detached_thread(std::function<void()> body, std::size_t stack_bytes,
                           const char* name) noexcept {
    std::unique_ptr<thread_start> start(new (std::nothrow) thread_start);
    if (!start) return false;
    start->body = std::move(body);  // a move of a std::function never throws
    if (name != nullptr) std::strncpy(start->name, name, max_thread_name_bytes);
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return false;
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stack_bytes > 0) ::pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t id;
    const int err = ::pthread_create(&id, &attr, run, start.get());
    ::pthread_attr_destroy(&attr);
    if (err != 0) return false;
    start.release();  // the thread owns it now
    return true;
}

}  // namespace platform
