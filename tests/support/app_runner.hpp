#pragma once
// The real application (create_app) served on an ephemeral loopback port, and
// a small client that speaks to it as the web interface would.
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "core/headers.hpp"
#include "core/json.hpp"
#include "http/server.hpp"

namespace marlo::testing {

struct ClientResponse {
  int status = 0;  // 0: no answer
  std::string body;
  Headers headers;
  Json json() const;  // parsed body (discarded value when not JSON)
};

class TestClient {
 public:
  explicit TestClient(int port) : port_(port) {}
  ClientResponse get(const std::string& target, const Headers& headers = {}) const;
  ClientResponse post(const std::string& target, const std::string& body, const Headers& headers = {}) const;
  ClientResponse post_json(const std::string& target, const Json& body, const Headers& headers = {}) const;
  ClientResponse send(const std::string& method, const std::string& target, const std::string& body,
                      const Headers& headers = {}) const;
  int port() const { return port_; }

 private:
  int port_;
};

class AppRunner {
 public:
  // Starts create_app(options) with start-up workers off; web_dist defaults
  // to a small temporary interface folder. The cloud URL the application
  // sets is the earlier one again when the runner goes.
  explicit AppRunner(marlo::app::AppOptions options = {});
  ~AppRunner();
  AppRunner(const AppRunner&) = delete;
  AppRunner& operator=(const AppRunner&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  TestClient client() const { return TestClient(port_); }
  marlo::app::App& app() { return *app_; }
  const std::filesystem::path& web_dist() const { return dist_; }

 private:
  std::string previous_backend_;  // create_app sets the process-wide one; it comes back at the end
  std::filesystem::path dist_;
  bool own_dist_ = false;
  std::unique_ptr<marlo::app::App> app_;
  std::unique_ptr<marlo::http::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace marlo::testing
