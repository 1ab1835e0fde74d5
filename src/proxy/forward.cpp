/*
 * Turns a local request into a ForwardRequest aimed at the cloud, sends it through net::perform,
 * and maps the answer or the transport failure back to a local http::Response.
 * same_request_at_cloud builds the target from backend_url() and the checked raw path, and the
 * header filters strip hop-by-hop and server-added fields. send_trade and forward_backend apply
 * the trade rules with at most one retry, while forward_auth makes a single attempt. pass_back
 * copies the cloud's answer minus transport and cross-origin headers. Time-outs come from
 * forward_timeouts(), which a test override, shared under a mutex, can replace.
 */
#include "proxy/forward.hpp"

#include <mutex>

#include "core/log.hpp"
#include "core/version.hpp"
#include "net/cloud_client.hpp"

namespace marlo::proxy {
namespace {

constexpr const char* CLOUD_DOWN_ERROR = "agent_service is not running. Please start it on port 5011.";
constexpr const char* READ_TIMEOUT_MSG = "服务器响应超时，请再试一次";
constexpr const char* BROKEN_MSG = "服务器连接中断，请再试一次";
constexpr const char* AUTH_UNREACHABLE_MSG = "连不上服务器。请关掉 VPN 和系统代理后再试。";

std::mutex g_timeouts_mu;
// Empty means the ForwardTimeouts defaults are used. It is read and written only while holding
// g_timeouts_mu.
std::optional<ForwardTimeouts> g_test_timeouts;

// Fields cpp-httplib adds to a parsed request; they never came from the client.
bool is_server_pseudo_header(std::string_view name) {
  for (std::string_view n : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"})
    if (iequals(name, n)) return true;
  return false;
}

// Header names are compared without regard to case. Headers that are kept, repeats included, keep
// all their copies in their original order.
Headers filtered(const Headers& incoming, std::initializer_list<std::string_view> dropped) {
  Headers out;
  for (const auto& [name, value] : incoming) {
    if (is_server_pseudo_header(name)) continue;
    bool drop = false;
    for (std::string_view d : dropped)
      if (iequals(name, d)) drop = true;
    if (!drop) out.add(name, value);
  }
  return out;
}

bool is_dot(std::string_view seg) { return seg == "." || seg == ".."; }

// Splits on both '/' and '\\' and checks every piece, including the empty ones around leading or
// trailing separators. So "/a/../b" matches "..", and "a\\.\\b" matches ".".
bool text_has_dot_segment(std::string_view path) {
  std::size_t start = 0;
  // Using <= lets the piece after the last separator be checked as well; after that, start passes
  // the size and the loop ends.
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (is_dot(path.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

net::HttpRequest to_http(const ForwardRequest& fr, bool gzip) {
  net::HttpRequest req;
  req.method = fr.method;
  req.url = fr.url;
  req.headers = fr.headers;
  req.body = fr.body;
  // GET, HEAD and DELETE are sent without a body, unless a DELETE has content. Every other method
  // sends its body even when empty, so a POST with no content still goes out with a zero length.
  req.send_body = fr.method != "GET" && fr.method != "HEAD" && fr.method != "DELETE";
  if (fr.method == "DELETE" && !fr.body.empty()) req.send_body = true;
  // The time-out covers the connect as well as each wait for data.
  req.connect_timeout = fr.timeout;
  req.read_timeout = fr.timeout;
  req.accept_gzip = gzip;
  return req;
}

// Log lines show only the part of the URL before the '?'.
std::string path_for_log(const std::string& url) {
  return url.substr(0, url.find('?'));
}

}  // namespace

ForwardTimeouts forward_timeouts() {
  std::lock_guard<std::mutex> g(g_timeouts_mu);
  return g_test_timeouts.value_or(ForwardTimeouts{});
}

void set_forward_timeouts_for_tests(std::optional<ForwardTimeouts> timeouts) {
  std::lock_guard<std::mutex> g(g_timeouts_mu);
  g_test_timeouts = timeouts;
}

std::chrono::milliseconds cloud_forward_timeout(std::string_view sub_path) {
  // Judged on "/<sub-path>" so that a leading backtest or scan segment counts too.
  std::string p = "/" + std::string(sub_path);
  const ForwardTimeouts t = forward_timeouts();
  // Sub-paths containing backtest or scan get cloud_long. For example, "backtest/run" becomes
  // "/backtest/run" and matches. The test is a plain substring search, so "/scanner" also matches.
  if (p.find("/backtest") != std::string::npos || p.find("/scan") != std::string::npos) return t.cloud_long;
  return t.trade;
}

bool has_dot_segment(std::string_view raw_path) {
  std::string current(raw_path);
  // Decodes up to four times and stops as soon as a decoding changes nothing. For example,
  // "%252e%252e" becomes "%2e%2e" and then "..", which is caught on the third check.
  for (int round = 0; round < 4; ++round) {
    if (text_has_dot_segment(current)) return true;
    std::string decoded = net::percent_decode(current);
    if (decoded == current) return false;
    current = std::move(decoded);
  }
  // After four rounds, a path that still contains '%' is refused as though it had a dot segment,
  // because any deeper encoding was never unwrapped.
  return text_has_dot_segment(current) || current.find('%') != std::string::npos;
}

std::string forward_path(const http::Request& req) {
  // raw_target keeps the client's own encoding. Its query part is cut off because
  // same_request_at_cloud appends query_string separately. The raw path and the decoded path must
  // both pass the dot check.
  std::string raw = req.raw_target.empty() ? req.path : req.raw_target.substr(0, req.raw_target.find('?'));
  if (has_dot_segment(raw) || has_dot_segment(req.path))
    throw http::ApiError(400, "转发路径不能含 . 或 .. 段: " + req.path);
  return raw;
}

Headers trade_forward_headers(const Headers& incoming) {
  Headers h = filtered(incoming, {"Accept-Encoding", "Host", "Connection", "Content-Length", "Transfer-Encoding"});
  // Every trade forward asks the cloud to close the connection once it has answered.
  h.set("Connection", "close");
  version::inject_client_headers(h);
  return h;
}

Headers auth_forward_headers(const Headers& incoming) {
  Headers h = filtered(incoming, {"Host", "Connection", "Content-Length", "Transfer-Encoding", "Accept-Encoding"});
  version::inject_client_headers(h);
  return h;
}

http::Response pass_back(const net::HttpResponse& resp) {
  http::Response out;
  out.status = resp.status;
  out.body = resp.body;
  // The content type is octet-stream unless the cloud sent a Content-Type. That header then goes
  // into content_type rather than into headers.
  out.content_type = "application/octet-stream";
  for (const auto& [name, value] : resp.headers) {
    if (iequals(name, "Content-Type")) {
      out.content_type = value;
      continue;
    }
    // The client has already decoded gzip, so Content-Encoding and Content-Length would no longer
    // match the body; they are dropped.
    if (iequals(name, "Content-Encoding") || iequals(name, "Connection") || iequals(name, "Content-Length") ||
        iequals(name, "Transfer-Encoding") || iequals(name, "Keep-Alive"))
      continue;
    if (name.size() > 15 && iequals(std::string_view(name).substr(0, 15), "Access-Control-")) continue;
    out.headers.add(name, value);
  }
  return out;
}

ForwardOutcome send_trade(const ForwardRequest& fr) {
  const net::HttpRequest req = to_http(fr, true);
  const bool idempotent = fr.method == "GET" || fr.method == "HEAD";
  // The loop runs at most twice. It continues only after a partial body on the first attempt of a
  // GET or HEAD; every other path returns.
  for (int attempt = 1;; ++attempt) {
    try {
      return net::perform(req);
    } catch (const net::HttpError& e) {
      switch (e.kind) {
        case net::ErrorKind::connect:
          log::warn(fr.log_tag, "连不上云端 {} {}: {}", fr.method, path_for_log(fr.url), e.what());
          // Connect failures answer with a bare {"error": ...} object, while the other failures
          // use the http::err shape.
          return http::json_response(503, Json{{"error", CLOUD_DOWN_ERROR}});
        case net::ErrorKind::timeout:
          log::warn(fr.log_tag, "云端超时 {} {}: {}", fr.method, path_for_log(fr.url), e.what());
          return http::err(READ_TIMEOUT_MSG, 504);
        case net::ErrorKind::partial:
          if (attempt == 1 && idempotent) {
            log::warn(fr.log_tag, "5011 读半截, 重试一次: {}: {}", net::error_kind_name(e.kind), e.what());
            continue;
          }
          [[fallthrough]];
        default:
          log::error(fr.log_tag, "转发失败 {} {}: {}: {}", fr.method, path_for_log(fr.url),
                     net::error_kind_name(e.kind), e.what());
          return http::err(BROKEN_MSG, 502);
      }
    }
  }
}

http::Response forward_backend(const ForwardRequest& fr) {
  ForwardOutcome o = send_trade(fr);
  if (auto* resp = std::get_if<net::HttpResponse>(&o)) return pass_back(*resp);
  return std::get<http::Response>(std::move(o));
}

http::Response forward_auth(const ForwardRequest& fr) {
  try {
    return pass_back(net::perform(to_http(fr, true)));
  } catch (const net::HttpError& e) {
    log::warn("auth_api", "转发失败 {} {}: {}: {}", fr.method, path_for_log(fr.url), net::error_kind_name(e.kind),
              e.what());
    // Connect failures and time-outs share one message and differ only in status. Any other
    // failure reports the transport error text with status 502.
    if (e.kind == net::ErrorKind::connect) return http::err(AUTH_UNREACHABLE_MSG, 503, Json::object());
    if (e.kind == net::ErrorKind::timeout) return http::err(AUTH_UNREACHABLE_MSG, 504, Json::object());
    return http::err(std::string("Proxy error: ") + e.what(), 502, Json::object());
  }
}

ForwardRequest same_request_at_cloud(const http::Request& req, Headers headers, std::chrono::milliseconds timeout) {
  ForwardRequest fr;
  fr.method = req.method;
  fr.url = net::backend_url() + forward_path(req);
  // The raw query string is appended unchanged, so the cloud receives the client's own encoding.
  if (!req.query_string.empty()) fr.url += "?" + req.query_string;
  fr.headers = std::move(headers);
  fr.body = req.body;
  fr.timeout = timeout;
  return fr;
}

http::Response forward_request(const http::Request& req, std::chrono::milliseconds timeout) {
  return forward_backend(same_request_at_cloud(req, trade_forward_headers(req.headers), timeout));
}

}  // namespace marlo::proxy
