#include <algorithm>
#include <optional>
#include <string>

#include "platform/console.h"
#include "platform/win32.h"

namespace platform {

namespace {

HANDLE handle_of(standard_stream stream) {
    const HANDLE h =
        ::GetStdHandle(stream == standard_stream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    // GetStdHandle gives null when there is no stream and INVALID_HANDLE_VALUE on failure; both
    // become null, so callers test one value.
    return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

// Largest piece given to one WriteConsoleW or WriteFile call.
constexpr std::size_t max_call_units = std::size_t{1} << 20;

// `text` with CR LF for each LF that has no CR before it.
std::string with_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32 + 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
        out += text[i];
    }
    return out;
}

}  // namespace

void write_standard(standard_stream stream, std::string_view unended) noexcept {
    const HANDLE h = handle_of(stream);
    if (h == nullptr) return;
    std::string ended;
    std::string_view text = unended;
    try {
        ended = with_line_ends(unended);
        text = ended;
        DWORD mode = 0;
        if (::GetConsoleMode(h, &mode)) {
            if (const std::optional<std::wstring> wide = win32::to_utf16(text)) {
                std::wstring_view rest = *wide;
                while (!rest.empty()) {
                    DWORD put = 0;
                    const auto size = static_cast<DWORD>(std::min(rest.size(), max_call_units));
                    if (!::WriteConsoleW(h, rest.data(), size, &put, nullptr) || put == 0) return;
                    rest.remove_prefix(put);
                }
                return;
            }
        }
    } catch (...) {
        // No memory for the conversion: the bytes as they are.
    }
    while (!text.empty()) {
        DWORD put = 0;
        const auto size = static_cast<DWORD>(std::min(text.size(), max_call_units));
        if (!::WriteFile(h, text.data(), size, &put, nullptr) || put == 0) return;
        text.remove_prefix(put);
    }
}

bool is_unicode_console(standard_stream stream) noexcept {
    const HANDLE h = handle_of(stream);
    DWORD mode = 0;
    return h != nullptr && ::GetConsoleMode(h, &mode);
}

unique_handle duplicate_standard_stream(standard_stream stream) {
    const HANDLE h = handle_of(stream);
    HANDLE copy = nullptr;
    if (h == nullptr || !::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy,
                                           0, FALSE, DUPLICATE_SAME_ACCESS)) {
        return unique_handle();
    }
    return unique_handle(copy);
}

}  // namespace platform
