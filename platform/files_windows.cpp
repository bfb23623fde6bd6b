#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "platform/files.h"
#include "platform/win32.h"

namespace platform {

namespace {

using win32::fail_handle;
using win32::fail_path;
using win32::native;
using win32::share_all;
using win32::wide_path;

// Buffer of a copy between two files: Windows copies no range in the kernel.
constexpr std::uint64_t copy_block_bytes = std::uint64_t{1} << 20;

// Largest request to one ReadFile or WriteFile (a DWORD counts its bytes).
constexpr std::size_t max_call_bytes = std::size_t{1} << 30;

// 100-nanosecond steps from 1601-01-01 to 1970-01-01.
constexpr std::int64_t unix_epoch_in_file_time = 116444736000000000;

// Splits the offset into the two 32-bit halves that OVERLAPPED holds: 5 GiB, or 0x140000000, gives
// Offset 0x40000000 and OffsetHigh 1. On a handle opened without FILE_FLAG_OVERLAPPED the call
// still waits until it is done and just starts at that place.
OVERLAPPED at_offset(std::uint64_t offset) {
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(offset & 0xffffffffu);
    where.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return where;
}

// A reduced size is no error, since callers return the count or loop: write_all needs at least
// three calls for 3 GiB. Without the cap, a size of exactly 4 GiB would turn into 0 as a DWORD.
DWORD call_size(std::size_t size) {
    return static_cast<DWORD>(std::min(size, max_call_bytes));
}

// Whether a file that Windows refused to open for writing is a directory.
bool is_directory(const std::wstring& path) {
    const DWORD attributes = win32::attributes_of(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

void close_handle(native_handle h) noexcept {
    if (h != no_handle) ::CloseHandle(h);
}

unique_handle open_for_reading(const std::string& path) {
    const std::wstring wide = wide_path("open", path);
    // Backup semantics: a directory opens too, as it does on POSIX systems.
    unique_handle file =
        win32::hold(::CreateFileW(wide.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) fail_path("open", path, ::GetLastError());
    return file;
}

unique_handle create_for_writing(const std::string& path, create_mode mode) {
    const std::wstring wide = wide_path("open", path);
    // These starting values are those of replace: CREATE_ALWAYS empties an existing file or makes
    // a new one.
    DWORD access = GENERIC_WRITE;
    DWORD disposition = CREATE_ALWAYS;
    DWORD flags = FILE_ATTRIBUTE_NORMAL;
    switch (mode) {
        case create_mode::replace:
            break;
        case create_mode::exclusive:
            disposition = CREATE_NEW;
            // The link itself then counts as the existing file, so CREATE_NEW fails on a dangling
            // link instead of creating its target.
            flags |= FILE_FLAG_OPEN_REPARSE_POINT;
            break;
        case create_mode::append:
            // Append data only: every write lands at the end, also after
            // another writer's.
            access = FILE_APPEND_DATA | SYNCHRONIZE;
            disposition = OPEN_ALWAYS;
            break;
    }
    unique_handle file = win32::hold(
        ::CreateFileW(wide.c_str(), access, share_all, nullptr, disposition, flags, nullptr));
    if (!file) {
        const DWORD err = ::GetLastError();
        // Opening a directory is refused with the same code as missing rights; the attributes tell
        // the two apart. The error was saved first because is_directory calls the system again.
        if (err == ERROR_ACCESS_DENIED && is_directory(wide)) {
            fail_path("open", path, std::make_error_code(std::errc::is_a_directory));
        }
        fail_path("open", path, err);
    }
    return file;
}

void rename_over(const std::string& from, const std::string& to) {
    const std::wstring wide_from = wide_path("rename", from);
    const std::wstring wide_to = wide_path("rename", to);
    win32::check_name_is_own(wide_to, to);
    const std::error_code ec = win32::replace_with_retries(wide_to, [&]() -> DWORD {
        if (::MoveFileExW(wide_from.c_str(), wide_to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
            return ERROR_SUCCESS;
        }
        const DWORD err = ::GetLastError();
        // The source itself missing is no held destination.
        if (err == ERROR_ACCESS_DENIED &&
            win32::attributes_of(wide_from) == INVALID_FILE_ATTRIBUTES) {
            return ERROR_FILE_NOT_FOUND;
        }
        return err;
    });
    if (ec) throw path_error("rename", from, to, ec);
}

std::optional<path_status> status_of(const std::string& path) {
    const std::wstring wide = wide_path("status", path);
    DWORD attributes = 0;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (::GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
        attributes = data.dwFileAttributes;
    } else {
        const DWORD err = ::GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::nullopt;
        // What can't be asked for its attributes (a named pipe of the host
        // under Wine) still has a directory entry that tells them.
        WIN32_FIND_DATAW entry{};
        const HANDLE search = ::FindFirstFileExW(wide.c_str(), FindExInfoBasic, &entry,
                                                 FindExSearchNameMatch, nullptr, 0);
        // The error reported is that of the first call, saved before the search could replace it.
        if (search == INVALID_HANDLE_VALUE) fail_path("status", path, err);
        ::FindClose(search);
        attributes = entry.dwFileAttributes;
    }
    DWORD tag = 0;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        // The link itself is opened, not its target, and backup semantics let a directory link
        // open too. Asking for attributes alone needs no right to read the data.
        const unique_handle link = win32::hold(
            ::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        // Without its tag a reparse point counts as a link, never as a plain directory.
        FILE_ATTRIBUTE_TAG_INFO info{};
        if (link && ::GetFileInformationByHandleEx(native(link), FileAttributeTagInfo, &info,
                                                   sizeof info)) {
            tag = info.ReparseTag;
        }
    }
    path_status status;
    status.kind = win32::kind_from_attributes(wide, attributes, tag);
    // Only the read-only mark is looked at, not the access rights, so opening a writable file for
    // writing can still be refused.
    status.writable = status.kind == entry_kind::file && !(attributes & FILE_ATTRIBUTE_READONLY);
    return status;
}

file_info info_of(const unique_handle& file, const std::string& context) {
    file_info info;
    const DWORD type = ::GetFileType(native(file));
    // A pipe or a console has no length or write time to ask for, so the defaults are returned:
    // other, 0 and 0.
    if (type != FILE_TYPE_DISK) {
        // FILE_TYPE_UNKNOWN is both an ordinary answer and the sign of failure; the last error
        // tells which.
        if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != NO_ERROR) {
            fail_handle(::GetLastError(), context);
        }
        return info;
    }
    FILE_STANDARD_INFO standard{};
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(native(file), FileStandardInfo, &standard,
                                        sizeof standard) ||
        !::GetFileInformationByHandleEx(native(file), FileBasicInfo, &basic, sizeof basic)) {
        fail_handle(::GetLastError(), context);
    }
    info.kind = standard.Directory ? entry_kind::directory : entry_kind::file;
    if (info.kind == entry_kind::file) {
        info.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
    }
    // File times count steps of 100 ns. One second after the start of 1970 is the epoch constant
    // plus 10,000,000 steps, which gives 1,000,000,000 ns; earlier times come out negative.
    info.modified_ns = (basic.LastWriteTime.QuadPart - unix_epoch_in_file_time) * 100;
    return info;
}

std::size_t read_some(const unique_handle& file, char* into, std::size_t size,
                      const std::string& context) {
    DWORD got = 0;
    if (!::ReadFile(native(file), into, call_size(size), &got, nullptr)) {
        const DWORD err = ::GetLastError();
        // ERROR_BROKEN_PIPE means that the writing end was closed, which is the normal end of a
        // pipe, where a POSIX read returns 0.
        if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) return 0;
        fail_handle(err, context);
    }
    return got;
}

std::size_t read_at(const unique_handle& file, std::uint64_t offset, char* into, std::size_t size,
                    const std::string& context) {
    OVERLAPPED where = at_offset(offset);
    DWORD got = 0;
    if (!::ReadFile(native(file), into, call_size(size), &got, &where)) {
        const DWORD err = ::GetLastError();
        // A read that starts at or past the end fails with this code when given an offset. It has
        // to become 0, because copy_range recognises a source that is too short by that count.
        if (err == ERROR_HANDLE_EOF) return 0;
        fail_handle(err, context);
    }
    return got;
}

void expect_sequential_reads(const unique_handle&) noexcept {}

std::size_t write_some(const unique_handle& file, std::string_view bytes,
                       const std::string& context) {
    if (bytes.empty()) return 0;
    DWORD put = 0;
    if (!::WriteFile(native(file), bytes.data(), call_size(bytes.size()), &put, nullptr)) {
        fail_handle(::GetLastError(), context);
    }
    // A call that succeeds without writing has no error code of its own, so EIO is thrown; a
    // result of 0 is thus left to empty input.
    if (put == 0) throw std::system_error(EIO, std::generic_category(), context);
    return put;
}

void write_all(const unique_handle& file, std::string_view bytes, const std::string& context) {
    while (!bytes.empty()) {
        DWORD put = 0;
        if (!::WriteFile(native(file), bytes.data(), call_size(bytes.size()), &put, nullptr)) {
            fail_handle(::GetLastError(), context);
        }
        if (put == 0) throw std::system_error(EIO, std::generic_category(), context);
        bytes.remove_prefix(put);
    }
}

void write_all_at(const unique_handle& file, std::string_view bytes, std::uint64_t offset,
                  const std::string& context) {
    while (!bytes.empty()) {
        // The structure is built anew in each round because offset has moved on by the bytes
        // written before.
        OVERLAPPED where = at_offset(offset);
        DWORD put = 0;
        if (!::WriteFile(native(file), bytes.data(), call_size(bytes.size()), &put, &where)) {
            fail_handle(::GetLastError(), context);
        }
        if (put == 0) throw std::system_error(EIO, std::generic_category(), context);
        bytes.remove_prefix(put);
        offset += put;
    }
}

void set_file_size(const unique_handle& file, std::uint64_t size, const std::string& context) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    // This sets the length without moving the file's position, which SetEndOfFile would need to
    // have moved first.
    if (!::SetFileInformationByHandle(native(file), FileEndOfFileInfo, &end, sizeof end)) {
        fail_handle(::GetLastError(), context);
    }
}

void copy_range(const unique_handle& in, std::uint64_t from, std::uint64_t size,
                const unique_handle& out, const std::string& context) {
    // The block is no larger than the copy: 300 bytes get a block of 300, while 2.5 MiB go through
    // a 1 MiB block in at least three rounds. For size 0 the loop doesn't run.
    std::string block(static_cast<std::size_t>(std::min(size, copy_block_bytes)), '\0');
    for (std::uint64_t done = 0; done < size;) {
        const auto len =
            static_cast<std::size_t>(std::min<std::uint64_t>(size - done, block.size()));
        const std::size_t n = read_at(in, from + done, block.data(), len, context);
        if (n == 0) throw std::system_error(EIO, std::generic_category(), context);
        // Only the n bytes just read are written, as the rest of the block may hold data from an
        // earlier round.
        write_all(out, std::string_view(block.data(), n), context);
        done += n;
    }
}

int release_to_descriptor(unique_handle&& file) {
    // Binary mode keeps the runtime from translating line ends. On success the descriptor owns the
    // handle, so file must let go of it below or it would be closed twice; on failure it stays in
    // file.
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(native(file)), _O_BINARY);
    if (fd < 0) {
        throw std::system_error(EMFILE, std::generic_category(), "_open_osfhandle");
    }
    file.release();
    return fd;
}

namespace {

// `path` as to_fs_path reads it; in a path that is no UTF-8 each byte that
// is no character stands as U+FFFD, as the pages show such a byte: never
// read in the ANSI code page. Never throws but for memory
// (to_fs_path fails through path_error).
std::filesystem::path error_path(const std::string& path) {
    if (std::optional<std::wstring> wide = win32::to_utf16(path)) {
        return std::filesystem::path(std::move(*wide));
    }
    std::wstring wide;
    std::string_view rest = path;
    while (!rest.empty()) {
        // A NUL stays one, as the path holds it; a character is the shortest run of bytes
        // (up to 4) that converts.
        std::size_t size = 1;
        std::optional<std::wstring> character;
        if (rest[0] == '\0') {
            character = std::wstring(1, L'\0');
        } else {
            for (const std::size_t most = std::min<std::size_t>(4, rest.size());; ++size) {
                character = win32::to_utf16(rest.substr(0, size));
                if (character || size == most) break;
            }
        }
        wide += character.value_or(L"\uFFFD");
        rest.remove_prefix(character ? size : 1);
    }
    return std::filesystem::path(std::move(wide));
}

}  // namespace

std::filesystem::filesystem_error path_error(const char* operation, const std::string& path,
                                             std::error_code ec) {
    return std::filesystem::filesystem_error(operation, error_path(path), ec);
}

std::filesystem::filesystem_error path_error(const char* operation, const std::string& path,
                                             const std::string& path2, std::error_code ec) {
    return std::filesystem::filesystem_error(operation, error_path(path), error_path(path2), ec);
}

std::string path_text(const std::filesystem::path& path) {
    if (std::optional<std::string> text = win32::to_utf8(path.native())) return std::move(*text);
    return win32::to_utf8_replacing(path.native());
}

std::filesystem::path to_fs_path(const std::string& path) {
    std::optional<std::wstring> wide = win32::to_utf16(path);
    if (!wide) fail_path("path", path, std::make_error_code(std::errc::invalid_argument));
    return std::filesystem::path(std::move(*wide));
}

std::string full_path(const std::string& path) {
    const std::optional<std::wstring> wide = win32::to_utf16(path);
    DWORD err = 0;
    const std::wstring full = wide ? win32::full_path_of(*wide, err) : std::wstring();
    if (full.empty()) return path;
    return win32::to_utf8(full).value_or(path);
}

std::string from_fs_path(const std::filesystem::path& path) {
    std::optional<std::string> text = win32::to_utf8(path.native());
    // Unlike path_text this has no fallback, so a caller never gets text that stands for a
    // different name.
    if (!text) throw std::system_error(EILSEQ, std::generic_category(), "a path that is no UTF-16");
    return std::move(*text);
}

}  // namespace platform
