// A C runtime descriptor (the int that libraries such as the HTTP library
// take for a file), owned and closed when it goes out of scope, and the way
// to one from the platform layer's own handle: on POSIX systems the file
// descriptor itself, on Windows a descriptor of the C runtime that takes
// the handle over. The holder never fails and closing ignores errors; not
// thread-safe for one holder, distinct holders are independent.
#pragma once

#include <utility>

#include "platform/handle.h"

namespace platform {

/// Closes the C runtime descriptor `fd` unless it is negative; errors are ignored.
void close_descriptor(int fd) noexcept;

struct unique_descriptor {
    int fd = -1;

    unique_descriptor() = default;
    explicit unique_descriptor(int owned) : fd(owned) {}
    unique_descriptor(unique_descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    unique_descriptor& operator=(unique_descriptor&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd, -1));
        return *this;
    }
    unique_descriptor(const unique_descriptor&) = delete;
    unique_descriptor& operator=(const unique_descriptor&) = delete;
    ~unique_descriptor() { reset(); }

    void reset(int owned = -1) noexcept {
        if (fd >= 0) close_descriptor(fd);
        fd = owned;
    }
    int release() noexcept { return std::exchange(fd, -1); }
    int get() const noexcept { return fd; }
    explicit operator bool() const noexcept { return fd >= 0; }
};

/// A C runtime descriptor that owns `file` from now on (on POSIX systems the descriptor
/// itself). Throws std::system_error when the runtime has no descriptor left; `file` is
/// closed then.
unique_descriptor release_to_descriptor(unique_handle&& file);

}  // namespace platform
