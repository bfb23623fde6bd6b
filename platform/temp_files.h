// Temporary files in a given directory, open for reading and writing, that
// vanish when they are closed and with the process, and that may instead be
// kept later under a name of their own: a file made whole this way replaces
// whatever stood at its name in one step, without a copy of its bytes.
//
// Whatever name a temporary file has lives in the directory it was made in,
// never beside the name it is kept under, so a caller that makes them in a
// directory of its own knows where any could be left. On Linux the file is
// unnamed (O_TMPFILE) and is linked into place; replacing a file that stands
// at the name, it carries a name of its own directory for the instant
// between the link and the rename. Where the file system makes no unnamed
// files it has a name in its directory until it is closed or kept, or, for
// a scratch file, none at all: that name is removed at once. On Windows it
// always has such a name while open, marked for deletion at close, and is
// kept by clearing the mark and renaming it by its handle. A killed process
// can leave those names behind (on Linux only the instant's one).
//
// Failures throw std::filesystem::filesystem_error naming the directory (at
// creation) or the destination (when kept). Safe from any thread; one
// temp_file is used by one thread at a time.
#pragma once

#include <string>

#include "platform/handle.h"

namespace platform {

/// What a temporary file is for.
enum class temp_use {
    scratch,   ///< never kept: spool data read back and dropped
    may_keep,  ///< may be given a name with keep_temp_file
};

struct temp_file {
    temp_file() = default;
    temp_file(temp_file&& other) noexcept;
    temp_file& operator=(temp_file&& other) noexcept;
    temp_file(const temp_file&) = delete;
    temp_file& operator=(const temp_file&) = delete;
    ~temp_file();

    unique_handle file;
    std::string dir;        ///< the directory it was made in
    std::string temp_path;  ///< its name while it has one that its owner removes
};

/// A new temporary file in `dir` (mode 0644 less the umask, the mode of a file kept from it).
temp_file create_temp_file(const std::string& dir, temp_use use);

/// Gives the temporary `file` the name `dest_path` (on the same file system, in any folder),
/// replacing whatever stood there in one step; a link there is replaced, never followed. The
/// file stays open at the same handle and is no longer removed at close. False, with nothing
/// changed, when this file system can't give it that name without a copy (another file system
/// or volume, a scratch file without a name); the caller then copies. On Windows a destination
/// that another process holds open is tried again for a short while before this fails with
/// EACCES. On Windows the file takes exactly the name asked for or none: a file that only
/// answers to that name (its short name, or its name in other letter case) fails the call and
/// stays as it was, and a file the file system gave another name (a host's file system under
/// Wine cuts a long name short) is removed again, the failure naming where it went.
bool keep_temp_file(temp_file& file, const std::string& dest_path);

}  // namespace platform
