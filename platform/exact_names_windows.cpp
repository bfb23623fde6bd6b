#include <vector>

#include "platform/win32.h"

namespace platform::win32 {

namespace {

// Room for a handle's name: the longest path Windows takes, 32,767 UTF-16 code units.
constexpr std::size_t max_name_info_bytes = sizeof(FILE_NAME_INFO) + 32768 * sizeof(wchar_t);

struct name_category_type final : std::error_category {
    const char* name() const noexcept override { return "file name"; }
    std::string message(int value) const override {
        switch (static_cast<name_error>(value)) {
            case name_error::another_files_name:
                return "The name leads to another file (it is that file's short name, or its "
                       "name in other letter case); that file is left as it was";
            case name_error::name_not_kept:
                return "The file system gave the file another name than the one asked for";
        }
        return "Unknown name error";
    }
};

std::wstring_view last_name(std::wstring_view path) {
    const std::size_t end = path.find_last_of(L"\\/");
    return end == std::wstring_view::npos ? path : path.substr(end + 1);
}

// `path` with its last name replaced by `name`, as a UTF-8 path beside it.
std::string sibling(const std::string& path, std::wstring_view name) {
    const std::size_t end = path.find_last_of("\\/");
    const std::string folder = end == std::string::npos ? std::string() : path.substr(0, end + 1);
    return folder + to_utf8_replacing(name);
}

}  // namespace

const std::error_category& name_category() {
    static const name_category_type category;
    return category;
}

std::error_code make_error_code(name_error e) {
    return {static_cast<int>(e), name_category()};
}

bool names_are_own(const std::wstring& path, std::size_t start) {
    for (std::size_t at = start; at <= path.size();) {
        std::size_t end = path.find(L'\\', at);
        if (end == std::wstring::npos) end = path.size();
        const std::wstring_view name = std::wstring_view(path).substr(at, end - at);
        if (!name.empty() && name != L"." && name != L"..") {
            const std::wstring prefix = long_form(path.substr(0, end));
            WIN32_FIND_DATAW found{};
            const HANDLE search = ::FindFirstFileExW(prefix.c_str(), FindExInfoBasic, &found,
                                                     FindExSearchNameMatch, nullptr, 0);
            if (search == INVALID_HANDLE_VALUE) return false;
            ::FindClose(search);
            if (name != std::wstring_view(found.cFileName)) return false;
        }
        at = end + 1;
    }
    return true;
}

void check_name_is_own(const std::wstring& wide, const std::string& path) {
    WIN32_FIND_DATAW found{};
    const HANDLE search = ::FindFirstFileExW(wide.c_str(), FindExInfoBasic, &found,
                                             FindExSearchNameMatch, nullptr, 0);
    // Nothing there, or nothing that can be looked up: the rename itself tells.
    if (search == INVALID_HANDLE_VALUE) return;
    ::FindClose(search);
    const std::wstring_view asked = last_name(wide);
    const std::wstring_view there = found.cFileName;
    if (there != asked) {
        throw path_error("rename", path, sibling(path, there),
                         make_error_code(name_error::another_files_name));
    }
}

std::optional<std::wstring> name_of_handle(HANDLE file) {
    std::vector<unsigned char> buffer(max_name_info_bytes);
    auto* info = reinterpret_cast<FILE_NAME_INFO*>(buffer.data());
    if (!::GetFileInformationByHandleEx(file, FileNameInfo, info,
                                        static_cast<DWORD>(buffer.size()))) {
        return std::nullopt;
    }
    return std::wstring(info->FileName, info->FileNameLength / sizeof(wchar_t));
}

std::optional<std::string> other_final_name(HANDLE file, const std::wstring& wide,
                                            const std::string& path) {
    const std::optional<std::wstring> name = name_of_handle(file);
    if (!name) return std::nullopt;
    const std::wstring_view got = last_name(*name);
    if (got == last_name(wide)) return std::nullopt;
    return sibling(path, got);
}

}  // namespace platform::win32
