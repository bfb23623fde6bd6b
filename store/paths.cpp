#include "store/paths.h"

#include <filesystem>
#include <system_error>

#include "platform/files.h"
#include "store/windows_names.h"

namespace store {

namespace {

/// POSIX systems limit a name's bytes, Windows its UTF-16 code units.
bool name_too_long(std::string_view name) {
    if constexpr (platform::name_length_counted_in == platform::name_length_unit::bytes) {
        return name.size() > platform::max_name_length;
    } else {
        return windows_name_units(name) > platform::max_name_length;
    }
}

}  // namespace

std::string join_path_with(std::string_view dir, std::string_view name, char separator) {
    std::string joined;
    joined.reserve(dir.size() + 1 + name.size());
    joined.append(dir);
    const bool ends_with_separator =
        !dir.empty() && (dir.back() == separator || (separator == '\\' && dir.back() == '/'));
    // An empty dir gets no separator: "" and "a.txt" must give "a.txt", not "/a.txt" at the root.
    if (!dir.empty() && !ends_with_separator) joined.push_back(separator);
    joined.append(name);
    return joined;
}

std::string join_path(std::string_view dir, std::string_view name) {
    return join_path_with(dir, name, path_separator);
}

void check_single_name(std::string_view name, const std::string& full_path) {
    using namespace std::string_view_literals;
    int error = 0;
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of("/\0"sv) != std::string_view::npos) {
        error = EINVAL;
    } else if (name_too_long(name)) {
        error = ENAMETOOLONG;
    }
    if (platform::misreads_windows_names && error == 0 && windows_misreads_name(name)) {
        error = EINVAL;
    }
    if (error != 0) {
        throw platform::path_error("check_single_name", full_path,
                                   std::error_code(error, std::generic_category()));
    }
}

bool system_misreads_relative_path(std::string_view rel) {
    return platform::misreads_windows_names && windows_misreads_relative_path(rel);
}

std::string describe_failure(const std::exception& e) {
    // filesystem_error derives from system_error, so it has to be tested first.
    if (const auto* fs_error = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
        std::string text = fs_error->code().message();
        if (!fs_error->path1().empty())
            text += ": '" + platform::path_text(fs_error->path1()) + "'";
        if (!fs_error->path2().empty())
            text += " -> '" + platform::path_text(fs_error->path2()) + "'";
        return text;
    }
    if (const auto* sys_error = dynamic_cast<const std::system_error*>(&e)) {
        std::string text = sys_error->code().message();
        // std::system_error's what() is "<what-argument>: <message>"; the what-argument is the
        // path.
        std::string_view what = sys_error->what();
        const std::string suffix = ": " + text;
        // With what() "a.txt: Is a directory", cutting ": Is a directory" leaves "a.txt", giving
        // "Is a directory: 'a.txt'". Without that ending, the text stands alone.
        if (what.size() > suffix.size() && what.ends_with(suffix)) {
            what.remove_suffix(suffix.size());
            text += ": '" + std::string(what) + "'";
        }
        return text;
    }
    return e.what();
}

}  // namespace store
