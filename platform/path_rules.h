// The path rules of the system the program runs on, as constants: the
// separator it joins a folder and a name with, what a name's length is
// counted in and how long it may be, and whether the system reads names the
// Windows way (drive letters, streams, device names, trailing dots and
// blanks), which the store then checks for, and whether an open file keeps
// its name from being taken. Pure constants.
#pragma once

#include <climits>
#include <cstddef>

namespace platform {

/// What the system counts a name's length in.
enum class name_length_unit { bytes, utf16_code_units };

#ifdef _WIN32
/// The separator put between a folder's path and a name.
inline constexpr char path_separator = '\\';
inline constexpr name_length_unit name_length_counted_in = name_length_unit::utf16_code_units;
/// The longest name one folder may hold, in name_length_counted_in.
inline constexpr std::size_t max_name_length = 255;
/// Whether the system reads some names as something else than a file in its folder.
inline constexpr bool misreads_windows_names = true;
/// Whether a file still open keeps another file from taking its name (a rename over it fails).
inline constexpr bool open_files_block_replacing = true;
#else
/// The separator put between a folder's path and a name.
inline constexpr char path_separator = '/';
inline constexpr name_length_unit name_length_counted_in = name_length_unit::bytes;
/// The longest name one folder may hold, in name_length_counted_in.
inline constexpr std::size_t max_name_length = NAME_MAX;
/// Whether the system reads some names as something else than a file in its folder.
inline constexpr bool misreads_windows_names = false;
/// Whether a file still open keeps another file from taking its name (a rename over it fails).
inline constexpr bool open_files_block_replacing = false;
#endif

}  // namespace platform
