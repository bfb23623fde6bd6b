// The media type sent for a file, chosen from its name's extension alone; the
// content is never inspected. The table is built from the system's
// mime.types list when the program is built, with a few choices of our own
// on top; text types carry "charset=utf-8". A name with no extension, or one
// not in the table, is sent as application/octet-stream. Pure functions:
// safe from any thread, throw nothing but std::bad_alloc.
#pragma once

#include <string>
#include <string_view>

namespace http {

/// The media type for a file name's extension (case-insensitive); application/octet-stream when
/// unknown or none.
std::string media_type_for(std::string_view file_name);

}  // namespace http
