// The events that stop the server from outside: SIGINT and SIGTERM on POSIX
// systems; Ctrl+C, Ctrl+Break and closing the console (or logging off, or
// shutting down) on Windows.
//
// take_stop_events is called once, by the thread that will wait, before any
// other thread starts: on POSIX systems it blocks the two signals in that
// thread, and every thread started later inherits the mask, so that only
// wait_for_stop_event ever takes them. On Windows it installs a console
// handler, and takes Ctrl+C also where the process was started in a new
// process group (which starts with Ctrl+C ignored); a close of the console
// keeps the handler waiting, so the process goes on stopping until it exits
// or the system's own limit (time_to_stop) ends it. Both throw
// std::system_error when the system refuses.
#pragma once

#include <chrono>

namespace platform {

enum class stop_event {
    interrupt,       ///< SIGINT, Ctrl+C, Ctrl+Break
    terminate,       ///< SIGTERM
    console_closed,  ///< the console window closed, a log-off or a shutdown
};

/// Takes the stop events for wait_for_stop_event from now on.
void take_stop_events();

/// Blocks until a stop event arrives (one that came since take_stop_events included).
stop_event wait_for_stop_event();

/// How long the stop after `event` may let running work go on before the system ends the
/// process itself: on Windows about 5 s after a console close, a log-off or a shutdown, of
/// which this leaves a margin for the last lines and the exit; unbounded for the rest.
std::chrono::milliseconds time_to_stop(stop_event event);

}  // namespace platform
