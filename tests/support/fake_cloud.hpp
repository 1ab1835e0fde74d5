#pragma once
// An in-process stand-in for the cloud backend on an ephemeral loopback port.
// Each test scripts its answers and faults and reads back what it received.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/headers.hpp"
#include "core/json.hpp"

namespace marlo::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string target;  // path with the raw query
  std::string query;   // raw query string
  std::map<std::string, std::string> params;  // decoded query parameters (first of each name)
  Headers headers;
  std::string body;

  std::string param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
  }
};

// What a scripted route answers.
struct FakeReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  Headers headers;
  std::chrono::milliseconds delay{0};  // wait before answering (hang past a time-out); cut short when the fake stops
  long cut_after = -1;                 // >= 0: announce the full length, send this many bytes, close
  bool gzip = false;                   // send the body gzip-encoded

  static FakeReply json(const Json& body, int status = 200);
  static FakeReply ok(const Json& data);                                // {code: 0, msg: "ok", data}
  static FakeReply refused(const std::string& msg, int code = 400);     // HTTP 200, envelope code != 0
  static FakeReply text(const std::string& body, int status = 200);     // non-JSON
  static FakeReply hang(std::chrono::milliseconds delay, const Json& body = Json::object());
  static FakeReply cut(const std::string& body, long bytes_sent);
  static FakeReply bytes(const std::string& body, const std::string& content_type = "application/octet-stream");
};

using FakeHandler = std::function<FakeReply(const RecordedRequest&)>;

class FakeCloud {
 public:
  FakeCloud();
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  int port() const;
  std::string url() const;  // http://127.0.0.1:<port>

  // Scripts a route (exact path; "*" as method matches any). Later scripts
  // of the same method and path replace earlier ones.
  void on(const std::string& method, const std::string& path, FakeHandler handler);
  void on(const std::string& method, const std::string& path, FakeReply reply);
  // Answer for anything unscripted (default: 404 envelope).
  void fallback(FakeHandler handler);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  void clear_requests();

  // A loopback port where nothing listens (connections are refused).
  static int closed_port();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace marlo::testing
