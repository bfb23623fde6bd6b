// Replacing a stored file in one step. The new content is made whole in a
// temporary file of its own in the store's own folder (store/work_folder.h;
// unnamed on Linux where the file system allows, platform/temp_files.h), and
// only then given the destination's name: a reader sees the old file or the
// new one, never a part of either, and a store step that fails or is cut
// short leaves the old file exactly as it was. A destination that is a link
// is replaced by the new file, never written through. An extension folder on
// another file system than the store's own folder can't be written to.
//
// Every failure is thrown as std::filesystem::filesystem_error naming the
// destination path, so that a result line names the file the client asked
// for and the cause ("Is a directory: 'drop/txt/a.txt'"). Functions take no
// lock: callers serialise the store steps of one destination.
#pragma once

#include <string>

#include "platform/temp_files.h"

namespace store {

/// Throws unless `dest_path` may be replaced: EISDIR when a directory stands there, EACCES
/// when it is a regular file that this process may not write (a read-only file stays
/// protected). Nothing there, a link or a special file may be replaced.
void check_replaceable(const std::string& dest_path);

/// A new temporary file in `dir`, the store's own folder, for `dest_path` (mode 0644 less the
/// umask), open for reading and writing. It vanishes when it is destroyed without having been
/// placed.
platform::temp_file open_new_file(const std::string& dir, const std::string& dest_path);

/// Gives `file` (from open_new_file, written whole) the name `dest_path`, replacing whatever
/// stood there in one step. Where the file system can't give the file itself that name, its
/// bytes are copied into another file of its folder, flushed to the disk, that then takes it.
void place_new_file(platform::temp_file& file, const std::string& dest_path);

/// Gives the temporary `file` (a spool file holding the content, say) the name `dest_path`,
/// replacing whatever stood there in one step, without copying its bytes. False, with nothing
/// changed, when this file system can't (another file system or volume, a file without a way
/// to be named); the caller then writes a copy instead.
bool link_into_place(platform::temp_file& file, const std::string& dest_path);

}  // namespace store
