// Shared fixtures of the platform layer's tests: a fresh directory per test,
// paths joined with the platform's separator, and whole-file reads and
// writes through the layer itself. Built on POSIX systems and on Windows.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/files.h"

namespace platform_test {

#ifdef _WIN32
inline constexpr char separator = '\\';
#else
inline constexpr char separator = '/';
#endif

inline std::string join(const std::string& dir, std::string_view name) {
    return dir + separator + std::string(name);
}

/// A directory of its own under the system's temporary directory, removed with all it holds.
struct scratch_dir {
    std::string path;

    scratch_dir() {
        std::random_device random;
        const std::filesystem::path where =
            std::filesystem::temp_directory_path() /
            ("filedrop-platform-" + std::to_string(random()) + "-" + std::to_string(random()));
        std::filesystem::create_directories(where);
        path = platform::from_fs_path(where);
    }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    ~scratch_dir() {
        std::error_code ignored;
        std::filesystem::remove_all(platform::to_fs_path(path), ignored);
    }

    std::string at(std::string_view name) const { return join(path, name); }
};

inline std::string read_whole(const std::string& path) {
    const platform::unique_handle file = platform::open_for_reading(path);
    std::string content;
    char block[4096];
    while (const std::size_t n = platform::read_some(file, block, sizeof block, path)) {
        content.append(block, n);
    }
    return content;
}

inline void write_whole(const std::string& path, std::string_view content) {
    const platform::unique_handle file =
        platform::create_for_writing(path, platform::create_mode::replace);
    platform::write_all(file, content, path);
}

/// What a call threw as std::system_error (std::filesystem::filesystem_error included): its
/// code and its message; an empty code when it threw nothing.
struct failure {
    std::error_code code;
    std::string what;
};

template <typename Call>
failure failure_of(Call&& call) {
    try {
        call();
    } catch (const std::system_error& e) {
        return {e.code(), e.what()};
    }
    return {};
}

inline std::error_code errc(std::errc value) {
    return std::make_error_code(value);
}

}  // namespace platform_test
