// What a browser may do with the system's answers. Any web page the user
// opens can point a frame or a link at this loopback server, so:
// - the system's own pages may be shown in no frame of any site (no
//   clickjacking of the upload form) and send no referrer onwards;
// - a stored file is shown sandboxed: a script in an uploaded HTML, XHTML,
//   XML or SVG file never runs and never acts in the server's origin, while
//   images, PDFs and text still show inline. Audio and video are left
//   unsandboxed: the browser's media viewer loads them as a request of the
//   sandboxed (opaque) origin, which the server's answer would not allow, and
//   a file with such a media type is never run as a document.
// Pure; safe from any thread.
#pragma once

#include <string_view>

#include "http/message.h"

namespace web {

/// `page` with the headers of the system's own pages: framed by no site, no referrer sent.
http::response with_page_policy(http::response page);

/// Adds to a stored file's answer the policy for its media type.
void add_stored_file_policy(http::response& answer, std::string_view media_type);

}  // namespace web
