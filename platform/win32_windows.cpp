#include <cerrno>
#include <filesystem>
#include <limits>

#include "platform/win32.h"

namespace platform::win32 {

namespace {

// Tries of a rename onto a destination that another process holds open,
// and the first pause between them (doubled each time): about 0.6 s in all,
// enough for a short read to end, short enough for an upload to report.
constexpr int max_replace_attempts = 7;
constexpr DWORD first_replace_pause_ms = 10;

// The kind a link leads to: the target opened, following the link.
entry_kind kind_behind_link(const std::wstring& path) {
    // Without FILE_FLAG_BACKUP_SEMANTICS a directory could not be opened; without
    // FILE_FLAG_OPEN_REPARSE_POINT the open goes through the link to its target.
    const unique_handle target =
        win32::hold(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!target) return entry_kind::broken_link;
    // A link may lead to a device or a pipe, which is neither a file nor a directory.
    if (::GetFileType(native(target)) != FILE_TYPE_DISK) return entry_kind::other;
    FILE_STANDARD_INFO standard{};
    if (!::GetFileInformationByHandleEx(native(target), FileStandardInfo, &standard,
                                        sizeof standard)) {
        return entry_kind::other;
    }
    return standard.Directory ? entry_kind::directory_link : entry_kind::file_link;
}

}  // namespace

std::optional<std::wstring> to_utf16(std::string_view utf8) {
    // The conversion takes a length and would carry a NUL along, but a call given c_str() would
    // stop there and act on a shorter path.
    if (utf8.find('\0') != std::string_view::npos) return std::nullopt;
    // The system call reports a length of 0 as an error, so empty text is answered before it.
    if (utf8.empty()) return std::wstring();
    if (utf8.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return std::nullopt;
    const int in_size = static_cast<int>(utf8.size());
    // The call without a buffer only measures: the two bytes of U+00E9 give a size of 1.
    // MB_ERR_INVALID_CHARS makes malformed input fail instead of being replaced.
    const int size =
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), in_size, nullptr, 0);
    if (size <= 0) return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), in_size, wide.data(),
                              size) != size) {
        return std::nullopt;
    }
    return wide;
}

std::wstring wide_path(const char* operation, const std::string& path) {
    std::optional<std::wstring> wide = to_utf16(path);
    if (!wide) fail_path(operation, path, std::make_error_code(std::errc::invalid_argument));
    return long_form(std::move(*wide));
}

std::wstring full_path_of(const std::wstring& path, DWORD& err) {
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size =
            ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (size == 0) {
            err = ::GetLastError();
            return {};
        }
        const bool fits = size < full.size();
        full.resize(size);
        if (fits) return full;
    }
}

