/*
 * Answers /api/runtime with a fixed description of this desktop runtime and the web-interface
 * features it offers; the feature table is built once, on the first request.
 */
#include "app/app.hpp"

namespace marlo::app {

void register_runtime_routes(http::Router& router) {
  router.group("runtime");
  router.get("/api/runtime", [](const http::Request&) {
    static const Json features = {
        {"ibkr", true},        {"exchangeKeys", true},   {"uploads", false},         {"localFiles", true},
        {"localAgent", true},  {"localPlans", true},     {"cloudAgent", false},      {"cloudPlans", false},
        {"cloudPlanReview", false}, {"snaptrade", true}, {"market", true},           {"guide", true},
        {"pay", true},         {"desktopUpgrade", true},
    };
    return http::ok(Json{{"runtime", "desktop"}, {"features", features}});
  });
}

}  // namespace marlo::app
