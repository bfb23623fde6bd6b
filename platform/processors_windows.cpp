/*
 * Counts the set bits of the process's affinity mask, so 0x0F gives 4, and falls back to the
 * standard library's count.
 */
#include <algorithm>
#include <bit>
#include <cstdint>
#include <thread>

#include "platform/processors.h"
#include "platform/win32.h"

namespace platform {

unsigned usable_cores() noexcept {
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask)) {
        const int count = std::popcount(static_cast<std::uint64_t>(process_mask));
        if (count > 0) return static_cast<unsigned>(count);
    }
    // hardware_concurrency may return 0 when it can't tell.
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace platform
