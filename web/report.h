// The folder inventory behind GET /report: every file under the target
// directory with its size, MD5 and full path, in walk order (top-down,
// depth-first, listing order, a directory's files before its
// subdirectories). The walk is serial; the digests are taken on a bounded
// pool of threads, and the lines are put back in walk order.
//
// Links to folders are never entered; a link to a file counts as a file, a
// broken link too. Named pipes, sockets, devices and the temporary files of
// store steps and spooled uploads in progress (platform/temp_files.h) are
// passed over. A directory that can't be listed is passed over silently. A
// listed file whose size or content can't be read fails the whole
// inventory: the exception escapes (the request ends with 500), without
// waiting for the files still being read. Each file is hashed up to the size shown for it,
// so the two agree and a growing file can't hold the request; hashing stops
// once the client has gone.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "http/message.h"

namespace web {

/// The inventory lines for the tree under `root` (paths built from `root` as given). Throws
/// std::runtime_error, having stopped every digest, once `client_gone` (when set) says true.
std::vector<std::string> inventory_lines(const std::string& root,
                                         const std::function<bool()>& client_gone = {});

/// GET /report: the list page headed "Folder Inventory".
http::response report(const http::request& req);

}  // namespace web
