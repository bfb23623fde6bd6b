#include "store/work_folder.h"

#include <filesystem>
#include <system_error>

#include "platform/directory.h"
#include "platform/files.h"
#include "store/paths.h"

namespace store {

std::string work_folder_of(std::string_view target_dir) {
    return join_path(target_dir, work_folder_name);
}

std::size_t clear_work_folder(std::string_view target_dir) {
    const std::string folder = work_folder_of(target_dir);
    platform::create_directories(folder);
    std::size_t removed = 0;
    for (const platform::directory_entry& entry : platform::list_directory(folder)) {
        const std::string path = join_path(folder, entry.name);
        std::error_code ec;
        // Links are removed, never followed.
        std::filesystem::remove_all(platform::to_fs_path(path), ec);
        if (ec) throw platform::path_error("remove", path, ec);
        ++removed;
    }
    return removed;
}

}  // namespace store
