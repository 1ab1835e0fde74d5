/*
 * Serves the stock watchlist, whose record lives in the cloud and is mirrored in a JSON cache file
 * for each user and mode. The add, update and delete routes call the cloud first through
 * cloud_call and touch the cache only after an ok answer. Reads go through sync, which takes the
 * cloud's list when it has one and rewrites the cache to match, seeds an empty cloud from a
 * non-empty cache, and falls back to the cache when the cloud fails or refuses. PathLock
 * serializes access to the file, and cloud calls are made with the lock released. sync_cache,
 * load_codes and active_codes give other modules the same data without the HTTP envelope.
 */
#include "proxy/watchlist.hpp"

#include <algorithm>

#include "core/auth_local.hpp"
#include "core/files.hpp"
#include "core/identity.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/timeutil.hpp"
#include "market/stock_codes.hpp"
#include "net/cloud_client.hpp"
#include "proxy/list_file.hpp"

namespace marlo::proxy {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view LOGGER = "watchlist";
constexpr std::string_view TAG = "watchlist";
constexpr const char* CLOUD_PATH = "/api/trade/watchlist";
constexpr const char* CORRUPT_MSG = "自选股读取失败, 文件损坏, 拒绝覆盖";
// Used as both the connect timeout and the overall timeout of each cloud call.
constexpr auto CLOUD_TIMEOUT = std::chrono::seconds(8);

// ---- cloud calls ------------------------------------------------------------

struct Cloud {
  // Starts as failed, so the early returns for a missing request or backend report a failure.
  enum class Outcome { ok, refused, failed } outcome = Outcome::failed;
  Json data;
  std::string message;  // the envelope's msg (refused, may be empty) or the failure text
};

// One call with the request's Authorization and X-Marlo-Locale. Any JSON
// object is an answer (ok only with HTTP 200 and code 0 or 200); anything
// else, or no answer at all, is a failure.
Cloud cloud_call(const char* method, const std::string& path, const Json* body) {
  Cloud c;
  const request_context::Data* rc = request_context::current();
  const std::string base = net::backend_url();
  // Without a request context or a backend URL no network call is made at all.
  if (!rc) c.message = "no request";
  else if (base.empty()) c.message = "未配置 backend";
  if (!c.message.empty()) {
    log::warn(LOGGER, "云端 {} {} 失败: {}", method, path, c.message);
    return c;
  }
  net::CloudCall call;
  if (!rc->authorization.empty()) call.headers.set("Authorization", rc->authorization);
  if (!rc->locale.empty()) call.headers.set("X-Marlo-Locale", rc->locale);
  call.timeout = CLOUD_TIMEOUT;
  call.connect_timeout = CLOUD_TIMEOUT;
  net::CloudClient client(base);
  const std::string_view m(method);
  // Any method other than GET, PUT or POST is sent as DELETE; PUT and POST dereference `body`, so
  // their callers always pass one.
  net::CloudResult r = m == "GET"    ? client.get(path, {}, call)
                       : m == "PUT"  ? client.put(path, *body, call)
                       : m == "POST" ? client.post(path, *body, call)
                                     : client.del(path, {}, call);
  if (r.ok()) {
    c.outcome = Cloud::Outcome::ok;
    c.data = r.data;
  } else if (r.http_status != 0 && r.body.is_object()) {
    c.outcome = Cloud::Outcome::refused;
    c.message = list_file::text(r.body, "msg");
  } else {
    c.message = r.message;
    log::warn(LOGGER, "云端 {} {} 失败: {}", method, path, c.message);
  }
  return c;
}

// Failure 502 with the fallback (the failure's own text, often a raw
// network error, went to the log); refusal 400 with the cloud's message or
// the fallback.
http::Response cloud_write_error(const Cloud& c, const char* fallback) {
  // A failure answers 502 with the fallback text; a refusal answers 400 with the cloud's msg when
  // it has one.
  if (c.outcome == Cloud::Outcome::failed) return http::err(fallback, 502);
  return http::err(c.message.empty() ? fallback : c.message, 400);
}

// Only ASCII a–z are raised; every other byte, including UTF-8, passes unchanged.
std::string upper(std::string s) {
  for (char& ch : s)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return s;
}

// Non-object entries never match; the cache's code is only upper-cased, not normalized.
bool same_code(const Json& entry, const std::string& code_upper) {
  return entry.is_object() && upper(list_file::text(entry, "stock_code")) == code_upper;
}

std::string body_code(const Json& body, std::string_view key) {
  // Request codes pass through market::normalize_stock_code before any cloud call or cache lookup.
  return market::normalize_stock_code(list_file::text(body, key));
}

// ---- the read ---------------------------------------------------------------

struct Synced {
  std::optional<Json> items;  // nullopt: unreadable
  // 502 when the cloud refused and the cache is unreadable, 500 when the cache is unreadable
  // otherwise.
  int status = 0;             // the GET route's answer when unreadable
  std::string message;
};

Synced sync(const fs::path& path) {
  const Cloud cloud = cloud_call("GET", CLOUD_PATH, nullptr);
  // Cloud not ok: a readable cache is the answer even after a refusal, and only a plain failure is
  // logged.
  if (cloud.outcome != Cloud::Outcome::ok) {
    std::optional<Json> cached;
    {
      PathLock lock(path);
      cached = list_file::read(path, TAG);
    }
    if (!cached) {
      if (cloud.outcome == Cloud::Outcome::refused)
        return {std::nullopt, 502, cloud.message.empty() ? "云端自选失败" : cloud.message};
      return {std::nullopt, 500, CORRUPT_MSG};
    }
    if (cloud.outcome == Cloud::Outcome::failed)
      log::warn(LOGGER, "云端不可用, 用本地缓存 {} 条", cached->size());
    return {std::move(cached), 0, {}};
  }

  // A non-array data field counts as an empty cloud list.
  const Json cloud_items = cloud.data.is_array() ? cloud.data : Json::array();
  Json cached;
  {
    PathLock lock(path);
    auto read = list_file::read(path, TAG);
    if (!read) return {std::nullopt, 500, CORRUPT_MSG};
    cached = std::move(*read);
    // The cloud's list wins when it is non-empty or when both sides are empty; the write happens
    // under the lock of the read, so no local change can slip in between. A missing file is
    // written even when both lists are equal and empty, and a failed write is only logged.
    if (!cloud_items.empty() || cached.empty()) {
      // The cloud's list is the truth; rewrite only when the cache differs.
      if (cloud_items != cached || !fs::exists(path)) {
        try {
          list_file::write(path, cloud_items);
        } catch (const std::exception& e) {
          log::warn(LOGGER, "写缓存失败: {}", e.what());
        }
      }
      return {cloud_items, 0, {}};
    }
  }

  // The cloud is empty but the cache is not: push the cache up once. A
  // failed push never empties either side.
  Json seed = Json{{"items", cached}};
  const Cloud pushed = cloud_call("POST", CLOUD_PATH, &seed);
  if (pushed.outcome == Cloud::Outcome::ok) {
    PathLock lock(path);
    auto now = list_file::read(path, TAG);
    // The cache is rewritten only if it still equals what was pushed, so a change made during the
    // push is kept.
    if (now && *now == cached) {
      try {
        list_file::write(path, cached);
      } catch (const std::exception& e) {
        log::warn(LOGGER, "写缓存失败: {}", e.what());
      }
    }
  } else {
    log::warn(LOGGER, "seed 云端失败, 先用本地 {} 条", cached.size());
  }
  // The cache content is returned whether or not the push worked, so the client never sees the
  // list vanish.
  return {cached, 0, {}};
}

// Maps entries to the GET route's shape: a missing or falsy stock_name falls back to the code, a
// missing is_active counts as true, other fields are dropped and non-object entries are skipped.
// Inactive entries are still listed, with is_active false.
Json shape(const Json& items) {
  Json out = Json::array();
  for (const auto& it : items) {
    if (!it.is_object()) continue;
    Json e = Json::object();
    Json code = it.value("stock_code", Json());
    Json name = it.value("stock_name", Json());
    e["stock_code"] = code;
    e["stock_name"] = json_truthy(name) ? name : code;
    e["sector"] = it.value("sector", Json());
    auto active = it.find("is_active");
    e["is_active"] = active == it.end() ? true : json_truthy(*active);
    e["created_at"] = it.value("created_at", Json());
    out.push_back(std::move(e));
  }
  return out;
}

// ---- routes -------------------------------------------------------------------

http::Response list_route(const http::Request&) {
  const fs::path path = paths::watchlist_path();
  Synced s = sync(path);
  if (!s.items) return http::err(s.message, s.status);
  Json data = shape(*s.items);
  std::string summary = data.empty() ? "无数据 (空数组)" : std::to_string(data.size()) + " 条自选股";
  return http::ok(std::move(data), "ok", Json{{"summary", summary}});
}

http::Response add_route(const http::Request& req) {
  const fs::path path = paths::watchlist_path();
  // A body that does not parse or is not an object becomes {}, so it ends in the 400 for an empty
  // code.
  Json body = try_parse_json(req.body).value_or(Json::object());
  if (!body.is_object()) body = Json::object();
  const std::string code = body_code(body, "stock_code");
  if (code.empty()) return http::err("stock_code 不能为空", 400);
  const std::string name = list_file::text(body, "stock_name");

  const Json payload{{"stock_code", code}, {"stock_name", name}};
  const Cloud cloud = cloud_call("POST", CLOUD_PATH, &payload);
  if (cloud.outcome != Cloud::Outcome::ok) return cloud_write_error(cloud, "云端添加失败");

  {
    PathLock lock(path);
    // The cloud took the change: an unreadable cache is replaced here.
    Json items = list_file::read(path, TAG).value_or(Json::array());
    const std::string key = upper(code);
    auto it = std::find_if(items.begin(), items.end(), [&](const Json& e) { return same_code(e, key); });
    if (it != items.end()) {
      (*it)["is_active"] = true;
      if (!name.empty()) (*it)["stock_name"] = name;
    } else {
      items.push_back(Json{{"stock_code", code},
                           {"stock_name", name.empty() ? code : name},
                           {"sector", nullptr},
                           {"is_active", true},
                           {"created_at", timeutil::now_iso()}});
    }
    list_file::write(path, items);
  }
  // The cloud's data object is returned when it sends one, otherwise an echo of code and name.
  Json data = cloud.data.is_object() ? cloud.data : Json{{"stock_code", code}, {"stock_name", name}};
  return http::ok(std::move(data), "添加成功");
}

// The code is percent-encoded as one path segment of the cloud URL.
std::string cloud_item_path(const std::string& code) { return std::string(CLOUD_PATH) + "/" + net::percent_encode(code); }

http::Response update_route(const http::Request& req) {
  const fs::path path = paths::watchlist_path();
  const Json body = http::json_body(req);
  const std::string code = market::normalize_stock_code(req.param("stock_code"));
  auto it_active = body.find("is_active");
  // A missing is_active means true, so a PUT with an empty body reactivates the entry.
  const bool active = it_active == body.end() ? true : json_truthy(*it_active);

  const Json payload{{"is_active", active}};
  const Cloud cloud = cloud_call("PUT", cloud_item_path(code), &payload);
  if (cloud.outcome != Cloud::Outcome::ok) return cloud_write_error(cloud, "云端更新失败");

  PathLock lock(path);
  // After a successful cloud update, an unreadable cache is left as it is and a code absent from
  // the cache is not added; the answer is success either way.
  if (auto items = list_file::read(path, TAG)) {
    const std::string key = upper(code);
    auto it = std::find_if(items->begin(), items->end(), [&](const Json& e) { return same_code(e, key); });
    if (it != items->end()) {
      (*it)["is_active"] = active;
      list_file::write(path, *items);
    }
  }
  return http::ok(nullptr, "更新成功");
}

http::Response delete_route(const http::Request& req) {
  const fs::path path = paths::watchlist_path();
  const std::string code = market::normalize_stock_code(req.param("stock_code"));
  const Cloud cloud = cloud_call("DELETE", cloud_item_path(code), nullptr);
  if (cloud.outcome != Cloud::Outcome::ok) return cloud_write_error(cloud, "云端删除失败");

  PathLock lock(path);
  if (auto items = list_file::read(path, TAG)) {
    const std::string key = upper(code);
    Json kept = Json::array();
    // The entry is removed from the cache outright, and the file is rewritten only when something
    // was removed.
    for (auto& e : *items)
      if (!same_code(e, key)) kept.push_back(std::move(e));
    if (kept.size() != items->size()) list_file::write(path, kept);
  }
  return http::ok(nullptr, "删除成功");
}

}  // namespace

