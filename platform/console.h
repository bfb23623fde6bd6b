// The process's standard output and standard error: text written to them
// whole, with the platform's line ends, and a handle of their own for writing
// through the file functions.
#pragma once

#include <string_view>

#include "platform/handle.h"

namespace platform {

enum class standard_stream { output, error };

/// The end of a line of text on this platform: CR LF on Windows, LF elsewhere.
#ifdef _WIN32
inline constexpr std::string_view text_line_end = "\r\n";
#else
inline constexpr std::string_view text_line_end = "\n";
#endif

/// Writes the UTF-8 `text` to `stream` with as few calls as the system allows (one for a
/// short text), so that a reader sees it whole. Each LF of `text` ends a line with
/// text_line_end. A Windows console is given it as UTF-16, so that it shows the characters; a
/// pipe or a file gets the UTF-8 bytes. Errors are ignored:
/// nothing more can be done when the console is gone.
void write_standard(standard_stream stream, std::string_view text) noexcept;

/// True when `stream` is a console that write_standard gives UTF-16 (a Windows console, where
/// GetConsoleMode succeeds): text for it goes through write_standard, never as bytes of a code
/// page. False on POSIX systems, whose terminals take the UTF-8 bytes.
bool is_unicode_console(standard_stream stream) noexcept;

/// A handle of its own to what `stream` leads to, for write_some and write_all; empty when
/// the process has no such stream.
unique_handle duplicate_standard_stream(standard_stream stream);

}  // namespace platform
