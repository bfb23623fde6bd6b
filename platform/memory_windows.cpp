#include "platform/memory.h"

namespace platform {

// The process heap gives back whole free regions of its own accord.
void return_free_memory() noexcept {}

}  // namespace platform