// Non-array input gives no codes. Example: entries "msft", "aapl" and "AAPL", all active, give
// {"AAPL","MSFT"}.
std::vector<std::string> active_codes(const Json& items) {
  std::vector<std::string> codes;
  if (!items.is_array()) return codes;
  for (const auto& e : items) {
    if (!e.is_object() || !list_file::is_active(e)) continue;
    std::string code = upper(list_file::text(e, "stock_code"));
    if (!code.empty()) codes.push_back(std::move(code));
  }
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  return codes;
}

std::optional<Json> sync_cache() {
  fs::path path;
  try {
    path = paths::watchlist_path();
  } catch (const auth_local::UnresolvedUserError&) {
    return Json::array();
  }
  // Only the items survive; the status and message of an unreadable read are dropped.
  return sync(path).items;
}

std::optional<std::vector<std::string>> load_codes(std::string_view user_id, std::string_view mode) {
  const fs::path path = paths::watchlist_path(user_id, mode);
  std::optional<Json> items;
  {
    PathLock lock(path);
    items = list_file::read(path, TAG);
  }
  if (!items) return std::nullopt;
  // The sync worker keeps the file's order; it subscribes in that order.
  std::vector<std::string> codes;
  // Unlike active_codes there is no sorting or de-duplication here.
  for (const auto& e : *items) {
    if (!e.is_object() || !list_file::is_active(e)) continue;
    std::string code = upper(list_file::text(e, "stock_code"));
    if (!code.empty()) codes.push_back(std::move(code));
  }
  return codes;
}

void register_watchlist_routes(http::Router& router) {
  router.group("watchlist_local");
  router.get("/api/trade/watchlist", list_route);
  router.post("/api/trade/watchlist", add_route);
  router.put("/api/trade/watchlist/<stock_code>", update_route);
  router.del("/api/trade/watchlist/<stock_code>", delete_route);
}

}  // namespace marlo::proxy
