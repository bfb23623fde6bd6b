#include <pthread.h>

#include <cstring>

#include "platform/threads.h"

namespace platform {

void name_this_thread(const char* name) noexcept {
    char cut[max_thread_name_bytes + 1] = "";
    std::strncpy(cut, name, max_thread_name_bytes);
    ::pthread_setname_np(::pthread_self(), cut);
}

}  // namespace platform