std::wstring long_form(std::wstring wide) {
    if (wide.size() < long_path_units || wide.starts_with(L"\\\\?\\") ||
        wide.starts_with(L"\\\\.\\")) {
        return wide;
    }
    DWORD err = 0;
    std::wstring full = full_path_of(wide, err);
    if (full.empty() || full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) {
        return wide;
    }
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

namespace {

// Both conversions to UTF-8 share this; `flags` decides whether a lone surrogate fails the call
// (WC_ERR_INVALID_CHARS) or becomes U+FFFD (0).
std::optional<std::string> narrow(std::wstring_view wide, DWORD flags) {
    if (wide.empty()) return std::string();
    if (wide.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return std::nullopt;
    const int in_size = static_cast<int>(wide.size());
    const int size =
        ::WideCharToMultiByte(CP_UTF8, flags, wide.data(), in_size, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return std::nullopt;
    std::string text(static_cast<std::size_t>(size), '\0');
    if (::WideCharToMultiByte(CP_UTF8, flags, wide.data(), in_size, text.data(), size, nullptr,
                              nullptr) != size) {
        return std::nullopt;
    }
    return text;
}

}  // namespace

std::optional<std::string> to_utf8(std::wstring_view wide) {
    return narrow(wide, WC_ERR_INVALID_CHARS);
}

std::string to_utf8_replacing(std::wstring_view wide) {
    // The fallback is a single U+FFFD for the whole text, used when narrow gives nothing, as for
    // text longer than an int can count.
    return narrow(wide, 0).value_or("\xef\xbf\xbd");
}

namespace {

struct windows_category_type final : std::error_category {
    const char* name() const noexcept override { return "system"; }
    std::string message(int value) const override {
        wchar_t* text = nullptr;
        const DWORD size = ::FormatMessageW(
            FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
            nullptr, static_cast<DWORD>(value), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
        std::wstring_view wide(text, text != nullptr ? size : 0);
        while (!wide.empty() && (wide.back() == L' ' || wide.back() == L'\r' ||
                                 wide.back() == L'\n' || wide.back() == L'.')) {
            wide.remove_suffix(1);
        }
        std::string out =
            wide.empty() ? "Windows error " + std::to_string(value) : to_utf8_replacing(wide);
        if (text != nullptr) ::LocalFree(text);
        return out;
    }
    std::error_condition default_error_condition(int value) const noexcept override {
        return std::system_category().default_error_condition(value);
    }
};

}  // namespace

const std::error_category& windows_category() {
    static const windows_category_type category;
    return category;
}

std::error_code error_code_of(DWORD err) {
    int value = 0;
    switch (err) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_DELETE_PENDING:
            value = ENOENT;
            break;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_WRITE_PROTECT:
        case ERROR_PRIVILEGE_NOT_HELD:
            value = EACCES;
            break;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            value = EEXIST;
            break;
        case ERROR_DIRECTORY:
            value = ENOTDIR;
            break;
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_INVALID_PARAMETER:
        case ERROR_NO_UNICODE_TRANSLATION:
            value = EINVAL;
            break;
        case ERROR_FILENAME_EXCED_RANGE:
        case ERROR_BUFFER_OVERFLOW:
            value = ENAMETOOLONG;
            break;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            value = ENOSPC;
            break;
        case ERROR_NOT_SAME_DEVICE:
            value = EXDEV;
            break;
        case ERROR_DIR_NOT_EMPTY:
            value = ENOTEMPTY;
            break;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            value = ENOMEM;
            break;
        case ERROR_TOO_MANY_OPEN_FILES:
            value = EMFILE;
            break;
        case ERROR_CANT_RESOLVE_FILENAME:
            value = ELOOP;
            break;
        case ERROR_NOT_SUPPORTED:
        case ERROR_INVALID_FUNCTION:
            value = EOPNOTSUPP;
            break;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA:
            value = EPIPE;
            break;
        default:
            return std::error_code(static_cast<int>(err), windows_category());
    }
    return std::error_code(value, std::generic_category());
}

void fail_path(const char* operation, const std::string& path, std::error_code ec) {
    throw path_error(operation, path, ec);
}

void fail_path(const char* operation, const std::string& path, DWORD err) {
    fail_path(operation, path, error_code_of(err));
}

void fail_handle(DWORD err, const std::string& context) {
    throw std::system_error(error_code_of(err), context);
}

std::string join(const std::string& dir, std::string_view name) {
    if (dir.empty()) return std::string(name);
    if (dir.back() == '\\' || dir.back() == '/') return dir + std::string(name);
    return dir + "\\" + std::string(name);
}

DWORD attributes_of(const std::wstring& path) {
    return ::GetFileAttributesW(path.c_str());
}

// `attempt` runs at least once and must return its error itself, since the attribute query between
// tries can change GetLastError.
std::error_code replace_with_retries(const std::wstring& dest,
                                     const std::function<DWORD()>& attempt) {
    const std::error_code refused = std::make_error_code(std::errc::permission_denied);
    DWORD pause_ms = first_replace_pause_ms;
    for (int tries = 1;; ++tries) {
        const DWORD err = attempt();
        if (err == ERROR_SUCCESS) return {};
        // Only these two codes can mean that another process holds the file; any other ends the
        // loop at once.
        if (err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) return error_code_of(err);
        // The same codes also come from a directory or a read-only file at `dest`, where waiting
        // would not help. The attributes are read again after each refusal, as `dest` may change
        // during a pause.
        const DWORD attributes = attributes_of(dest);
        // INVALID_FILE_ATTRIBUTES has all bits set and would pass for a directory below.
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
                return std::make_error_code(std::errc::is_a_directory);
            }
            if (attributes & FILE_ATTRIBUTE_READONLY) return refused;
        }
        // The seventh refusal returns without a pause, so the six pauses before it make 10 + 20 +
        // 40 + 80 + 160 + 320 = 630 ms.
        if (tries == max_replace_attempts) return refused;
        ::Sleep(pause_ms);
        pause_ms *= 2;
    }
}

entry_kind kind_from_attributes(const std::wstring& path, DWORD attributes, DWORD reparse_tag) {
    // Wine shows a link of the host's file system with no tag at all.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
        (reparse_tag == 0 || IsReparseTagNameSurrogate(reparse_tag))) {
        return kind_behind_link(path);
    }
    // Reparse points that stand for no other name get here too and are judged by their plain
    // attributes.
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return entry_kind::directory;
    if (attributes & FILE_ATTRIBUTE_DEVICE) return entry_kind::other;
    return entry_kind::file;
}

}  // namespace platform::win32
