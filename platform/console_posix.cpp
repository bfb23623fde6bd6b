#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/console.h"

namespace platform {

namespace {

int descriptor_of(standard_stream stream) {
    return stream == standard_stream::output ? STDOUT_FILENO : STDERR_FILENO;
}

}  // namespace

void write_standard(standard_stream stream, std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t n = ::write(descriptor_of(stream), text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 ends the loop too, since repeating such a call might never finish.
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool is_unicode_console(standard_stream) noexcept {
    return false;
}

unique_handle duplicate_standard_stream(standard_stream stream) {
    return unique_handle(::fcntl(descriptor_of(stream), F_DUPFD_CLOEXEC, 0));
}

}  // namespace platform
