#pragma once
// Calls to the cloud backend. Every call ends in one of three outcomes:
//   ok       HTTP 200 and an envelope {code, msg, data} with code 0 or 200;
//   refused  the cloud answered with an envelope carrying another code;
//   failed   network error, time-out, or a body that is no envelope.
#include <chrono>
#include <string>
#include <string_view>

#include "core/identity.hpp"
#include "core/json.hpp"
#include "net/http_client.hpp"

namespace marlo::net {

inline constexpr const char* DEFAULT_BACKEND_URL = "http://127.0.0.1:5011";

// The cloud base URL without trailing '/' (safe to read and change from any thread).
std::string backend_url();
void set_backend_url(std::string_view url);

struct CloudResult {
  enum class Outcome { ok, refused, failed };
  Outcome outcome = Outcome::failed;
  Json data;            // envelope data (ok)
  std::string message;  // envelope msg (refused) or failure text (failed)
  int http_status = 0;  // 0 when no answer came
  Json body;            // the whole parsed body, when it was JSON

  bool ok() const { return outcome == Outcome::ok; }
  bool refused() const { return outcome == Outcome::refused; }
  bool failed() const { return outcome == Outcome::failed; }
};

struct CloudCall {
  std::string token;   // Bearer token; empty: no Authorization header
  std::string locale;  // X-Marlo-Locale, when not empty
  Headers headers;     // extra headers
  std::chrono::milliseconds timeout{10000};
  std::chrono::milliseconds connect_timeout{5000};

  static CloudCall for_identity(const Identity& id, std::chrono::milliseconds timeout = std::chrono::seconds(10));
};

class CloudClient {
 public:
  // Uses backend_url() at the time of each call.
  CloudClient() = default;
  explicit CloudClient(std::string base_url) : base_url_(std::move(base_url)) {}

  CloudResult get(std::string_view path, const Query& query, const CloudCall& call) const;
  CloudResult post(std::string_view path, const Json& body, const CloudCall& call) const;
  CloudResult put(std::string_view path, const Json& body, const CloudCall& call) const;
  CloudResult del(std::string_view path, const Query& query, const CloudCall& call) const;

  // Classifies an answer by the envelope rule.
  static CloudResult classify(int http_status, std::string_view body);

 private:
  CloudResult send(std::string_view method, std::string_view path, const Query& query, const std::string* body,
                   const CloudCall& call) const;
  std::string base() const;
  std::string base_url_;
};

}  // namespace marlo::net
