#include <pthread.h>
#include <signal.h>

#include <system_error>

#include "platform/stop_events.h"

namespace platform {

namespace {

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void take_stop_events() {
    const sigset_t set = stop_signals();
    // pthread_sigmask returns its error number and does not set errno.
    if (const int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
        throw std::system_error(err, std::generic_category(), "pthread_sigmask");
    }
}

stop_event wait_for_stop_event() {
    const sigset_t set = stop_signals();
    int signal_number = 0;
    while (sigwait(&set, &signal_number) != 0) {
    }
    return signal_number == SIGTERM ? stop_event::terminate : stop_event::interrupt;
}

std::chrono::milliseconds time_to_stop(stop_event) {
    return std::chrono::milliseconds::max();
}

}  // namespace platform
