#pragma once
// Forwarding local requests to the cloud backend: header rules, targets,
// time-outs, and how failures are answered.
//
// Two families: the trade forward (trade, cloud and model-gateway paths, and
// the forwards that carry injected codes) and the login/payment forward. The
// base URL is always net::backend_url() at the time of the call.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/headers.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "net/http_client.hpp"

namespace marlo::proxy {

struct ForwardTimeouts {
  std::chrono::milliseconds trade{60000};       // trade, cloud and model-gateway forwards
  std::chrono::milliseconds cloud_long{120000};  // cloud sub-paths with /backtest or /scan
  std::chrono::milliseconds auth{30000};         // login and payment forwards
};
ForwardTimeouts forward_timeouts();
// Shorter time-outs for tests; nullopt restores the real ones.
void set_forward_timeouts_for_tests(std::optional<ForwardTimeouts> timeouts);

// Time-out of a forward under /api/cloud/ by its sub-path.
std::chrono::milliseconds cloud_forward_timeout(std::string_view sub_path);

// True when a path, as sent or after any number of percent-decodings, has a
// "." or ".." segment (also with '\' as separator). Such a path could steer
// the user's token to another cloud path, so it is never forwarded.
bool has_dot_segment(std::string_view raw_path);

// The path part of the request as it was sent (still encoded). Throws
// http::ApiError 400 when it has a dot segment.
std::string forward_path(const http::Request& req);

// Request headers for the cloud. Trade forwards drop Accept-Encoding, Host,
// Connection, Content-Length and Transfer-Encoding and add Connection: close;
// login forwards drop Host, Connection, Content-Length and Transfer-Encoding
// (and Accept-Encoding: the client asks for gzip and decodes it itself).
// Both add the client headers and pass Authorization unchanged.
Headers trade_forward_headers(const Headers& incoming);
Headers auth_forward_headers(const Headers& incoming);

struct ForwardRequest {
  std::string method;
  std::string url;  // full target
  Headers headers;  // already filtered
  std::string body;
  std::chrono::milliseconds timeout{60000};
  std::string log_tag = "trade_api";
};

// The same method, path, query and body at the cloud, with `headers`
// (already filtered) and `timeout`.
ForwardRequest same_request_at_cloud(const http::Request& req, Headers headers, std::chrono::milliseconds timeout);

// The cloud's answer, or the local answer for a failure.
using ForwardOutcome = std::variant<net::HttpResponse, http::Response>;

// Trade-forward rules: 503 {"error": ...} when the cloud cannot be reached,
// 504 on a read time-out, one more attempt after a body cut short (GET and
// HEAD only: a POST may be a billed model call), 502 otherwise.
ForwardOutcome send_trade(const ForwardRequest& fr);
http::Response forward_backend(const ForwardRequest& fr);

// Login/payment rules: one attempt; 503 / 504 "连不上服务器..." and
// 502 "Proxy error: <error>".
http::Response forward_auth(const ForwardRequest& fr);

// The cloud's answer for the local client: status, body and headers, minus
// Content-Encoding, Connection, Content-Length and Transfer-Encoding (and
// cross-origin headers: this server answers those itself).
http::Response pass_back(const net::HttpResponse& resp);

// A transparent forward of the request to the same path at the cloud.
http::Response forward_request(const http::Request& req, std::chrono::milliseconds timeout);

}  // namespace marlo::proxy
