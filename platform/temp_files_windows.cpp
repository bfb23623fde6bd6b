#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "platform/temp_files.h"
#include "platform/temp_names.h"
#include "platform/win32.h"

namespace platform {

namespace {

// Attempts at a free temporary name before giving up; a clash needs another
// file to have that very name.
constexpr int max_name_attempts = 100;

// The rename with flags of Windows 10 (1709 and later), which the headers
// declare only for a newer target than ours; older systems refuse it.
constexpr auto rename_info_with_flags = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

bool mark_for_deletion(HANDLE file, bool deleted) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = deleted ? TRUE : FALSE;
    return ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                        sizeof disposition) != 0;
}

// Renames the open `file` to `target` (a full path), replacing a file there:
// with the semantics of POSIX systems where Windows has them (an open file
// at the name is replaced too), else the classic way.
DWORD rename_by_handle(HANDLE file, const std::wstring& target) {
    const std::size_t name_bytes = target.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(info->FileName, target.data(), name_bytes);
    const auto size = static_cast<DWORD>(buffer.size());

    info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    if (::SetFileInformationByHandle(file, rename_info_with_flags, info, size))
        return ERROR_SUCCESS;
    const DWORD err = ::GetLastError();
    if (err != ERROR_INVALID_PARAMETER && err != ERROR_NOT_SUPPORTED &&
        err != ERROR_INVALID_FUNCTION) {
        return err;
    }
    info->Flags = 0;
    info->ReplaceIfExists = TRUE;
    if (::SetFileInformationByHandle(file, FileRenameInfo, info, size)) return ERROR_SUCCESS;
    return ::GetLastError();
}

}  // namespace

temp_file::temp_file(temp_file&& other) noexcept
    : file(std::move(other.file)),
      dir(std::move(other.dir)),
      temp_path(std::exchange(other.temp_path, std::string())) {}

temp_file& temp_file::operator=(temp_file&& other) noexcept {
    if (this != &other) {
        file = std::move(other.file);
        dir = std::move(other.dir);
        temp_path = std::exchange(other.temp_path, std::string());
    }
    return *this;
}

// The system removes the file when its handle closes.
temp_file::~temp_file() = default;

temp_file create_temp_file(const std::string& dir, temp_use) {
    temp_file made;
    made.dir = dir;
    const std::wstring wide_dir = win32::wide_path("open", dir);
    for (int attempt = 0; attempt < max_name_attempts; ++attempt) {
        const std::string path = win32::join(dir, new_temp_name());
        const std::wstring wide = win32::wide_path("open", path);
        made.file = win32::hold(::CreateFileW(
            wide.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, win32::share_all, nullptr,
            CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN, nullptr));
        if (!made.file) {
            const DWORD err = ::GetLastError();
            if (err == ERROR_FILE_EXISTS) continue;
            const DWORD attributes = win32::attributes_of(wide_dir.empty() ? L"." : wide_dir);
            if (err == ERROR_PATH_NOT_FOUND && attributes != INVALID_FILE_ATTRIBUTES &&
                !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
                win32::fail_path("open", dir, std::make_error_code(std::errc::not_a_directory));
            }
            win32::fail_path("open", dir, err);
        }
        // Marked at once, so that it goes with its handle however the
        // process ends; the mark is cleared again if it is kept.
        if (!mark_for_deletion(win32::native(made.file), true)) {
            const DWORD err = ::GetLastError();
            made.file.reset();
            ::DeleteFileW(wide.c_str());
            win32::fail_path("open", dir, err);
        }
        return made;
    }
    win32::fail_path("open", dir, std::make_error_code(std::errc::file_exists));
}

bool keep_temp_file(temp_file& file, const std::string& dest_path) {
    const std::wstring wide_dest = win32::wide_path("rename", dest_path);
    // A rename by handle takes a full path (or one relative to a directory handle).
    std::wstring target(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size = ::GetFullPathNameW(wide_dest.c_str(), static_cast<DWORD>(target.size()),
                                              target.data(), nullptr);
        if (size == 0) win32::fail_path("rename", dest_path, ::GetLastError());
        const bool fits = size < target.size();
        target.resize(size);
        if (fits) break;
    }

    // A name that another file answers to is never given: that file would be replaced.
    win32::check_name_is_own(wide_dest, dest_path);
    const HANDLE handle = win32::native(file.file);
    if (!mark_for_deletion(handle, false)) win32::fail_path("rename", dest_path, ::GetLastError());
    const std::error_code ec =
        win32::replace_with_retries(wide_dest, [&] { return rename_by_handle(handle, target); });
    if (ec) {
        mark_for_deletion(handle, true);
        if (ec == std::errc::cross_device_link) return false;
        win32::fail_path("rename", dest_path, ec);
    }
    // Under another name than the one asked for the file is no stored file: it goes again.
    if (const std::optional<std::string> got =
            win32::other_final_name(handle, wide_dest, dest_path)) {
        mark_for_deletion(handle, true);
        throw path_error("rename", dest_path, *got,
                         win32::make_error_code(win32::name_error::name_not_kept));
    }
    // A stored file now: neither hidden nor kept from the disk.
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    ::SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic);
    return true;
}

}  // namespace platform
