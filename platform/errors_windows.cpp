#include "platform/errors.h"
#include "platform/win32.h"

namespace platform {

namespace {

/// ERROR_DISK_QUOTA_EXCEEDED, which mingw-w64's headers lack.
constexpr DWORD disk_quota_exceeded = 1295;

}  // namespace

bool is_out_of_space(const std::error_code& error) noexcept {
    if (error == std::errc::no_space_on_device) return true;
    if (error.category() != win32::windows_category() &&
        error.category() != std::system_category()) {
        return false;
    }
    const auto code = static_cast<DWORD>(error.value());
    return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL || code == disk_quota_exceeded;
}

}  // namespace platform
