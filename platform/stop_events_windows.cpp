#include <atomic>
#include <chrono>
#include <system_error>

#include "platform/stop_events.h"
#include "platform/win32.h"

namespace platform {

namespace {

// Windows ends a process about 5 s after a console close, a log-off or a
// shutdown reached its handler; running work may take this much of it, which
// leaves time for the steps cut short to log their lines (0.5 s), for the
// answers in flight (0.5 s) and for the exit.
constexpr std::chrono::milliseconds console_close_budget{3500};

// Set once by take_stop_events, then only read; the console handler runs on
// a thread of its own.
HANDLE stop_arrived = nullptr;
std::atomic<stop_event> last_event{stop_event::interrupt};

BOOL WINAPI on_console_event(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            last_event.store(stop_event::interrupt);
            ::SetEvent(stop_arrived);
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            last_event.store(stop_event::console_closed);
            ::SetEvent(stop_arrived);
            // The process ends when this handler returns: it waits instead,
            // so the stop runs to its end, which ends the process.
            ::Sleep(INFINITE);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

void take_stop_events() {
    if (stop_arrived != nullptr) return;
    stop_arrived = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (stop_arrived == nullptr) {
        throw std::system_error(win32::error_code_of(::GetLastError()), "CreateEventW");
    }
    // A process started with CREATE_NEW_PROCESS_GROUP starts with Ctrl+C ignored: it is
    // taken again, so that Ctrl+C stops it as it stops any other.
    ::SetConsoleCtrlHandler(nullptr, FALSE);
    if (!::SetConsoleCtrlHandler(on_console_event, TRUE)) {
        throw std::system_error(win32::error_code_of(::GetLastError()), "SetConsoleCtrlHandler");
    }
}

stop_event wait_for_stop_event() {
    ::WaitForSingleObject(stop_arrived, INFINITE);
    return last_event.load();
}

std::chrono::milliseconds time_to_stop(stop_event event) {
    return event == stop_event::console_closed ? console_close_budget
                                               : std::chrono::milliseconds::max();
}

}  // namespace platform
