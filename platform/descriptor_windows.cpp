#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "platform/descriptor.h"
#include "platform/win32.h"

namespace platform {

void close_descriptor(int fd) noexcept {
    if (fd >= 0) ::_close(fd);
}

unique_descriptor release_to_descriptor(unique_handle&& file) {
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(win32::native(file)), _O_BINARY);
    if (fd < 0) {
        throw std::system_error(EMFILE, std::generic_category(), "_open_osfhandle");
    }
    file.release();
    return unique_descriptor(fd);
}

}  // namespace platform
