// Replacing a stored file in one step. The new content is made whole in a
// file of its own in the destination's folder, unnamed where the file system
// allows, and only then renamed over the destination: a reader sees the old
// file or the new one, never a part of either, and a store step that fails
// or is cut short leaves the old file exactly as it was. A destination that
// is a link is replaced by the new file, never written through.
//
// Every failure is thrown as std::filesystem::filesystem_error naming the
// destination path, so that a result line names the file the client asked
// for and the cause ("Is a directory: 'drop/txt/a.txt'"). Functions take no
// lock: callers serialise the store steps of one destination.
#pragma once

#include <string>

namespace store {

/// Throws unless `dest_path` may be replaced: EISDIR when a directory stands there, and the
/// errno of a write-permission check when it is a regular file that may not be written (a
/// read-only file stays protected). Nothing there, a link or a special file may be replaced.
void check_replaceable(const std::string& dest_path);

/// A file being made for a destination in folder `dir`: open for writing and without a name,
/// or, where the file system makes no unnamed files, under a temporary name in `dir`. Closed,
/// and the temporary name removed, when it is destroyed without having been placed.
struct new_file {
    new_file() = default;
    new_file(new_file&& other) noexcept;
    new_file& operator=(new_file&& other) = delete;
    new_file(const new_file&) = delete;
    new_file& operator=(const new_file&) = delete;
    ~new_file();

    int fd = -1;
    std::string temp_path;  ///< empty for an unnamed file
};

/// Opens a new file in `dir` for `dest_path` (mode 0644 less the umask).
new_file open_new_file(const std::string& dir, const std::string& dest_path);

/// Gives `file` the name `dest_path` in `dir`, replacing whatever stood there in one step.
void place_new_file(new_file& file, const std::string& dir, const std::string& dest_path);

/// Gives the unnamed file open at `fd` (made with O_TMPFILE) the name `dest_path` in `dir`,
/// replacing whatever stood there in one step, without copying its bytes. False, with nothing
/// changed, when this file system can't link it there (another file system, no links at all,
/// or the file has no way to be linked); the caller then writes a copy instead.
bool link_into_place(int fd, const std::string& dir, const std::string& dest_path);

}  // namespace store
