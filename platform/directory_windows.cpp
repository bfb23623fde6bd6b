#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

struct directory_reader {
    std::unique_ptr<void, find_closer> search;  ///< none for a directory without entries
    std::wstring wide;                          ///< the directory, as given
    std::string dir;
    WIN32_FIND_DATAW data{};
    bool pending = false;  ///< `data` holds an entry not yet read
    bool ended = false;
};

namespace {

void close_reader(directory_reader* reader) {
    delete reader;
}

// The next entry but "." and "..", or nullptr at the end.
const WIN32_FIND_DATAW* next_raw(directory_reader& reader) {
    for (;;) {
        if (!reader.pending) {
            if (reader.ended || !reader.search) return nullptr;
            if (!::FindNextFileW(reader.search.get(), &reader.data)) {
                const DWORD err = ::GetLastError();
                reader.ended = true;
                if (err != ERROR_NO_MORE_FILES) win32::fail_path("FindNextFileW", reader.dir, err);
                return nullptr;
            }
        }
        reader.pending = false;
        const std::wstring_view name = reader.data.cFileName;
        if (name != L"." && name != L"..") return &reader.data;
    }
}

}  // namespace

directory_stream open_directory(const std::string& dir) {
    auto reader = std::make_unique<directory_reader>();
    reader->wide = win32::wide_path("FindFirstFileExW", dir);
    reader->dir = dir;
    const std::wstring pattern = win32::wide_path("FindFirstFileExW", win32::join(dir, "*"));
    HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &reader->data,
                                       FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        // A directory without even "." and "..": the root of an empty volume.
        if (err != ERROR_FILE_NOT_FOUND) fail_listing(dir, reader->wide, err);
    } else {
        reader->search.reset(search);
        reader->pending = true;
    }
    return {reader.release(), close_reader};
}

std::optional<directory_entry> next_entry(directory_reader& reader) {
    const WIN32_FIND_DATAW* data = next_raw(reader);
    if (data == nullptr) return std::nullopt;
    const std::wstring_view name = data->cFileName;
    const std::wstring& wide = reader.wide;
    directory_entry entry;
    const std::wstring path = wide.empty() ? std::wstring(name)
                              : (wide.back() == L'\\' || wide.back() == L'/')
                                  ? wide + std::wstring(name)
                                  : wide + L"\\" + std::wstring(name);
    // Reserved0 holds the reparse tag of a reparse point.
    entry.kind = win32::kind_from_attributes(path, data->dwFileAttributes, data->dwReserved0);
    if (std::optional<std::string> text = win32::to_utf8(name)) {
        entry.name = std::move(*text);
    } else {
        entry.name = win32::to_utf8_replacing(name);
        entry.kind = entry_kind::other;
    }
    return entry;
}

bool skip_entry(directory_reader& reader) {
    return next_raw(reader) != nullptr;
}

namespace {

// Code units of the root of the full path `full`: "C:\\", "\\\\server\\share\\",
// "\\\\?\\C:\\", "\\\\?\\UNC\\server\\share\\"; 0 for a form without one.
std::size_t root_units(std::wstring_view full) {
    std::size_t at = 0;
    if (full.starts_with(L"\\\\?\\UNC\\")) {
        at = 8;
    } else if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) {
        at = 4;
    } else if (full.starts_with(L"\\\\")) {
        at = 2;
    } else {
        return full.size() >= 3 && full[1] == L':' && full[2] == L'\\' ? 3 : 0;
    }
    if (at == 4) {
        // A drive after the prefix, or a volume name ("Volume{...}\\").
        const std::size_t end = full.find(L'\\', at);
        return end == std::wstring_view::npos ? full.size() : end + 1;
    }
    // Server and share.
    std::size_t end = full.find(L'\\', at);
    if (end != std::wstring_view::npos) end = full.find(L'\\', end + 1);
    return end == std::wstring_view::npos ? full.size() : end + 1;
}

}  // namespace

bool create_directories(const std::string& path) {
    const std::wstring wide = win32::wide_path("create_directories", path);
    // Made absolute as Windows reads the path ("C:drop" on drive C:, in its current folder),
    // so that every folder on the way is made by its full name.
    DWORD err = 0;
    const std::wstring full = win32::long_form(win32::full_path_of(wide, err));
    if (full.empty()) win32::fail_path("create_directories", path, err);
    bool made = false;
    for (std::size_t at = root_units(full); at < full.size();) {
        std::size_t end = full.find(L'\\', at);
        if (end == std::wstring::npos) end = full.size();
        if (end > at) {
            const std::wstring folder = full.substr(0, end);
            made = ::CreateDirectoryW(folder.c_str(), nullptr) != 0;
            if (!made) {
                err = ::GetLastError();
                const DWORD attributes = win32::attributes_of(folder);
                if (attributes == INVALID_FILE_ATTRIBUTES) {
                    win32::fail_path("create_directories", path, err);
                }
                if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
                    win32::fail_path(
                        "create_directories", path,
                        std::make_error_code(end == full.size() ? std::errc::file_exists
                                                                : std::errc::not_a_directory));
                }
            }
        }
        at = end + 1;
    }
    return made;
}

}  // namespace platform
