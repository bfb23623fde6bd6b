// The upload intake behind POST /upload: stores each file part named
// "files" under its extension folder, reads the stored copy back for its
// MD5, and reports one SUCCESS or FAIL line per file on the page and in the
// event log, at the moment that file is done.
//
// A failure of one file's store step becomes its FAIL line; a failure to
// create an extension folder escapes (the request ends with 500, earlier
// files kept and logged). Store steps to the same destination path are
// serialised inside the process, so concurrent requests never mix contents
// and each SUCCESS line's digest is that of its own request's content. A
// stored file is replaced in one step (see store/replace.h): a failed store
// step leaves the earlier file as it was.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "http/message.h"
#include "http/multipart.h"

namespace web {

/// How a client sends files, for the route's usage and the refusals
/// ("{origin}" as in http::route::usage).
inline constexpr std::string_view upload_usage =
    "POST /upload with each file in a multipart/form-data part named \"files\", "
    "e.g. curl -F files=@FILE {origin}/upload";

/// For the upload's multipart limits: a digest that reads a part's spool file of its own back
/// while it is written (store/trailing_digest.h); the store step takes it when that file
/// becomes the stored one. Null when none can be started.
std::shared_ptr<http::spool_follower> follow_for_digest(
    const std::shared_ptr<platform::temp_file>& spool);

/// Answers 422 when the body holds no "files" part or one without a file name.
http::response upload(const http::request& req, std::vector<http::form_part>& parts);

/// For a stop: starts no further store step and returns once the running ones have finished
/// and logged their lines. Requests then reaching a store step end without a line. Steps still
/// running after `limit` (the time the system leaves the process) stop reading their stored
/// file back and log a FAIL line that says so (the file itself stays stored whole); this
/// returns at most 0.5 s later, and a step still writing its content then has stored nothing.
void finish_store_steps(std::chrono::milliseconds limit = std::chrono::milliseconds::max());

}  // namespace web
