#include "store/replace.h"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/files.h"
#include "platform/flush.h"
#include "platform/temp_names.h"
#include "store/paths.h"

namespace store {

namespace {

[[noreturn]] void fail(const char* operation, const std::string& dest_path, std::error_code ec) {
    throw platform::path_error(operation, dest_path, ec);
}

[[noreturn]] void fail(const char* operation, const std::string& dest_path, int err) {
    fail(operation, dest_path, std::error_code(err, std::generic_category()));
}

// Copies the whole of `file` into a new file of its directory and gives that
// one the name: for a file system that can't name the temporary file itself.
void place_copy(const platform::temp_file& file, const std::string& dest_path) {
    // A clash needs a file to have that very name; a fresh name is drawn each time.
    constexpr int max_name_attempts = 100;
    for (int attempt = 0; attempt < max_name_attempts; ++attempt) {
        const std::string copy_path = join_path(file.dir, platform::new_temp_name());
        platform::unique_handle copy;
        try {
            copy = platform::create_for_writing(copy_path, platform::create_mode::exclusive);
        } catch (const std::filesystem::filesystem_error& e) {
            if (e.code() == std::errc::file_exists) continue;
            fail("open", dest_path, e.code());
        }
        try {
            const std::uint64_t size = platform::info_of(file.file, dest_path).size;
            platform::copy_range(file.file, 0, size, copy, dest_path);
            // The copy is the stored file: its bytes reach the disk before it takes the name.
            platform::flush_file(copy, dest_path);
            copy.reset();
            platform::rename_over(copy_path, dest_path);
            return;
        } catch (const std::system_error& e) {
            copy.reset();
            std::error_code ignored;
            std::filesystem::remove(platform::to_fs_path(copy_path), ignored);
            fail("write", dest_path, e.code());
        }
    }
    fail("open", dest_path, EEXIST);
}

}  // namespace

void check_replaceable(const std::string& dest_path) {
    std::optional<platform::path_status> status;
    try {
        status = platform::status_of(dest_path);
    } catch (const std::filesystem::filesystem_error& e) {
        fail("open", dest_path, e.code());
    }
    if (!status) return;
    if (status->kind == platform::entry_kind::directory) fail("open", dest_path, EISDIR);
    if (status->kind == platform::entry_kind::file && !status->writable) {
        fail("open", dest_path, EACCES);
    }
}

platform::temp_file open_new_file(const std::string& dir, const std::string& dest_path) {
    try {
        return platform::create_temp_file(dir, platform::temp_use::may_keep);
    } catch (const std::filesystem::filesystem_error& e) {
        fail("open", dest_path, e.code());
    }
}

void place_new_file(platform::temp_file& file, const std::string& dest_path) {
    if (!link_into_place(file, dest_path)) place_copy(file, dest_path);
}

bool link_into_place(platform::temp_file& file, const std::string& dest_path) {
    // Its failures name the destination already.
    return platform::keep_temp_file(file, dest_path);
}

}  // namespace store
