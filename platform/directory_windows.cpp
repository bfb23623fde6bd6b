/*
 * Lists a directory by searching for "*" in it. The call that opens the search already delivers
 * the first entry, hence the do-while loop. Names are converted to UTF-8, and kinds come from the
 * attributes and reparse tag found with them. A search that can't start ends in fail_listing.
 */
#include "platform/directory.h"
#include "platform/win32.h"

namespace platform {

namespace {

struct find_closer {
    void operator()(HANDLE search) const noexcept { ::FindClose(search); }
};

// Why `dir` can't be listed, as POSIX systems say it: a file where the
// directory should be is ENOTDIR.
[[noreturn]] void fail_listing(const std::string& dir, const std::wstring& wide, DWORD err) {
    // These codes leave open whether the path is missing or is a file, so its attributes decide;
    // what isn't a file is reported as ERROR_PATH_NOT_FOUND.
    if (err == ERROR_PATH_NOT_FOUND || err == ERROR_DIRECTORY || err == ERROR_INVALID_NAME) {
        const DWORD attributes = win32::attributes_of(wide.empty() ? L"." : wide);
        if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            win32::fail_path("FindFirstFileExW", dir,
                             std::make_error_code(std::errc::not_a_directory));
        }
        err = ERROR_PATH_NOT_FOUND;
    }
    win32::fail_path("FindFirstFileExW", dir, err);
}

}  // namespace

std::vector<directory_entry> list_directory(const std::string& dir) {
    const std::wstring wide = win32::wide_path("FindFirstFileExW", dir);
    const std::wstring pattern = win32::wide_path("FindFirstFileExW", win32::join(dir, "*"));
    WIN32_FIND_DATAW data{};
    HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data,
                                       FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    std::vector<directory_entry> entries;
    // INVALID_HANDLE_VALUE is not null, so it must be ruled out before closer takes the handle, or
    // FindClose would be called on it.
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        // A directory without even "." and "..": the root of an empty volume.
        if (err == ERROR_FILE_NOT_FOUND) return entries;
        fail_listing(dir, wide, err);
    }
    const std::unique_ptr<void, find_closer> closer(search);
    do {
        const std::wstring_view name = data.cFileName;
        // In a do-while loop, continue still runs the FindNextFileW condition, so the search
        // advances.
        if (name == L"." || name == L"..") continue;
        directory_entry entry;
        const std::wstring path = wide.empty() ? std::wstring(name)
                                  : (wide.back() == L'\\' || wide.back() == L'/')
                                      ? wide + std::wstring(name)
                                      : wide + L"\\" + std::wstring(name);
        // Reserved0 holds the reparse tag of a reparse point.
        entry.kind = win32::kind_from_attributes(path, data.dwFileAttributes, data.dwReserved0);
        if (std::optional<std::string> text = win32::to_utf8(name)) {
            entry.name = std::move(*text);
        } else {
            entry.name = win32::to_utf8_replacing(name);
            entry.kind = entry_kind::other;
        }
        entries.push_back(std::move(entry));
    } while (::FindNextFileW(search, &data));
    // FindNextFileW fails at the end as well; ERROR_NO_MORE_FILES alone marks a complete listing.
    if (const DWORD err = ::GetLastError(); err != ERROR_NO_MORE_FILES) {
        win32::fail_path("FindNextFileW", dir, err);
    }
    return entries;
}

}  // namespace platform
