#pragma once
// The `auth_proxy` route group: login and payment forwards to the cloud (one
// attempt, 30 s, failures answered in the response convention).
#include "http/router.hpp"

namespace marlo::proxy {

void register_auth_proxy_routes(http::Router& router);

}  // namespace marlo::proxy
