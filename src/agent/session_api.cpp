/*
 * HTTP handlers that list, read, append to, rename and delete a user's chat sessions, backed by
 * both the cloud session service and the local session store. Identity comes only from the
 * request's own bearer token. Reads ask the cloud first and fall back to local files. Writes go to
 * the cloud first; only after it succeeds are they applied locally, with cloud sync turned off so
 * the store does not send the same change again. with_session validates the user id and key before
 * any per-session handler runs and maps store exceptions to 400, 404 or 500.
 */
#include "agent/session_api.hpp"

#include <map>
#include <optional>

#include "agent/session_cloud.hpp"
#include "agent/session_store.hpp"
#include "core/auth_local.hpp"
#include "core/identity.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

namespace marlo::agent {
namespace {

namespace store = session_store;
namespace cloud = session_cloud;
using http::err;
using http::ok;
using http::Request;
using http::Response;

constexpr std::string_view LOGGER = "session_api";
// These limit one append request to at most 8 messages, each at most 80000 characters as counted
// by utf8::length.
constexpr std::size_t MAX_APPEND_MESSAGES = 8;
constexpr std::size_t MAX_CONTENT_CHARS = 80000;

// The user of the request's own bearer token (never the background login).
std::optional<Identity> request_identity() {
  // The token comes from the current request. If it does not resolve to a user, the result is
  // nullopt and callers answer 401.
  const std::string token = auth_local::extract_request_token();
  auto user = auth_local::user_id_from_token(token);
  if (!user) return std::nullopt;
  Identity id;
  id.user_id = *user;
  // A token that carries no mode falls back to the default mode.
  id.mode = auth_local::mode_from_token(token).value_or(std::string(auth_local::DEFAULT_MODE));
  id.token = token;
  if (const auto* rc = request_context::current()) id.locale = rc->locale;
  return id;
}

Response not_logged_in() { return err("请先登录", 401); }

Response cloud_write_error(const cloud::Outcome& o, const char* fallback) {
  // A transport-level failure maps to 502, and a cloud answer that rejected the call maps to 400.
  // The cloud's own message is preferred over the fallback text.
  return err(o.message.empty() ? fallback : o.message, o.fail() ? 502 : 400);
}

// The cloud list after bringing it up to date with sessions that are only
// local or newer here.
Json reconcile(const Identity& id, const Json& cloud_data) {
  // Local sessions that the cloud lacks, or whose updated_at is later, are seeded. Values are
  // compared as strings. Example: local holds a (updated T2) and b, and the cloud holds a (updated
  // T1 < T2); a is newer here and b is unknown there, so both are seeded.
  Json local = store::list_sessions(id);
  Json remote = cloud_data.is_array() ? cloud_data : Json::array();
  // With nothing local to contribute, the cloud list is returned as it is.
  if (local.empty()) return remote;

  std::map<std::string, std::string, std::less<>> cloud_updated;
  for (const Json& e : remote)
    if (e.is_object()) cloud_updated[json_string(e, "key")] = json_string(e, "updated_at");

  std::vector<std::string> to_seed;
  for (const Json& s : local) {
    const std::string key = s["key"].get<std::string>();
    // An empty cloud list means every local session is seeded.
    if (remote.empty()) {
      to_seed.push_back(key);
      continue;
    }
    auto it = cloud_updated.find(key);
    if (it == cloud_updated.end() || s["updated_at"].get<std::string>() > it->second) to_seed.push_back(key);
  }
  if (to_seed.empty()) return remote;

  Json payloads = Json::array();
  for (const auto& key : to_seed) {
    try {
      // A session that cannot be read is skipped with a warning rather than failing the whole
      // listing.
      if (auto p = store::snapshot_payload(id, key)) payloads.push_back(std::move(*p));
    } catch (const std::exception& e) {
      log::warn(LOGGER, "seed skip key={}: {}", key, e.what());
    }
  }
  if (!payloads.empty()) {
    // The seed's outcome is not checked. The list is fetched again and used only if that second
    // call succeeds with an array.
    cloud::seed_remote(payloads);
    auto again = cloud::list_remote();
    if (again.ok() && again.data.is_array()) return again.data;
  }
  // If seeding produced no payloads or the re-list failed, an empty cloud list falls back to the
  // local list; otherwise the earlier cloud list is returned.
  return remote.empty() ? local : remote;
}

Response list_route(const Request& req) {
  auto id = request_identity();
  if (!id) return not_logged_in();
  const std::string project_key = utf8::trim(req.query_or("project_key"));
  try {
    auto remote = cloud::list_remote();
    // If the cloud call fails or is rejected, only the local list is shown. The project filter is
    // then applied to whichever list was chosen; it is not passed to the cloud.
    Json chosen = remote.ok() ? reconcile(*id, remote.data) : store::list_sessions(*id);
    if (!project_key.empty()) {
      Json filtered = Json::array();
      for (const Json& e : chosen)
        if (e.is_object() && json_string(e, "project_key") == project_key) filtered.push_back(e);
      chosen = std::move(filtered);
    }
    return ok(chosen);
  } catch (const std::exception& e) {
    return err(e.what(), 500);
  }
}

Response get_route(const Identity& id, const std::string& key) {
  // The cloud copy replaces the local file unless the local one has more messages or a later
  // updated_at. A failed local write is logged and counts as written, so the cloud data is still
  // returned.
  auto remote = cloud::get_remote(key);
  if (remote.ok() && remote.data.is_object()) {
    bool written = true;
    try {
      written = store::write_snapshot_unless_behind(id, key, store::Snapshot::from_cloud(remote.data));
    } catch (const std::exception& e) {
      log::warn(LOGGER, "写本地快照失败 key={}: {}", key, e.what());
    }
    if (written) return ok(remote.data);
    // The local copy holds turns the cloud has not seen: keep it, send it up.
    if (auto payload = store::snapshot_payload(id, key)) {
      auto up = cloud::upsert_remote(key, *payload);
      if (!up.ok()) log::warn("session_store", "同步云端失败 user={} key={}: {}", id.user_id, key, up.message);
    }
  }
  // This is also reached when the cloud failed or returned no object: the local file answers, and
  // a missing file is a 404.
  try {
    return ok(store::load_session(id, key));
  } catch (const store::SessionNotFound&) {
    return err("session not found", 404);
  }
}

Response append_route(const Request& req, const Identity& id, const std::string& key) {
  Json body = http::json_body(req);
  const Json messages = body.contains("messages") ? body["messages"] : Json();
  // Everything is checked up front: 1 to 8 messages, and the request fails at the first bad
  // message before anything is written.
  if (!messages.is_array() || messages.empty() || messages.size() > MAX_APPEND_MESSAGES)
    return err("messages 必须是 1~8 条");
  Json reduced = Json::array();
  std::string auto_title;
  for (const Json& m : messages) {
    if (!m.is_object()) return err("message 必须是对象");
    const std::string role = utf8::trim(json_text(m, "role"));
    if (role != "user" && role != "assistant") return err("role 只能是 user 或 assistant");
    // Content must be a non-blank string. The text kept is the untrimmed original.
    if (!m.contains("content") || !m["content"].is_string() || utf8::trim(m["content"].get<std::string>()).empty())
      return err("content 必填");
    const std::string content = m["content"].get<std::string>();
    if (utf8::length(content) > MAX_CONTENT_CHARS) return err("content 过长");
    // The first user message becomes the candidate title; the store uses it only when the session
    // has no title yet.
    if (role == "user" && auto_title.empty()) auto_title = content;
    // Only role and content are kept, and any other fields the client sent are dropped.
    reduced.push_back(Json{{"role", role}, {"content", content}});
  }
  const std::string asset = utf8::trim(json_text(body, "asset"));
  // The cloud is written first; if it fails, nothing is written locally.
  auto remote = cloud::append_remote(key, Json{{"messages", reduced}, {"asset", asset}});
  if (!remote.ok()) return cloud_write_error(remote, "云端会话写入失败");
  store::AppendOptions opts;
  opts.auto_title_from = auto_title;
  opts.asset = asset;
  // sync_cloud is off because the cloud already holds these messages.
  opts.sync_cloud = false;
  store::append_messages(id, key, reduced, opts);
  return ok(nullptr);
}

Response delete_route(const Identity& id, const std::string& key) {
  auto remote = cloud::delete_remote(key);
  if (!remote.ok()) return cloud_write_error(remote, "云端会话删除失败");
  // The session is deleted locally without mirroring, since the cloud was just asked directly.
  bool local = store::delete_session(id, key, false);
  // The reply says deleted when either side removed the session. A cloud reply without an object
  // falls back to the local result alone.
  bool cloud_deleted = remote.data.is_object() ? json_truthy(remote.data, "deleted") : local;
  return ok(Json{{"deleted", cloud_deleted || local}});
}

Response title_route(const Request& req, const Identity& id, const std::string& key) {
  Json body = http::json_body(req);
  Json title = body.contains("title") ? body["title"] : Json("");
  if (!title.is_string()) return err("title must be string");
  std::string source = body.contains("source") && body["source"].is_string()
                           ? utf8::trim(body["source"].get<std::string>())
                           : std::string();
  // A missing or unrecognised source becomes "user".
  if (source != "user" && source != "auto_truncated" && source != "ai") source = "user";
  auto remote = cloud::rename_remote(key, title.get<std::string>(), source);
  if (!remote.ok()) return cloud_write_error(remote, "云端改标题失败");
  // There is no source precondition (nullopt) and no mirroring. The store trims the title locally,
  // while the cloud received it as sent.
  store::rename_session(id, key, title.get<std::string>(), source, std::nullopt, false);
  return ok(nullptr, "updated");
}

// Runs a per-session handler: login, then the ids checked before anything
// touches the cloud, then the handler with the store's errors mapped.
template <class F>
Response with_session(const std::string& key, F&& handler) {
  auto id = request_identity();
  if (!id) return not_logged_in();
  try {
    // Validation happens before the handler runs, so a malformed key never reaches a cloud URL.
    store::validate_user_id(id->user_id);
    store::validate_key(key);
    return handler(*id);
  } catch (const store::SessionValueError& e) {
    return err(e.what(), 400);
  } catch (const store::SessionNotFound&) {
    return err("session not found", 404);
  } catch (const http::ApiError&) {
    throw;
  } catch (const std::exception& e) {
    return err(e.what(), 500);
  }
}

bool strip_suffix(std::string& rest, std::string_view suffix) {
  // The rest must be longer than the suffix, so "/messages" alone leaves no key and is refused.
  // Example: "web:a/messages" becomes "web:a".
  if (rest.size() <= suffix.size() || rest.compare(rest.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  rest.resize(rest.size() - suffix.size());
  return true;
}

Response method_not_allowed(const Request& req) {
  // The 405 reply lists DELETE and GET as the allowed methods.
  return http::json_response(
      405, Json{{"code", 405}, {"error", "方法不对"}, {"path", req.path}, {"allow", Json::array({"DELETE", "GET"})}});
}

}  // namespace

void register_session_routes(http::Router& router) {
  router.group("session");
  // The list route takes no key, so it checks login itself instead of going through with_session.
  router.get("/api/agent/sessions", list_route);
  router.get("/api/agent/sessions/<path:key>", [](const Request& req) {
    const std::string key = req.param("key");
    // key is captured by reference; the inner lambda runs before the outer one returns, so the
    // reference is still live.
    return with_session(key, [&](const Identity& id) { return get_route(id, key); });
  });
  router.del("/api/agent/sessions/<path:key>", [](const Request& req) {
    const std::string key = req.param("key");
    return with_session(key, [&](const Identity& id) { return delete_route(id, key); });
  });
  // Keys may hold '/' at the routing level (they then fail validation), so
  // the sub-resources are split off the end of the path here.
  router.post("/api/agent/sessions/<path:rest>", [](const Request& req) {
    std::string key = req.param("rest");
    // A POST to any path not ending in /messages, a bare key included, answers 405.
    if (!strip_suffix(key, "/messages")) return method_not_allowed(req);
    return with_session(key, [&](const Identity& id) { return append_route(req, id, key); });
  });
  router.put("/api/agent/sessions/<path:rest>", [](const Request& req) {
    std::string key = req.param("rest");
    if (!strip_suffix(key, "/title")) return method_not_allowed(req);
    return with_session(key, [&](const Identity& id) { return title_route(req, id, key); });
  });
}

}  // namespace marlo::agent
