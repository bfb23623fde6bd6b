#include <filesystem>

#include "platform/flush.h"
#include "platform/win32.h"

namespace platform {

void start_writeback(const unique_handle&, std::uint64_t, std::uint64_t) noexcept {}

void flush_file(const unique_handle& file, const std::string& context) {
    if (!::FlushFileBuffers(win32::native(file))) win32::fail_handle(::GetLastError(), context);
}

void flush_directory(const std::string& path) {
    const std::wstring wide = win32::wide_path("FlushFileBuffers", path);
    const unique_handle dir = win32::hold(::CreateFileW(
        wide.empty() ? L"." : wide.c_str(), GENERIC_READ | GENERIC_WRITE, win32::share_all, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    DWORD err = dir ? ERROR_SUCCESS : ::GetLastError();
    if (dir && !::FlushFileBuffers(win32::native(dir))) err = ::GetLastError();
    // A volume that takes no flush of a directory, or no directory opened for writing, keeps
    // its entries in its own log.
    if (err == ERROR_SUCCESS || err == ERROR_INVALID_FUNCTION || err == ERROR_NOT_SUPPORTED ||
        err == ERROR_ACCESS_DENIED || err == ERROR_INVALID_PARAMETER) {
        return;
    }
    win32::fail_path("FlushFileBuffers", path, err);
}

}  // namespace platform
