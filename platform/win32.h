// What the Windows sources of the platform layer share: UTF-8 to UTF-16 and
// back, Windows errors as errno values, path joining with "\", and the
// bounded retry of a rename over a file that another process holds open.
// Included by the *_windows.cpp sources only.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/files.h"
#include "platform/handle.h"

namespace platform::win32 {

/// `utf8` as UTF-16; nullopt when it is no well-formed UTF-8 or holds a NUL.
std::optional<std::wstring> to_utf16(std::string_view utf8);

/// `path` as UTF-16 for the system, in its long_form; throws
/// std::filesystem::filesystem_error(`operation`, `path`, EINVAL) when it is no well-formed
/// UTF-8 or holds a NUL.
std::wstring wide_path(const char* operation, const std::string& path);

/// Paths of this many UTF-16 code units or more are handed to the system in their "\\?\" form:
/// without it a path stops at MAX_PATH (260, with its NUL), and a directory at 248 (room for an
/// 8.3 name in it).
inline constexpr std::size_t long_path_units = MAX_PATH - 12;

/// `path` as GetFullPathNameW makes it absolute ("C:drop" against drive C:'s current folder,
/// "." and ".." resolved); empty with the error in `err` on failure.
std::wstring full_path_of(const std::wstring& path, DWORD& err);

/// `wide`, a path for the system, in the form that takes it whole: long_path_units or more,
/// made absolute and written in its "\\?\" form ("\\?\C:\...", "\\?\UNC\server\share\..."),
/// which the system passes on without a length limit; a shorter path, one already in a device
/// form ("\\?\", "\\.\"), or one that can't be made absolute, as it is.
std::wstring long_form(std::wstring wide);

/// `wide` as UTF-8; nullopt when it is no well-formed UTF-16 (a lone surrogate).
std::optional<std::string> to_utf8(std::wstring_view wide);

/// `wide` as UTF-8 with U+FFFD for each code unit that is no character.
std::string to_utf8_replacing(std::wstring_view wide);

/// The category of Windows error codes that have no errno value: the message is the system's
/// own text (FormatMessageW, in the system's language) as UTF-8, without its final full stop,
/// never bytes of the ANSI code page. Its codes compare with std::errc values as those of
/// std::system_category() do.
const std::error_category& windows_category();

/// The Windows error `err` as an errno value of the generic category where one has its
/// meaning; otherwise the Windows code in windows_category(). A network path that can't be
/// reached keeps its own code, so that its message says so.
std::error_code error_code_of(DWORD err);

[[noreturn]] void fail_path(const char* operation, const std::string& path, std::error_code ec);
[[noreturn]] void fail_path(const char* operation, const std::string& path, DWORD err);
[[noreturn]] void fail_handle(DWORD err, const std::string& context);

/// `dir` + "\" + `name`, without a second separator after one of "\" or "/"; `name` alone for
/// an empty `dir`.
std::string join(const std::string& dir, std::string_view name);

/// Attributes of `path`, or INVALID_FILE_ATTRIBUTES.
DWORD attributes_of(const std::wstring& path);

/// Runs `attempt` (a rename onto `dest`, giving a Windows error or 0) and runs it again for a
/// short while as long as it is refused because another process holds `dest` open. A
/// directory at `dest` gives EISDIR, a read-only file EACCES at once; the last refusal gives
/// EACCES, any other error its own code, success an empty code.
std::error_code replace_with_retries(const std::wstring& dest,
                                     const std::function<DWORD()>& attempt);

/// Other processes may read, write, rename and remove what this one has open, as on POSIX
/// systems.
inline constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

/// The kind of what stands at `path` from its attributes and reparse tag: a reparse point
/// that stands for another name (a symbolic link, a junction) or has no tag is a link,
/// classified by what it leads to; any other (deduplicated or cloud files) is what it holds.
entry_kind kind_from_attributes(const std::wstring& path, DWORD attributes, DWORD reparse_tag);

/// Errors of names that Windows would give to another file than the one asked for.
enum class name_error {
    /// The name reaches a file that carries another name: Windows matches a name against each
    /// file's short (8.3) name too, and in any letter case.
    another_files_name = 1,
    /// The file system gave a file another name than the one asked for (a host file system
    /// under Wine cuts a name that is too long for it).
    name_not_kept,
};
const std::error_category& name_category();
std::error_code make_error_code(name_error e);

/// Throws std::filesystem::filesystem_error("rename", `path`, the other file's path,
/// name_error::another_files_name) when a file stands at `wide` (the UTF-16 `path`) whose own
/// name is not exactly the last name of `path`, code unit for code unit: a name about to be
/// given to a new file never replaces a file that only answers to it.
void check_name_is_own(const std::wstring& wide, const std::string& path);

/// True when every name of `path` from code unit `start` on ("\\" between them; "." and ".."
/// are passed over) is exactly the name of what its folder holds under it, code unit for code
/// unit: false for a short name or a name in other letter case, and when nothing is there.
bool names_are_own(const std::wstring& path, std::size_t start);

/// The name of the open `file` as the file system holds it (from the volume's root, without
/// the drive); nullopt when the system can't tell.
std::optional<std::wstring> name_of_handle(HANDLE file);

/// The path (beside `path`) of the open `file`, which was just given the UTF-16 `wide` (the
/// UTF-8 `path`), when its last name is not exactly the one asked for; nullopt when it is or
/// when the system can't tell.
std::optional<std::string> other_final_name(HANDLE file, const std::wstring& wide,
                                            const std::string& path);

inline HANDLE native(const unique_handle& file) {
    return file.get();
}

/// A handle from a Windows call as a holder: INVALID_HANDLE_VALUE becomes an empty one.
inline unique_handle hold(HANDLE h) {
    return unique_handle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

}  // namespace platform::win32
