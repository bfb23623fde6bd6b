#include "platform/temp_names.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string_view>

namespace platform {

namespace {

constexpr std::string_view temp_suffix = ".tmp";

// Drawn once per process: tells this process's names from another's.
std::uint64_t process_tag() {
    static const std::uint64_t tag = [] {
        std::random_device device;
        return (std::uint64_t{device()} << 32) ^ device();
    }();
    return tag;
}

}  // namespace

std::string new_temp_name() {
    static std::atomic<std::uint64_t> counter{0};
    char name[64];
    std::snprintf(name, sizeof name, "%016llx-%llx%.*s",
                  static_cast<unsigned long long>(process_tag()),
                  static_cast<unsigned long long>(counter.fetch_add(1)),
                  static_cast<int>(temp_suffix.size()), temp_suffix.data());
    return name;
}

}  // namespace platform
