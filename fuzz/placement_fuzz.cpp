// libFuzzer target for the placement rules: arbitrary bytes as a supplied
// file name. Whatever comes in, the stored name is one path component (no
// "/" or "\"), the extension folder is one non-empty name that is not "."
// or "..", and joining them under a directory keeps both unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "store/paths.h"
#include "store/placement.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

void check_folder(const std::string& folder) {
    require(!folder.empty());
    require(folder != "." && folder != "..");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view supplied(reinterpret_cast<const char*>(data), size);

    // extension_folder_name is total: never empty even on a name that still holds separators.
    check_folder(store::extension_folder_name(supplied));

    const auto stored = store::stored_name_of(supplied);
    if (!stored) return 0;
    require(!stored->empty() && *stored != "." && *stored != "..");
    require(stored->find_first_of("/\\") == std::string::npos);
    require(supplied.ends_with(*stored));

    const std::string folder = store::extension_folder_name(*stored);
    check_folder(folder);
    require(folder.find_first_of("/\\") == std::string::npos);

    const std::string subfolder = store::join_path("drop", folder);
    const std::string dest_path = store::join_path(subfolder, *stored);
    require(dest_path == "drop/" + folder + "/" + *stored);

    for (const std::string* name : {&folder, &*stored}) {
        try {
            store::check_single_name(*name, dest_path);
            require(name->find('\0') == std::string::npos);
        } catch (const std::filesystem::filesystem_error&) {
            require(name->find('\0') != std::string::npos || name->size() > 255);
        }
    }
    return 0;
}
