#pragma once
// The local HTTP server: cpp-httplib accepts connections, one thread per
// connection (chat streams hold theirs for minutes and the agent's tools call
// this same server back), and the Router decides. Only loopback Host names are
// served, and /api requests from another site's pages are refused.
#include <memory>
#include <string>
#include <vector>

#include "http/router.hpp"

namespace marlo::http {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 5589;  // 0: any free port
  // Origins besides the server's own loopback origins that may call the API
  // (for example a front-end development server).
  std::vector<std::string> extra_origins;
};

class Server {
 public:
  Server(const Router& router, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening socket; returns the port. Throws std::runtime_error.
  int bind();
  // Serves until stop(); bind() first.
  void serve();
  void stop();
  int port() const;
  bool running() const;

  // The checks applied before routing (exposed for tests).
  bool host_allowed(const std::string& host_header) const;
  bool origin_allowed(const std::string& origin) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace marlo::http
