// An owned operating-system file handle, closed when it goes out of scope: a
// file descriptor on POSIX systems, a HANDLE on Windows. Every function of
// the platform layer that opens something hands it back in one of these.
//
// The holder itself never fails; closing ignores errors (a file whose data
// matters is written through a checked write first). Not thread-safe for one
// holder; distinct holders are independent.
#pragma once

#include <utility>

namespace platform {

#ifdef _WIN32
using native_handle = void*;  ///< a HANDLE
inline constexpr native_handle no_handle = nullptr;
#else
using native_handle = int;  ///< a file descriptor
inline constexpr native_handle no_handle = -1;
#endif

/// Closes `h` if it is not no_handle; errors are ignored.
void close_handle(native_handle h) noexcept;

struct unique_handle {
    native_handle h = no_handle;

    unique_handle() = default;
    explicit unique_handle(native_handle owned) : h(owned) {}
    unique_handle(unique_handle&& other) noexcept : h(std::exchange(other.h, no_handle)) {}
    unique_handle& operator=(unique_handle&& other) noexcept {
        if (this != &other) reset(std::exchange(other.h, no_handle));
        return *this;
    }
    unique_handle(const unique_handle&) = delete;
    unique_handle& operator=(const unique_handle&) = delete;
    ~unique_handle() { reset(); }

    void reset(native_handle owned = no_handle) noexcept {
        if (h != no_handle) close_handle(h);
        h = owned;
    }
    native_handle release() noexcept { return std::exchange(h, no_handle); }
    native_handle get() const noexcept { return h; }
    explicit operator bool() const noexcept { return h != no_handle; }
};

}  // namespace platform
