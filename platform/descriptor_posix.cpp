#include <unistd.h>

#include "platform/descriptor.h"

namespace platform {

void close_descriptor(int fd) noexcept {
    if (fd >= 0) ::close(fd);
}

unique_descriptor release_to_descriptor(unique_handle&& file) {
    return unique_descriptor(file.release());
}

}  // namespace platform
