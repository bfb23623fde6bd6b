#include "web/browser_policy.h"

namespace web {

http::response with_page_policy(http::response page) {
    page.headers.push_back({"Content-Security-Policy", "frame-ancestors 'none'"});
    // The same for browsers that know no frame-ancestors.
    page.headers.push_back({"X-Frame-Options", "DENY"});
    // Links leaving a page would otherwise tell other sites of this server.
    page.headers.push_back({"Referrer-Policy", "no-referrer"});
    return page;
}

void add_stored_file_policy(http::response& answer, std::string_view media_type) {
    if (media_type.starts_with("audio/") || media_type.starts_with("video/")) return;
    answer.headers.push_back({"Content-Security-Policy", "sandbox"});
}

}  // namespace web
