#include <pthread.h>

#include <cstring>

#include "platform/thread_start.h"
#include "platform/threads.h"

namespace platform {

namespace {

void* run(void* arg) {
    run_thread_start(std::unique_ptr<thread_start>(static_cast<thread_start*>(arg)));
    return nullptr;
}

}  // namespace

bool start_detached_thread(std::function<void()> body, std::size_t stack_bytes,
                           const char* name) noexcept {
    std::unique_ptr<thread_start> start = make_thread_start(std::move(body), name);
    if (!start) return false;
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

void name_this_thread(const char* name) noexcept {
    char cut[max_thread_name_bytes + 1] = "";
    std::strncpy(cut, name, max_thread_name_bytes);
    ::pthread_setname_np(::pthread_self(), cut);
}

}  // namespace platform
