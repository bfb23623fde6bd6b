// A program that waits for one stop event and says which it was, for the
// test that sends it from outside: "ready" once it takes the events, then
// "interrupt", "terminate" or "console_closed", exit status 0.
#include <cstdio>

#include "platform/stop_events.h"

int main() {
    platform::take_stop_events();
    std::puts("ready");
    std::fflush(stdout);
    switch (platform::wait_for_stop_event()) {
        case platform::stop_event::interrupt:
            std::puts("interrupt");
            break;
        case platform::stop_event::terminate:
            std::puts("terminate");
            break;
        case platform::stop_event::console_closed:
            std::puts("console_closed");
            break;
    }
    std::fflush(stdout);
    return 0;
}
