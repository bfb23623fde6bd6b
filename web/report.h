// The folder inventory behind GET /report: every file under the target
// directory with its size, MD5 and full path, in walk order (top-down,
// depth-first, listing order, a directory's files before its
// subdirectories).
//
// The request's own thread walks the tree and writes the page while the
// files it has listed are read and hashed on the inventory's pool (as many
// threads as the process has usable cores, shared by every inventory), each
// file opened once: its size and kind come from the open file, and it is
// hashed up to that size, so the two agree and a growing file can't hold the
// request. Files are hashed eight at a time in the lanes of one MD5
// (store/md5_lanes.h). The lines are put back in walk order. A page larger
// than a few hundred KiB goes to an unnamed temporary file in the target
// directory as it is made and is sent from there, so memory does not grow
// with the store; inventories at once share one budget of files in flight
// and wait their turn beyond it.
//
// Links to folders are never entered; a link to a file counts as a file, a
// broken link too. Named pipes, sockets, devices and the temporary files of
// store steps and spooled uploads in progress (platform/temp_files.h) are
// passed over. A directory that can't be listed is passed over silently. A
// listed file whose size or content can't be read fails the whole
// inventory: the exception escapes (the request ends with 500), without
// waiting for the files still being read. Hashing stops once the client has
// gone (std::runtime_error).
#pragma once

#include "http/message.h"

namespace web {

/// GET /report: the list page headed "Folder Inventory".
http::response report(const http::request& req);

}  // namespace web
