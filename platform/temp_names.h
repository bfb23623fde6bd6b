// The hidden names temporary files get in their directory while they have
// one (on Windows always; on POSIX systems where the file system makes no
// unnamed files). Used by the temp_files sources of both sides.
#pragma once

#include <string>

namespace platform {

/// A fresh name of the form is_temp_file_name accepts: unique within the process and, with a
/// random part, unlikely to meet one of another process or a stored name.
std::string new_temp_name();

}  // namespace platform
