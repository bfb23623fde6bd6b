// The names temporary files get in their own directory while they have one
// (on Windows always; on POSIX systems where the file system makes no
// unnamed files, and for the instant a kept file replaces another). Used by
// the temp_files sources of both sides and by the store's copies.
#pragma once

#include <string>

namespace platform {

/// A fresh name, "<16 hex digits>-<hex count>.tmp": unique within the process and, with a
/// random part drawn once per process, unlikely to meet one of another process.
std::string new_temp_name();

}  // namespace platform
