// The local server with the proxy's route groups, for the forwarding
// benchmark (bench/proxy_bench.sh): proxy_bench_server <port> <backend URL>.
#include <iostream>
#include <string>

#include "app/app.hpp"
#include "http/server.hpp"
#include "proxy/auth_api.hpp"
#include "proxy/trade_api.hpp"
#include "proxy/watchlist.hpp"

int main(int argc, char** argv) {
  // Exactly two arguments are needed: the port and the backend URL; anything else prints usage and
  // exits with code 2.
  if (argc != 3) {
    std::cerr << "usage: proxy_bench_server <port> <backend URL>\n";
    return 2;
  }
  marlo::app::apply_process_environment();
  marlo::app::AppOptions options;
  options.backend_url = argv[2];
  // The agent and background workers stay off, so the server does nothing beyond the registered
  // routes.
  options.enable_agent = false;
  options.start_workers = false;
  auto app = marlo::app::create_app(options);
  // The four route groups are added to the router that create_app built, before the server is
  // constructed on it.
  marlo::proxy::register_watchlist_routes(app->router);
  marlo::proxy::register_sector_watchlist_routes(app->router);
  marlo::proxy::register_trade_routes(app->router);
  marlo::proxy::register_auth_proxy_routes(app->router);
  marlo::http::ServerOptions so;
  // std::stoi throws on a port argument that is not a number.
  so.port = std::stoi(argv[1]);
  marlo::http::Server server(app->router, so);
  // Prints what bind() returns, then serve() blocks for the life of the process.
  std::cout << "listening on " << server.bind() << std::endl;
  server.serve();
}
