// The store's own folder, `<target_dir>/.filedrop`: where every temporary
// file of a store step or a spooled body is made, and so the one place a
// killed server can leave anything behind. No upload can land there: a
// stored file lives in an extension folder, whose name is an extension or
// "noext" and so never holds a dot, and uploads make no other folders.
// Clearing it at start therefore removes only what earlier runs left, and
// costs one listing of a folder that is empty while no upload runs.
//
// Functions throw std::filesystem::filesystem_error naming the folder; safe
// from any thread.
#pragma once

#include <string>
#include <string_view>

namespace store {

/// The name of the store's own folder in the target directory.
inline constexpr std::string_view work_folder_name = ".filedrop";

/// `target_dir` joined with work_folder_name.
std::string work_folder_of(std::string_view target_dir);

/// Makes the store's own folder of `target_dir` when missing and removes whatever stands in
/// it; the count of entries removed.
std::size_t clear_work_folder(std::string_view target_dir);

}  // namespace store
