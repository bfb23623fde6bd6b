// Listing one directory in the order the file system gives its entries,
// each with its name (UTF-8) and kind. Links (and on Windows junctions) are
// reported as links, never entered, and classified by what they lead to: a
// link to nothing is a broken_link, one to a device `other`. "." and ".."
// are left out.
//
// Creating a directory and its parents also lives here. Failures throw
// std::filesystem::filesystem_error naming the directory. Safe from any
// thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"

namespace platform {

struct directory_entry {
    std::string name;  ///< one component, UTF-8
    entry_kind kind = entry_kind::other;
};

/// The entries of `dir` ("" for the working directory) in the file system's order. A listing
/// that fails partway throws as one that can't start. On Windows a name that is no valid
/// UTF-16 is listed as `other`, with U+FFFD for what can't be converted.
std::vector<directory_entry> list_directory(const std::string& dir);

/// An open directory whose entries are read one at a time, so that a large one is never held
/// whole: the entries list_directory gives, in its order.
struct directory_reader;
using directory_stream = std::unique_ptr<directory_reader, void (*)(directory_reader*)>;

/// Opens `dir` for reading; throws as list_directory does for a directory that can't be listed.
directory_stream open_directory(const std::string& dir);

/// The next entry of `reader`, or nullopt once every entry has been read; a listing that fails
/// partway throws, naming the directory.
std::optional<directory_entry> next_entry(directory_reader& reader);

/// Passes over the next entry without taking its kind; false once every entry has been read.
/// Throws as next_entry does.
bool skip_entry(directory_reader& reader);

/// Makes the directory `path` and any missing parents; true when it made `path`, false when a
/// directory already stood there. Something else there fails with EEXIST.
bool create_directories(const std::string& path);

}  // namespace platform
