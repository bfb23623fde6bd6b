// Placement rules for the upload store: where a client-supplied file name
// lands under the target directory. A stored file lives at
// TARGET_DIR / <extension folder> / <stored name>.
//
// Pure text functions over bytes, with no file access and no state; safe to
// call from any thread. They don't fail on any input (an ICU failure, which
// only an exhausted memory can cause, is thrown as std::bad_alloc).
//
// Names are bytes as the client sent them. "/", "\" and "." are ASCII, so
// the rules find them byte by byte, which is exact for UTF-8 and harmless
// for anything else. Lower-casing uses ICU's full, locale-independent (root)
// Unicode mapping on every well-formed UTF-8 run of the extension; bytes
// that are not well-formed UTF-8 are kept as they are (no U+FFFD), so two
// different byte strings never share a folder by accident and the folder
// name is never empty. Lower-casing never produces "/", "\" or ".".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace store {

/// The folder for names without an extension (and for the extension "noext" in any case).
inline constexpr std::string_view no_extension_folder = "noext";

/// The stored name: what follows the last "/" or "\"; nullopt when that is empty, "." or "..".
std::optional<std::string> stored_name_of(std::string_view supplied_name);

/// The lower-cased extension of `stored_name` (text after its last "."), or "noext"; never empty.
/// No extension when there is no ".", the name ends with it, or only dots stand before it.
std::string extension_folder_name(std::string_view stored_name);

}  // namespace store
