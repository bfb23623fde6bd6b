// What Windows makes of a name or of a relative path: whether it would read
// text as something other than plain names inside their parent folder (a
// drive, a stream, a device, a name it silently shortens, a character it
// refuses). The store refuses such a name instead of altering it.
//
// Pure functions over UTF-8 bytes, compiled and tested on every platform;
// only the Windows build acts on them. Safe from any thread; they don't fail.
#pragma once

#include <cstddef>
#include <string_view>

namespace store {

/// True when Windows would not read `name` as one plain file name in its folder: empty, ending
/// in "." or " " (Windows drops those, so "." and ".." too), holding one of <>:"/\|?* (":" names
/// a drive or a stream) or a control U+0000 to U+001F, or a device name (CON, PRN, AUX, NUL,
/// COM0 to COM9, LPT0 to LPT9 and COM/LPT with a superscript 1, 2 or 3, and the console's
/// CONIN$ and CONOUT$), in any letter case and with any extension or blanks after it
/// ("nul.txt", "Com1 .log").
bool windows_misreads_name(std::string_view name);

/// The longest name Windows takes, in UTF-16 code units.
inline constexpr std::size_t windows_max_name_units = 255;

/// The length of the UTF-8 `name` in UTF-16 code units, as Windows counts a name: two for a
/// character above U+FFFF, one for any other character and for each byte that is not well-formed.
std::size_t windows_name_units(std::string_view name);

/// True when the relative request path `rel` ("/" between components) could lead Windows out
/// of the folder it is joined to or to a device: a leading "/" (the root, or "//server/share"),
/// or a component other than "." and ".." that windows_misreads_name refuses (which covers a
/// "\" anywhere, a drive "C:", a stream "a.txt:s" and a device in any component). "." and ".."
/// are left to the check that the opened file lies inside the store, empty components after the
/// first ("a//b", a trailing "/") to the caller, which refuses them on every platform.
bool windows_misreads_relative_path(std::string_view rel);

}  // namespace store
