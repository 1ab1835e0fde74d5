#pragma once
// Assembly of the local server: route groups in their fixed order, page
// routing for the web interface, and the start-up steps.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "http/router.hpp"

namespace marlo::app {

// What route groups may need of the running server.
struct AppContext {
  std::atomic<int> port{5589};  // the port this server actually listens on
  // Ends the process (the upgrade hands over to the updater); replaced in tests.
  std::function<void(int code)> exit_process;
  std::filesystem::path web_dist;
  std::string gateway_url;  // model gateway; empty with the agent disabled
};

struct App {
  std::shared_ptr<AppContext> context = std::make_shared<AppContext>();
  http::Router router;
};

struct AppOptions {
  std::string backend_url;  // empty: the built-in default
  bool enable_agent = true;
  std::filesystem::path web_dist;  // empty: version::web_dist_dir()
  bool start_workers = true;       // background workers of start-up steps
};

std::unique_ptr<App> create_app(const AppOptions& options);

// Records where the server listens once it is bound (the host it was given,
// the port it got): the release apply hands the port to the updater, and the
// agent's tools call this server back there.
void set_listening_address(App& app, const std::string& host, int port);

// GET /, /favicon.ico, /assets/<file>, /<page_path> (never under api/).
void register_page_and_unmatched_api(http::Router& router, const std::filesystem::path& dist_dir);

// Route groups of this folder.
void register_local_routes(http::Router& router, std::shared_ptr<AppContext> ctx);
void register_runtime_routes(http::Router& router);

// Process-wide environment fixes made before anything else runs: no system
// proxy for any outgoing request.
void apply_process_environment();

// Static-file MIME type by extension.
std::string mime_type_for(const std::filesystem::path& file);

// A packaged run works in the program's folder, whatever folder it was
// started from (a shortcut, the updater, a double click); a run from a build
// tree keeps its working folder. A failure is printed and start-up goes on.
void enter_program_dir();

// The command-line entry of MarloTrade.
int main_entry(int argc, char** argv);

}  // namespace marlo::app
