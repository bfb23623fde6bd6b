// Path text for the upload store: joining a directory and one name with the
// platform's separator, refusing a name that could lead anywhere but into
// its parent directory, and describing a failure for a result line.
//
// Paths are plain text (bytes), never normalised or made absolute: a
// relative TARGET_DIR gives relative paths. Pure functions; safe from any
// thread. check_single_name throws std::filesystem::filesystem_error.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "platform/path_rules.h"

namespace store {

/// The separator put between a directory path and a name: a backslash on Windows, "/" elsewhere.
inline constexpr char path_separator = platform::path_separator;

/// `dir` + `separator` + `name`, unless dir is empty or already ends with a separator (then
/// simply concatenated). With a backslash as the separator a trailing "/" counts as one too, as
/// it does on Windows; with "/" a trailing backslash is an ordinary character.
std::string join_path_with(std::string_view dir, std::string_view name, char separator);

/// join_path_with(dir, name, path_separator): the platform's way of joining.
std::string join_path(std::string_view dir, std::string_view name);

/// Throws std::filesystem::filesystem_error("check_single_name", `full_path`, errc) unless `name`
/// is one plain name: EINVAL when it is empty, ".", "..", or holds "/" or a NUL byte (which would
/// cut the path short); ENAMETOOLONG when it is longer than NAME_MAX bytes. On Windows the limit
/// is 255 UTF-16 code units instead, and EINVAL also covers every name that windows_misreads_name
/// refuses (a drive, a stream, a device, a trailing dot or blank).
void check_single_name(std::string_view name, const std::string& full_path);

/// True when this system would read the relative request path `rel` ("/" between components)
/// as something other than names in folders beneath the one it is joined to: on Windows, what
/// windows_misreads_relative_path refuses (a backslash, a drive, a stream, a device, a name it
/// shortens); never elsewhere, where "/" alone separates names.
bool system_misreads_relative_path(std::string_view rel);

/// The description of a failure for a result line. A std::filesystem::filesystem_error gives
/// "<strerror text>: '<path1>'" (plus " -> '<path2>'" when it has two paths, nothing after the
/// text when it has none); a std::system_error is read as carrying the path as its what-argument
/// (std::system_error(errno, std::generic_category(), path)) and gives the same form; any other
/// exception gives e.what().
std::string describe_failure(const std::exception& e);

}  // namespace store
