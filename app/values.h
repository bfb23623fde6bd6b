// The values fixed at start-up. They are set once by the start-up sequence,
// before the first request, and only read afterwards, so handlers read them
// without a lock.
#pragma once

#include <string>

namespace app {

/// Root of the upload store, exactly as configured (not made absolute).
inline std::string TARGET_DIR;
/// The port as configured, in plain decimal (any length; the listener refuses what it can't use).
inline std::string PORT;
/// The event log file as configured; empty sends the log to standard error.
inline std::string LOG_FILE;
/// The upload page, built from TARGET_DIR at start-up.
inline std::string INDEX_HTML_CONTENT;

}  // namespace app
