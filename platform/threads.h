// Threads of the program's own beyond the standard ones: a detached thread
// with a stack of a chosen size (the event and worker threads keep big
// buffers on the heap, so small stacks let many of them run), and thread
// names where the system shows them (ps, top, debuggers). Threads are the
// C++ runtime's own POSIX threads on both sides (mingw-w64's winpthreads on
// Windows, which its std::mutex and std::condition_variable are made of);
// names are set through pthread_setname_np, or SetThreadDescription on
// Windows. Nothing throws; safe from any thread.
#pragma once

#include <cstddef>
#include <functional>

namespace platform {

/// The longest thread name every system keeps whole (Linux: 15 bytes and a NUL).
inline constexpr std::size_t max_thread_name_bytes = 15;

/// Starts a thread that runs `body` and then ends, detached: nobody joins it. Its stack is
/// `stack_bytes` (0: the system's default), its name `name` (see name_this_thread). False,
/// and `body` dropped, when the system can't start one.
bool start_detached_thread(std::function<void()> body, std::size_t stack_bytes,
                           const char* name) noexcept;

/// Names the calling thread `name` (at most max_thread_name_bytes), where the system keeps
/// thread names; a longer name is cut there.
void name_this_thread(const char* name) noexcept;

}  // namespace platform
