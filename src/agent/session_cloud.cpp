/*
 * Sends session calls to the cloud and folds every answer into an Outcome. Each public function
 * picks a method, a path under the sessions endpoint and a timeout, then hands them to call. call
 * needs a current request context, because it forwards that request's credentials and locale.
 * base_url is resolved anew on every call, from the environment variable or the backend URL.
 */
#include "agent/session_cloud.hpp"

#include <chrono>
#include <cstdlib>

#include "core/identity.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "net/cloud_client.hpp"
#include "net/http_client.hpp"

namespace marlo::agent::session_cloud {
namespace {

constexpr std::string_view LOGGER = "session_cloud";
constexpr auto TIMEOUT = std::chrono::seconds(20);
constexpr auto SEED_TIMEOUT = std::chrono::seconds(60);
constexpr auto CONNECT_TIMEOUT = std::chrono::seconds(5);
constexpr const char* SESSIONS = "/api/agent/sessions";

// Trailing slashes are removed so that appending a path that starts with "/" never doubles the
// slash.
std::string strip_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The key is percent-encoded so that characters such as ':' appear encoded in the path.
std::string key_path(std::string_view key) { return std::string(SESSIONS) + "/" + net::percent_encode(key); }

Outcome failure(std::string_view method, const std::string& path, std::string message) {
  log::warn(LOGGER, "{} {} 失败: {}", method, path, message);
  Outcome o;
  o.kind = Outcome::Kind::fail;
  o.message = std::move(message);
  return o;
}

Outcome call(std::string_view method, const std::string& path, const net::Query& query, const Json* body,
             std::chrono::milliseconds timeout) {
  const std::string base = base_url();
  // With no base address, the Outcome keeps its default kind, fail, and no warning is logged.
  if (base.empty()) {
    Outcome o;
    o.message = "未配置 backend";
    return o;
  }
  const request_context::Data* rc = request_context::current();
  // Outside a request there are no credentials to forward, so the call is not attempted.
  if (!rc) return failure(method, path, "no request context");

  net::HttpRequest req;
  req.method = std::string(method);
  req.url = net::with_query(base + path, query);
  if (!rc->authorization.empty()) req.headers.set("Authorization", rc->authorization);
  if (!rc->locale.empty()) req.headers.set("X-Marlo-Locale", rc->locale);
  if (body) {
    req.body = dump_json(*body);
    req.send_body = true;
    req.headers.set("Content-Type", "application/json");
  }
  req.connect_timeout = CONNECT_TIMEOUT;
  req.read_timeout = timeout;
  // The total budget is the read timeout plus the connect timeout: 25 seconds for normal calls and
  // 65 for seeding.
  req.total_timeout = timeout + CONNECT_TIMEOUT;
  req.accept_gzip = true;

  net::HttpResponse resp;
  try {
    resp = net::perform(req);
  } catch (const std::exception& e) {
    return failure(method, path, e.what());
  }
  // The HTTP status is checked only after the body parses, so a 500 whose body is a JSON object
  // becomes err, not fail.
  auto parsed = try_parse_json(resp.body);
  if (!parsed || !parsed->is_object())
    return failure(method, path, "HTTP " + std::to_string(resp.status) + ": 云端返回的不是 JSON 对象");

  const Json& env = *parsed;
  bool code_ok = false;
  if (auto it = env.find("code"); it != env.end() && it->is_number()) {
    double c = it->get<double>();
    // The envelope's code is read as a number, and both 0 and 200 mean success. Any other value,
    // or no numeric code at all, means err even on HTTP 200.
    code_ok = c == 0 || c == 200;
  }
  Outcome o;
  if (resp.status == 200 && code_ok) {
    o.kind = Outcome::Kind::ok;
    // A success without a data field yields a null Json.
    o.data = env.contains("data") ? env["data"] : Json();
    return o;
  }
  o.kind = Outcome::Kind::err;
  o.message = json_string(env, "msg");
  if (o.message.empty()) o.message = "云端会话失败";
  return o;
}

}  // namespace

std::string base_url() {
  if (const char* env = std::getenv("MARLO_AGENT_API_BASE")) {
    std::string v = utf8::trim(env);
    if (!v.empty()) return strip_slashes(v);
  }
  return strip_slashes(net::backend_url());
}

Outcome list_remote(std::string_view project_key) {
  net::Query q;
  if (!project_key.empty()) q.emplace_back("project_key", std::string(project_key));
  return call("GET", SESSIONS, q, nullptr, TIMEOUT);
}

Outcome get_remote(std::string_view key) { return call("GET", key_path(key), {}, nullptr, TIMEOUT); }

Outcome upsert_remote(std::string_view key, const Json& payload) {
  return call("PUT", key_path(key), {}, &payload, TIMEOUT);
}

Outcome append_remote(std::string_view key, const Json& body) {
  return call("POST", key_path(key) + "/messages", {}, &body, TIMEOUT);
}

Outcome delete_remote(std::string_view key) { return call("DELETE", key_path(key), {}, nullptr, TIMEOUT); }

Outcome rename_remote(std::string_view key, std::string_view title, std::string_view source) {
  Json body{{"title", std::string(title)}, {"source", std::string(source)}};
  return call("PUT", key_path(key) + "/title", {}, &body, TIMEOUT);
}

Outcome seed_remote(const Json& sessions) {
  Json body{{"sessions", sessions}};
  // Seeding may carry many sessions in one request, so it gets the longer timeout.
  return call("POST", std::string(SESSIONS) + "/seed", {}, &body, SEED_TIMEOUT);
}

}  // namespace marlo::agent::session_cloud
