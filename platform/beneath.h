// Opening a relative path for reading beneath a root directory, so that
// neither ".." nor a link (nor, on Windows, a junction or a device) can yield
// anything outside the root.
//
// On Linux the kernel walks the path with openat2(RESOLVE_BENEATH); a walk
// that leaves the root on its way but may end inside (a link written with
// the root's absolute path) is resolved with realpath and then opened
// beneath the root following no link at all, and without openat2 a realpath
// check comes first and the open follows no last link (not race-free). On
// Windows the path is opened, and the final path of the open file must lie
// beneath the final path of the root, on a disk: the check is made on what
// was opened, so nothing swapped in meanwhile escapes it.
//
// The relative path uses "/" between components, holds no empty component,
// and has been checked by the caller against the names the system misreads
// (on Windows: the store's name rules). It never fails by throwing: the
// result carries the error, EXDEV for a place outside the root, and the
// operation that failed. Safe from any thread.
#pragma once

#include <string>
#include <system_error>

#include "platform/handle.h"

namespace platform {

/// How a relative path is kept beneath the root on Linux; Windows always checks final paths.
enum class beneath_check {
    kernel,         ///< openat2 beneath the root, race-free; checked_paths where it is missing
    checked_paths,  ///< realpath, a prefix check, then an open that follows no last link; racy
    /// kernel, but answered from the kernel's caches alone, so that the call never waits on a
    /// disk: EAGAIN whenever they can't answer (a part of the path not cached, a walk that
    /// leaves the root and may come back, no openat2, and always on Windows). The caller then
    /// asks again with `kernel` where waiting does no harm.
    cached_only,
};

struct opened_beneath {
    unique_handle file;          ///< open for reading, or empty on failure
    std::error_code error;       ///< why it is empty
    const char* operation = "";  ///< the call that failed, for a message
};

/// Opens `rel` beneath `root` ("" for the working directory) for reading. A directory may be
/// opened too; the caller looks at info_of.
opened_beneath open_beneath(const std::string& root, const std::string& rel,
                            beneath_check how = beneath_check::kernel);

}  // namespace platform
