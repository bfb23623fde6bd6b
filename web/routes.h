// The system's route table, in the order it is installed: the upload page,
// stored-file access under /uploads/, the upload intake, the inventory.
#pragma once

#include "http/router.h"

namespace web {

/// GET / answering the upload page built at start-up.
http::response serve_index(const http::request& req);

/// The routes of the system; handlers read the values fixed at start-up.
http::route_table system_routes();

}  // namespace web
