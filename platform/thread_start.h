// What both sides of platform/threads.h share: what a new thread is handed
// (its body and its name) and how it runs it. Included by the threads
// sources only.
#pragma once

#include <functional>
#include <memory>

#include "platform/threads.h"

namespace platform {

struct thread_start {
    std::function<void()> body;
    char name[max_thread_name_bytes + 1] = "";
};

/// What a new thread running `body`, named `name` (or unnamed: null), is handed; null when
/// out of memory.
std::unique_ptr<thread_start> make_thread_start(std::function<void()> body,
                                                const char* name) noexcept;

/// Names the calling thread and runs its body; a body that throws ends the thread all the same.
void run_thread_start(std::unique_ptr<thread_start> start) noexcept;

}  // namespace platform
