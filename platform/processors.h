// The processors this process may run on, for sizing its thread pools.
#pragma once

namespace platform {

/// The cores this process may run on (its affinity where the system tells it), at least 1.
unsigned usable_cores() noexcept;

}  // namespace platform
