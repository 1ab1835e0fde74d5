#pragma once
// Route groups of the project library, registered by the application in its
// fixed group order.
#include "http/router.hpp"

namespace marlo::library {

// Group `projects`, prefix /api/local/projects.
void register_projects_routes(http::Router& router);
// Group `stock_files`, prefix /api/local/stock-files.
void register_stock_files_routes(http::Router& router);

}  // namespace marlo::library
