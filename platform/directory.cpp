/*
 * Creates a directory chain through std::filesystem and reports failures as path_error's
 * exception.
 */
#include "platform/directory.h"

#include <system_error>

namespace platform {

bool create_directories(const std::string& path) {
    const std::filesystem::path where = to_fs_path(path);
    std::error_code ec;
    const bool made = std::filesystem::create_directories(where, ec);
    if (ec) throw path_error("create_directories", path, ec);
    // False without an error leaves open what stands at the path, so it is checked.
    if (!made && !std::filesystem::is_directory(where, ec)) {
        throw path_error("create_directories", path, std::make_error_code(std::errc::file_exists));
    }
    return made;
}

}  // namespace platform
