// What the process sets up once at start, and what it asks of the system
// about its region: the code page of text that the system's own tools read
// (the settings file, the event log) and the local time.
#pragma once

#include <ctime>

namespace platform {

/// Sets the process up for a long-running server; call once, on the main thread, at start.
/// On POSIX systems a write to a closed connection (SIGPIPE) or past the file size limit
/// (SIGXFSZ) then fails with an error (EPIPE, EFBIG) instead of ending the process, and the
/// descriptor limit is raised to its ceiling, since every stalled client holds a descriptor.
/// On Windows no dialog box ever waits for a user over a drive that is not ready. Failures
/// change nothing and are ignored.
void prepare_process();

/// The code page of the system's default encoding: GetACP() on Windows (1252 for English,
/// 932 for Japanese, 65001 where it is UTF-8); 65001, UTF-8, on POSIX systems, where this
/// program's text and the system's are the same bytes.
unsigned system_code_page();

/// `seconds` since 1970-01-01 UTC as the local time of the system's time zone.
std::tm local_time(std::time_t seconds);

}  // namespace platform
