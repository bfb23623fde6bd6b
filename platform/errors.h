// What a failure means where the two sides' error codes differ.
#pragma once

#include <system_error>

namespace platform {

/// Whether `error` says the disk (or the user's quota on it) has no room left.
bool is_out_of_space(const std::error_code& error) noexcept;

}  // namespace platform
