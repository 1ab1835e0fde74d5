/*
 * Calls the cloud backend and sorts each answer into ok, refused or failed. The backend base URL
 * is a mutex-guarded global, unless a client carries its own base. send builds the HTTP request
 * from a CloudCall, covering token, locale, headers and timeouts, and runs it. classify then reads
 * the {code, msg, data} envelope. Transport errors become failed results instead of exceptions,
 * and failures are logged here.
 */
#include "net/cloud_client.hpp"

#include <mutex>

#include "core/log.hpp"

namespace marlo::net {
namespace {
std::mutex g_mu;
// Stored without trailing slashes so base() + path never doubles one.
std::string g_backend = DEFAULT_BACKEND_URL;

std::string strip_trailing_slash(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}
}  // namespace

std::string backend_url() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_backend;
}

void set_backend_url(std::string_view url) {
  std::lock_guard<std::mutex> g(g_mu);
  g_backend = strip_trailing_slash(url);
}

CloudCall CloudCall::for_identity(const Identity& id, std::chrono::milliseconds timeout) {
  CloudCall c;
  c.token = id.token;
  c.locale = id.locale;
  c.timeout = timeout;
  return c;
}

// A per-client base overrides the global one; its trailing slashes are stripped on every call.
std::string CloudClient::base() const { return base_url_.empty() ? backend_url() : strip_trailing_slash(base_url_); }

CloudResult CloudClient::classify(int http_status, std::string_view body) {
  CloudResult r;
  r.http_status = http_status;
  auto parsed = try_parse_json(body);
  if (parsed) r.body = *parsed;
  // Any body that is not an object with a numeric code is failed, even with HTTP 200.
  if (!parsed || !parsed->is_object() || !parsed->contains("code") || !(*parsed)["code"].is_number()) {
    r.outcome = CloudResult::Outcome::failed;
    r.message = "HTTP " + std::to_string(http_status) + ": 云端返回的不是 {code, msg, data}";
    return r;
  }
  const Json& env = *parsed;
  // A floating-point code is truncated: 200.0 counts as 200.
  long long code = env["code"].is_number_integer() || env["code"].is_number_unsigned()
                       ? env["code"].get<long long>()
                       : static_cast<long long>(env["code"].get<double>());
  // Both HTTP 200 and an envelope code of 0 or 200 are needed; a 200 with any other code is
  // refused.
  if (http_status == 200 && (code == 0 || code == 200)) {
    r.outcome = CloudResult::Outcome::ok;
    r.data = env.contains("data") ? env["data"] : Json();
    r.message = json_string(env, "msg");
    return r;
  }
  r.outcome = CloudResult::Outcome::refused;
  r.message = json_string(env, "msg");
  // When msg is empty the message falls back to the HTTP status and envelope code, for example
  // "HTTP 200, code 5".
  if (r.message.empty()) r.message = "HTTP " + std::to_string(http_status) + ", code " + std::to_string(code);
  return r;
}

CloudResult CloudClient::send(std::string_view method, std::string_view path, const Query& query,
                              const std::string* body, const CloudCall& call) const {
  HttpRequest req;
  req.method = std::string(method);
  req.url = with_query(base() + std::string(path), query);
  req.headers = call.headers;
  // Applied after the call's own headers.
  if (!call.token.empty()) req.headers.set("Authorization", "Bearer " + call.token);
  if (!call.locale.empty()) req.headers.set("X-Marlo-Locale", call.locale);
  req.headers.set("Accept", "application/json");
  req.accept_gzip = true;
  req.connect_timeout = call.connect_timeout;
  req.read_timeout = call.timeout;
  // The total budget is connect plus read: 20 s read and 5 s connect give 25 s.
  req.total_timeout = call.timeout + call.connect_timeout;
  if (body) {
    req.body = *body;
    req.send_body = true;
    req.headers.set("Content-Type", "application/json");
  }
  try {
    HttpResponse resp = perform(req);
    CloudResult r = classify(resp.status, resp.body);
    if (r.failed()) log::warn("cloud", "{} {}: {}", method, path, r.message);
    return r;
  } catch (const HttpError& e) {
    CloudResult r;
    r.outcome = CloudResult::Outcome::failed;
    r.message = std::string(error_kind_name(e.kind)) + ": " + e.what();
    log::warn("cloud", "{} {} 失败: {}", method, path, r.message);
    return r;
  }
}

CloudResult CloudClient::get(std::string_view path, const Query& query, const CloudCall& call) const {
  return send("GET", path, query, nullptr, call);
}
CloudResult CloudClient::post(std::string_view path, const Json& body, const CloudCall& call) const {
  std::string text = dump_json(body);
  return send("POST", path, {}, &text, call);
}
CloudResult CloudClient::put(std::string_view path, const Json& body, const CloudCall& call) const {
  std::string text = dump_json(body);
  return send("PUT", path, {}, &text, call);
}
CloudResult CloudClient::del(std::string_view path, const Query& query, const CloudCall& call) const {
  return send("DELETE", path, query, nullptr, call);
}

}  // namespace marlo::net
