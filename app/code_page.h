// Text in a Windows ANSI code page (1252, 932, ..., 65001 for UTF-8): the
// event log is written in the system's code page and config.ini is read in
// it, while the program's own text is UTF-8.
//
// Encoding never fails on text: a character that the code page lacks is
// written as a backslash escape of its code point, "\xNN" up to U+00FF,
// "\uNNNN" up to U+FFFF, "\UNNNNNNNN" above (lower-case hexadecimal), so the
// arrow U+2192 becomes "\u2192" in code page 1252. Only exact, two-way
// mappings count: a look-alike ("best fit") is never written for a lacking
// character. Bytes of the input that are not well-formed UTF-8 are escaped
// one by one as "\xNN". ASCII stands for itself in every code page, both
// ways. Decoding fails on a byte sequence that is no
// character of the code page. The slots that a single-byte code page leaves
// unassigned (0x81 in 1252) are no character either way, although ICU's
// tables carry them through as C1 controls.
//
// The conversions use ICU's converters; they are compiled on every platform
// and used where the system's code page is not UTF-8. Safe from any thread
// (each call opens its own converter).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace app {

/// The code page number under which the system runs UTF-8.
inline constexpr unsigned utf8_code_page = 65001;

/// `utf8` in `code_page`, every character it lacks written as a backslash escape. Throws
/// std::invalid_argument naming the number when ICU knows no converter for `code_page`.
std::string encode_for_code_page(std::string_view utf8, unsigned code_page);

/// `bytes` read in `code_page`, as UTF-8. Throws std::invalid_argument for an unknown code page,
/// and std::runtime_error "byte N (0xHH) is no character of code page C" (N counted from 1) at
/// the first byte sequence that is no character of it, a lead byte without its trail included.
std::string decode_from_code_page(std::string_view bytes, unsigned code_page);

/// The bytes an editor may put before text it saves as UTF-8 (Notepad's "UTF-8 with BOM").
inline constexpr std::string_view utf8_byte_order_mark = "\xEF\xBB\xBF";

/// What a user does so that a text file is read as written in `code_page`, for a message:
/// save it as ANSI (Notepad's name for the system's code page) or switch the system to UTF-8;
/// for UTF-8 itself, save it as UTF-8 without a byte-order mark.
std::string how_to_save_text(unsigned code_page);

/// True when `bytes` are well-formed UTF-8 holding a character beyond ASCII: text that an
/// editor saved as UTF-8 and that no other encoding is likely to give.
bool is_utf8_beyond_ascii(std::string_view bytes);

/// For the `bytes` of `file_name`, read in `code_page`, an error when they start with a UTF-8
/// byte-order mark that this code page reads as text ("<file_name>:1: the file begins with a
/// UTF-8 byte-order mark ..."), saying so and how to save the file;
/// nullopt otherwise (and always for UTF-8, whose reader refuses the mark itself).
std::optional<std::string> byte_order_mark_error(std::string_view bytes, unsigned code_page,
                                                 std::string_view file_name);

/// For the `bytes` of `file_name`, read in `code_page` other than UTF-8, a warning when they
/// are UTF-8 beyond ASCII (is_utf8_beyond_ascii): it shows the first such line as written and
/// as read, and says how to save the file; nullopt otherwise. Never throws for a code page
/// that decode_from_code_page takes.
std::optional<std::string> utf8_read_in_code_page_warning(std::string_view bytes,
                                                          unsigned code_page,
                                                          std::string_view file_name);

}  // namespace app
