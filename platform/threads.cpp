// What both platforms' threads share: a thread's start, and running its body.
#include <cstring>
#include <new>

#include "platform/thread_start.h"

namespace platform {

std::unique_ptr<thread_start> make_thread_start(std::function<void()> body,
                                                const char* name) noexcept {
    std::unique_ptr<thread_start> start(new (std::nothrow) thread_start);
    if (!start) return nullptr;
    start->body = std::move(body);  // a move of a std::function never throws
    if (name != nullptr) std::strncpy(start->name, name, max_thread_name_bytes);
    return start;
}

void run_thread_start(std::unique_ptr<thread_start> start) noexcept {
    if (start->name[0] != '\0') name_this_thread(start->name);
    try {
        start->body();
    } catch (...) {
        // A body must not throw; its thread ends as it would have.
    }
}

}  // namespace platform
