#pragma once
// Route group `session`: /api/agent/sessions... for the web interface. The
// cloud's session service is asked first; the local files are the fallback
// for reads and follow the cloud on writes.
#include "http/router.hpp"

namespace marlo::agent {

void register_session_routes(http::Router& router);

}  // namespace marlo::agent
