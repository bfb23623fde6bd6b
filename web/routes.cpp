#include "web/routes.h"

#include "app/values.h"
#include "http/form.h"
#include "store/work_folder.h"
#include "web/browser_policy.h"
#include "web/report.h"
#include "web/stored_files.h"
#include "web/upload.h"

namespace web {

http::response serve_index(const http::request&) {
    return with_page_policy(http::html_response(app::INDEX_HTML_CONTENT));
}

namespace {

// The pages of the upload intake and the inventory, with the headers of every page.
http::response upload_page(const http::request& req, std::vector<http::form_part>& parts) {
    return with_page_policy(upload(req, parts));
}

http::response report_page(const http::request& req) {
    return with_page_policy(report(req));
}

}  // namespace

http::route_table system_routes() {
    const std::string index_usage = "GET / for the upload page";
    const std::string stored_usage =
        "GET /uploads/<folder>/<name> for a stored file (a.txt is /uploads/txt/a.txt)";
    const std::string report_usage = "GET /report for the inventory of stored files";
    constexpr auto any = http::origin_policy::any;
    // Large parts are staged in the store's own folder, on its file system,
    // so that the store step can link them into place instead of copying them.
    http::multipart_limits upload_limits;
    upload_limits.spool_dir = store::work_folder_of(app::TARGET_DIR);
    // A large part's digest is read back from its spool file, the stored file to be, as the
    // body arrives.
    upload_limits.follow_own_spool = follow_for_digest;
    http::route_table routes;
    routes.push_back({"GET", "/", http::match::exact, serve_index, {}, any, index_usage});
    routes.back().quick = true;
    // The route named "uploads": everything below /uploads/.
    routes.push_back(
        {"GET", "/uploads/", http::match::prefix, serve_stored_file, {}, any, stored_usage});
    routes.back().try_at_once = serve_cached_stored_file;
    // Only the system's own upload page may post here, never a page of another site.
    routes.push_back({"POST",
                      "/upload",
                      http::match::exact,
                      {},
                      http::form_body(upload_page, upload_limits),
                      http::origin_policy::same_origin,
                      std::string(upload_usage)});
    routes.push_back({"GET", "/report", http::match::exact, report_page, {}, any, report_usage});
    return routes;
}

}  // namespace web
