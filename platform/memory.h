// Handing memory that the allocator keeps for later back to the system, after
// work that needed much of it for a while. Safe from any thread; never fails.
#pragma once

namespace platform {

/// Returns the free memory of every allocator arena to the system where the C library can
/// (glibc); elsewhere does nothing.
void return_free_memory() noexcept;

}  // namespace platform
