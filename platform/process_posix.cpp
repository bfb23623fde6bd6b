/*
 * Adjusts signals and limits through process-wide POSIX calls, and converts times with
 * localtime_r, which fills the caller's own struct instead of a shared one.
 */
#include <signal.h>
#include <sys/resource.h>

#include "platform/process.h"

namespace platform {

void prepare_process() {
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    // With a soft limit of 1024 and a hard one of 4096, the soft one becomes 4096.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

unsigned system_code_page() {
    return 65001;
}

std::tm local_time(std::time_t seconds) {
    std::tm local{};
    ::localtime_r(&seconds, &local);
    return local;
}

}  // namespace platform
