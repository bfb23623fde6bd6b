#include <gtest/gtest.h>

#include <thread>

#include "platform/stop_events.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace {

using platform::stop_event;

#ifndef _WIN32
TEST(PlatformStopEvents, EachStopSignalIsTakenByTheWaiterAlone) {
    sigset_t before;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    platform::take_stop_events();
    struct row {
        int signal_number;
        stop_event expected;
    };
    for (const row r : {row{SIGINT, stop_event::interrupt}, row{SIGTERM, stop_event::terminate}}) {
        SCOPED_TRACE(r.signal_number);
        // Sent to the whole process from a thread started afterwards, which
        // inherits the mask: only the waiter can take it.
        std::thread sender([&] { ::kill(::getpid(), r.signal_number); });
        EXPECT_EQ(platform::wait_for_stop_event(), r.expected);
        sender.join();
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}
#else
TEST(PlatformStopEvents, CtrlCAndCtrlBreakAreInterrupts) {
    // A program started without a console (its output in files or pipes)
    // gets one of its own, since the events go to a console's processes.
    if (::GetConsoleWindow() == nullptr) ::AllocConsole();
    platform::take_stop_events();
    for (const DWORD event : {DWORD{CTRL_C_EVENT}, DWORD{CTRL_BREAK_EVENT}}) {
        SCOPED_TRACE(event);
        if (!::GenerateConsoleCtrlEvent(event, 0)) {
            GTEST_SKIP() << "no console to send events to (error " << ::GetLastError() << ")";
        }
        EXPECT_EQ(platform::wait_for_stop_event(), stop_event::interrupt);
    }
}
#endif

}  // namespace
