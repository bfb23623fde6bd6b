/*
 * Answers through single Win32 and C runtime calls; localtime_s takes the result first, the
 * reverse of localtime_r.
 */
#include <ctime>

#include "platform/process.h"
#include "platform/win32.h"

namespace platform {

void prepare_process() {
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

unsigned system_code_page() {
    return ::GetACP();
}

std::tm local_time(std::time_t seconds) {
    std::tm local{};
    ::localtime_s(&local, &seconds);
    return local;
}

}  // namespace platform
