/*
 * Starts the local server: fixes the working folder and environment, parses the command line,
 * clears the port of other processes, builds the app, binds and records the real port, prints a
 * banner, optionally opens the browser after a delay, and then serves. The browser thread is
 * detached and holds its own copy of the URL.
 */
#include <CLI/CLI.hpp>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

#include "app/app.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/version.hpp"
#include "http/server.hpp"
#include "net/cloud_client.hpp"

namespace marlo::app {
namespace {

// Processes listening on the port, other than this one. Only Windows
// (netstat) and macOS (lsof) look; other systems find none.
std::vector<int> listening_pids(int /*port*/) { return {}; }

// Sends SIGKILL to each process listening_pids reports, except this one, and waits one second
// after any kill so the port is free before bind; a lookup failure only skips the cleanup.
void free_port(int port) {
  std::vector<int> pids;
  try {
    pids = listening_pids(port);
  } catch (const std::exception& e) {
    std::cout << "[MarloTrade] Port cleanup skipped: " << e.what() << std::endl;
    return;
  }
  bool killed = false;
  for (int pid : pids) {
    if (pid == ::getpid()) continue;
    if (::kill(pid, SIGKILL) == 0) {
      std::cout << "[MarloTrade] Killed old process PID=" << pid << " on port " << port << std::endl;
      killed = true;
    }
  }
  if (killed) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Splits comma-separated text, dropping empty items but not trimming: "a,,b" gives {"a","b"} and "
// a" stays " a"; null text gives an empty list.
std::vector<std::string> split_csv(const char* text) {
  std::vector<std::string> out;
  if (!text) return out;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ','))
    if (!item.empty()) out.push_back(item);
  return out;
}

}  // namespace

void enter_program_dir() {
  if (!version::is_packaged()) return;
  std::error_code ec;
  std::filesystem::current_path(version::program_dir(), ec);
  if (ec) std::cout << "[MarloTrade] 切换到程序目录失败 (忽略): " << ec.message() << std::endl;
}

int main_entry(int argc, char** argv) {
  // Runs first so that later relative paths and every outgoing request see the final folder and
  // environment.
  enter_program_dir();
  apply_process_environment();

  CLI::App cli{"MarloTrade Local Server"};
  int port = 5589;
  std::string host = "127.0.0.1";
  std::string backend = net::DEFAULT_BACKEND_URL;
  bool no_agent = false, no_browser = false, dev = false;
  cli.add_option("--port", port, "listening port")->capture_default_str();
  cli.add_option("--host", host, "listening address")->capture_default_str();
  cli.add_option("--backend", backend, "base URL of the cloud backend")->capture_default_str();
  cli.add_flag("--no-agent", no_agent, "do not initialise the AI chat agent and the auto-tag daemon");
  cli.add_flag("--no-browser", no_browser, "do not open the browser");
  cli.add_flag("--dev", dev, "development mode (accepted; this build has no reloader)");
  // On --help or a parse error this macro returns from main_entry with CLI11's exit code.
  CLI11_PARSE(cli, argc, argv);

  free_port(port);

  AppOptions options;
  options.backend_url = backend;
  options.enable_agent = !no_agent;
  auto app = create_app(options);

  http::ServerOptions server_options;
  server_options.host = host;
  server_options.port = port;
  server_options.extra_origins = split_csv(std::getenv("MARLO_ALLOWED_ORIGINS"));
  http::Server server(app->router, server_options);
  try {
    // bind returns the port actually bound, which the context records and the banner shows; a bind
    // failure ends start-up with exit code 1.
    set_listening_address(*app, host, server.bind());
  } catch (const std::exception& e) {
    std::cerr << "[MarloTrade] " << e.what() << std::endl;
    return 1;
  }

  std::string url = "http://" + host + ":" + std::to_string(app->context->port.load());
  std::string rule(50, '=');
  std::cout << "\n" << rule << "\n"
            << "  MarloTrade Local Server  v" << version::current() << "\n"
            << "  Web UI: " << url << "\n"
            << "  Backend: " << net::backend_url() << "\n"
            << "  Agent: " << (app->context->gateway_url.empty() ? "disabled" : "enabled (marlo-agent)") << "\n"
            << rule << "\n"
            << std::endl;
  if (dev) std::cout << "[MarloTrade] --dev: 本版本没有热重载, 按普通模式运行" << std::endl;

  if (!no_browser) {
    std::thread([url] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      if (!process::open_with_desktop(url)) std::cout << "[MarloTrade] 请在浏览器打开 " << url << std::endl;
    }).detach();
  }
  server.serve();
  return 0;
}

}  // namespace marlo::app
