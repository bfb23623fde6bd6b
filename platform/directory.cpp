#include "platform/directory.h"

namespace platform {

std::vector<directory_entry> list_directory(const std::string& dir) {
    const directory_stream reader = open_directory(dir);
    std::vector<directory_entry> entries;
    while (std::optional<directory_entry> entry = next_entry(*reader)) {
        entries.push_back(std::move(*entry));
    }
    return entries;
}

}  // namespace platform
