// An owned file descriptor, closed when it goes out of scope.
#pragma once

#include <unistd.h>

#include <utility>

namespace http {

struct unique_fd {
    int fd = -1;

    unique_fd() = default;
    explicit unique_fd(int owned) : fd(owned) {}
    // The source is left at -1, so its destructor closes nothing.
    unique_fd(unique_fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    unique_fd& operator=(unique_fd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd, -1));
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { reset(); }

    // Closes the held descriptor before storing `owned`, so `owned` must not be the number already
    // held.
    void reset(int owned = -1) noexcept {
        if (fd >= 0) ::close(fd);
        fd = owned;
    }
    // Hands the descriptor over without closing it; from then on the caller must close it.
    int release() noexcept { return std::exchange(fd, -1); }
    int get() const noexcept { return fd; }
    explicit operator bool() const noexcept { return fd >= 0; }
};

}  // namespace http
