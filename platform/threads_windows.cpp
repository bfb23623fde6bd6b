#include <process.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "platform/thread_start.h"
#include "platform/threads.h"
#include "platform/win32.h"

namespace platform {

namespace {

unsigned __stdcall run(void* arg) {
    run_thread_start(std::unique_ptr<thread_start>(static_cast<thread_start*>(arg)));
    return 0;
}

}  // namespace

bool start_detached_thread(std::function<void()> body, std::size_t stack_bytes,
                           const char* name) noexcept {
    std::unique_ptr<thread_start> start = make_thread_start(std::move(body), name);
    if (!start) return false;
    // The C runtime's own start, so that the runtime is set up for the thread; the stack
    // size is what the thread reserves.
    const std::uintptr_t handle =
        ::_beginthreadex(nullptr, static_cast<unsigned>(stack_bytes), run, start.get(),
                         STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (handle == 0) return false;
    start.release();  // the thread owns it now
    ::CloseHandle(reinterpret_cast<HANDLE>(handle));
    return true;
}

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
