#include <cstring>
#include <string>

#include "platform/threads.h"
#include "platform/win32.h"

namespace platform {

void name_this_thread(const char* name) noexcept {
    // SetThreadDescription came with Windows 10 (1607): looked up, so that older systems
    // (and Wine versions without it) still run, with unnamed threads.
    using set_description = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto describe = [] {
        const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
        if (kernel == nullptr) return set_description{nullptr};
        return reinterpret_cast<set_description>(
            reinterpret_cast<void (*)()>(::GetProcAddress(kernel, "SetThreadDescription")));
    }();
    if (describe == nullptr) return;
    char cut[max_thread_name_bytes + 1] = "";
    std::strncpy(cut, name, max_thread_name_bytes);
    const std::wstring wide(cut, cut + std::strlen(cut));  // names are ASCII
    describe(::GetCurrentThread(), wide.c_str());
}

}  // namespace platform
