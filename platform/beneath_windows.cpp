#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/beneath.h"
#include "platform/win32.h"

// After windows.h (through win32.h): the object manager's names, from ntdll.
#include <winternl.h>

namespace platform {

namespace {

opened_beneath failed(std::error_code error, const char* operation) {
    return {unique_handle{}, error, operation};
}

opened_beneath failed(DWORD err, const char* operation) {
    return failed(win32::error_code_of(err), operation);
}

// The final path of the open `file`, as the system resolved it (links,
// junctions, "..", short names); empty with the error on failure.
std::wstring final_path(HANDLE file, DWORD& err) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size =
            ::GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (size == 0) {
            err = ::GetLastError();
            return {};
        }
        if (size < path.size()) {
            path.resize(size);
            return path;
        }
        path.resize(size);
    }
}

// The name of the open `file` as the system's object manager holds it: the
// device or drive, then the path the system resolved (links and ".." too),
// with no length limit; nullopt when the system can't tell.
std::optional<std::wstring> object_name(HANDLE file) {
    // A name holds at most 32,767 code units.
    std::vector<unsigned char> buffer(sizeof(UNICODE_STRING) + 65536);
    ULONG got = 0;
    const NTSTATUS status = ::NtQueryObject(file, ObjectNameInformation, buffer.data(),
                                            static_cast<ULONG>(buffer.size()), &got);
    if (status != 0) return std::nullopt;
    const auto* name = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
    if (name->Buffer == nullptr || name->Length == 0) return std::nullopt;
    return std::wstring(name->Buffer, name->Length / sizeof(wchar_t));
}

// The final paths of the open `dir` and `file` in one form: with the drive, as
// GetFinalPathNameByHandleW gives them, or, where it gives no long path (Wine
// answers ERROR_MORE_DATA past MAX_PATH), as the object manager names them,
// device or drive first. False with the error on failure.
bool final_paths(HANDLE dir, HANDLE file, std::wstring& dir_path, std::wstring& file_path,
                 DWORD& err) {
    dir_path = final_path(dir, err);
    if (!dir_path.empty()) file_path = final_path(file, err);
    if (!dir_path.empty() && !file_path.empty()) return true;
    if (err != ERROR_MORE_DATA) return false;
    const std::optional<std::wstring> dir_name = object_name(dir);
    const std::optional<std::wstring> file_name = object_name(file);
    if (!dir_name || !file_name) return false;
    dir_path = *dir_name;
    file_path = *file_name;
    return true;
}

// Whether `path` is `root` or lies below it. Names compare as the file
// system does, without regard to letter case.
bool lies_beneath(std::wstring_view path, std::wstring_view root) {
    while (!root.empty() && root.back() == L'\\') root.remove_suffix(1);
    if (path.size() < root.size()) return false;
    if (::CompareStringOrdinal(path.data(), static_cast<int>(root.size()), root.data(),
                               static_cast<int>(root.size()), TRUE) != CSTR_EQUAL) {
        return false;
    }
    return path.size() == root.size() || path[root.size()] == L'\\';
}

// A relative path of "/"-separated names holds no drive, stream, UNC or
// backslash form: those never name a file beneath the root.
bool is_relative_form(std::string_view rel) {
    return !rel.empty() && rel.front() != '/' && rel.find_first_of(":\\") == std::string_view::npos;
}

HANDLE open_existing(const std::wstring& path, DWORD access) {
    return ::CreateFileW(win32::long_form(path).c_str(), access, win32::share_all, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

opened_beneath open_beneath(const std::string& root, const std::string& rel, beneath_check how) {
    // Whether an open would wait on a disk can't be known beforehand.
    if (how == beneath_check::cached_only) {
        return failed(std::make_error_code(std::errc::resource_unavailable_try_again), "open");
    }
    if (!is_relative_form(rel))
        return failed(std::make_error_code(std::errc::invalid_argument), "check");
    std::string joined = win32::join(root, rel);
    for (std::size_t i = joined.size() - rel.size(); i < joined.size(); ++i) {
        if (joined[i] == '/') joined[i] = '\\';
    }
    const std::optional<std::wstring> wide_root = win32::to_utf16(root.empty() ? "." : root);
    const std::optional<std::wstring> wide_file = win32::to_utf16(joined);
    if (!wide_root || !wide_file) {
        return failed(std::make_error_code(std::errc::invalid_argument), "check");
    }

    // Opened afresh for every call: the root may be removed and made again.
    const unique_handle dir = win32::hold(open_existing(*wide_root, FILE_READ_ATTRIBUTES));
    if (!dir) return failed(::GetLastError(), "open");

    unique_handle file = win32::hold(open_existing(*wide_file, GENERIC_READ));
    if (!file) return failed(::GetLastError(), "open");
    // A device (NUL, CON, COM1 in any folder) is no file of the root.
    if (::GetFileType(win32::native(file)) != FILE_TYPE_DISK) {
        return failed(std::make_error_code(std::errc::no_such_device), "GetFileType");
    }
    DWORD err = 0;
    std::wstring root_path, file_path;
    if (!final_paths(win32::native(dir), win32::native(file), root_path, file_path, err)) {
        return failed(err, "GetFinalPathNameByHandleW");
    }
    if (!lies_beneath(file_path, root_path)) {
        return failed(std::make_error_code(std::errc::cross_device_link),
                      "GetFinalPathNameByHandleW");
    }
    // Only a file's own names lead to it: Windows also finds one by its short name and in any
    // letter case.
    const std::size_t rel_units = win32::to_utf16(rel).value_or(std::wstring()).size();
    if (!win32::names_are_own(*wide_file, wide_file->size() - rel_units)) {
        return failed(std::make_error_code(std::errc::no_such_file_or_directory),
                      "FindFirstFileExW");
    }
    return {std::move(file), {}, ""};
}

}  // namespace platform
