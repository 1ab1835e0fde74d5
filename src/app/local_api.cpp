/*
 * Registers the "local" route group: saving the login token, reading and writing settings, and
 * then the release routes, which join the same group because they are registered last.
 */
#include "app/app.hpp"

#include "app/release.hpp"
#include "core/data_home.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "strategy/strategy_loader.hpp"

namespace marlo::app {

void register_local_routes(http::Router& router, std::shared_ptr<AppContext> ctx) {
  router.group("local");

  router.post("/api/local/save-token", [](const http::Request& req) {
    Json body = http::json_body(req);
    std::string token;
    // A missing or non-string token becomes an empty string, which is still written, so the stored
    // token is cleared.
    if (auto it = body.find("token"); it != body.end() && it->is_string()) token = it->get<std::string>();
    // data_home() is resolved inside the try, so its failure is reported through the same 500
    // answer.
    try {
      (void)data_home();
      // The login token is a credential: readable by this user only.
      write_file_atomic(paths::auth_token_path(), token, 0600);
    } catch (const std::exception& e) {
      log::error("local_api", "写 auth_token 失败: {}", e.what());
      return http::err(std::string("写入 auth_token 失败: ") + e.what(), 500);
    }
    // A new login brings that user's cloud strategies in the background.
    if (!token.empty()) strategy::sync_user_strategies_async();
    return http::ok();
  });

  router.get("/api/local/settings", [](const http::Request&) { return http::ok(settings::load_settings()); });

  router.post("/api/local/settings", [](const http::Request& req) {
    Json body = http::json_body(req);
    try {
      // Only InvalidSetting becomes a 400; any other exception leaves the handler.
      settings::save_settings(body);
    } catch (const settings::InvalidSetting& e) {
      return http::err(e.what(), 400);
    }
    return http::ok();
  });

  register_release_routes(router, ctx);
}

}  // namespace marlo::app
