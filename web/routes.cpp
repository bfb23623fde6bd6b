#include "web/routes.h"

#include "app/values.h"
#include "http/form.h"
#include "web/report.h"
#include "web/stored_files.h"
#include "web/upload.h"

namespace web {

http::response serve_index(const http::request&) {
    return http::html_response(app::INDEX_HTML_CONTENT);
}

http::route_table system_routes() {
    http::route_table routes;
    routes.push_back({"GET", "/", http::match::exact, serve_index, {}});
    // The route named "uploads": everything below /uploads/.
    routes.push_back({"GET", "/uploads/", http::match::prefix, serve_stored_file, {}});
    routes.push_back({"POST",
                      "/upload",
                      http::match::exact,
                      {},
                      http::form_body(upload),
                      http::origin_policy::same_origin});
    routes.push_back({"GET", "/report", http::match::exact, report, {}});
    return routes;
}

}  // namespace web
