// The settings reader: "config.ini" in this system's INI dialect, in the
// system's code page (strict UTF-8 on POSIX systems, the ANSI code page on
// Windows), section `settings` with `DEFAULT` as fallback, "%(name)s"
// interpolation, and a forgiving decimal reader for the port.
//
// Parsing checks the whole file: any malformed line fails, wherever it
// stands. Interpolation and the port check run only for the three values
// looked up (target_dir, port, log_file, in that order); the first failure
// ends the load and nothing is partly applied. Interpolation follows at most
// 10 nested references (a reference cycle fails there), and an interpolated
// value may be at most 16 MiB long.
//
// Failures are std::runtime_error: "<file>:<line>: <cause>" for a parse
// error (a byte-order mark at the start is one, in any code page), "<file>: <cause>" naming the key
// and its value for a failed lookup. Pure functions apart from load_settings' read of the working
// directory; safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

struct settings {
    std::string target_dir = "C:\\Temp\\default_uploads";
    std::string port = "8000";  ///< the port as an integer in plain decimal: no sign for >= 0, "-"
                                ///< for negative, no leading zeros, any number of digits
    std::string log_file = "upload_server.log";
    /// How a config.ini saved as UTF-8 was read in another code page, when it was (a warning
    /// from utf8_read_in_code_page_warning).
    std::optional<std::string> code_page_warning;
    /// Whether the values came from a config.ini that was read (else: the defaults).
    bool file_read = false;
    /// One line per section and key that no lookup reached ("config.ini:3: key ... is never
    /// used: ..."), in file order; they change no value.
    std::vector<std::string> unused;
    /// One line per value of target_dir or log_file that reads like syntax the dialect has
    /// none of ("config.ini:2: target_dir \"~/drop\" is used literally: ..."): a leading "~"
    /// or enclosing quotes, which stay part of the name.
    std::vector<std::string> literal;
};

/// Parses config text in the settings dialect; throws std::runtime_error("<file_name>:<line>:
/// <cause>") for parse errors (line number of the offending line), and
/// std::runtime_error("<file_name>: <cause>") naming the key and value for lookup failures (bad
/// interpolation, port not an integer).
settings parse_settings(std::string_view text, std::string_view file_name = "config.ini");

/// Parses the `bytes` of a config file written in `code_page`: decoded to UTF-8 first, unless
/// the code page is UTF-8 (65001), which parse_settings reads strictly itself. A byte that is
/// no character of the code page fails as std::runtime_error("<file_name>: byte N (0xHH) is no
/// character of code page C"), which goes on to say how to save the file when it is UTF-8; a
/// UTF-8 byte-order mark at the start fails as byte_order_mark_error says; otherwise throws like
/// parse_settings. Text that is UTF-8 beyond ASCII sets code_page_warning.
settings parse_settings_in_code_page(std::string_view bytes, unsigned code_page,
                                     std::string_view file_name = "config.ini");

/// Reads "config.ini" from the working directory in the system's code page; absent or unopenable
/// (no permission, a directory of that name) means defaults. Throws like parse_settings.
settings load_settings();

}  // namespace app
