// The sector and concept watchlist: local only, one file per user and mode.
// A delete marks the entry inactive and keeps it in the file.
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/timeutil.hpp"
#include "proxy/list_file.hpp"
#include "proxy/watchlist.hpp"

namespace marlo::proxy {
namespace {

namespace fs = std::filesystem;
// Passed to every list_file::read of the sector file; load_items uses the same tag.
constexpr std::string_view TAG = "sector_watchlist";
constexpr const char* CORRUPT_MSG = "自选板块读取失败, 文件损坏, 拒绝覆盖";

// Keeps only object entries that list_file::is_active accepts, in file order, so deleted
// (inactive) entries stay in the file but never reach a caller.
Json active_items(const Json& items) {
  Json out = Json::array();
  for (const auto& e : items)
    if (e.is_object() && list_file::is_active(e)) out.push_back(e);
  return out;
}

// The delete route takes the name back as one path segment: a name with '/'
// (or one that a browser folds away, "." and "..") could be added but never
// deleted, and control characters have no business in a label.
bool fits_one_segment(std::string_view name) {
  if (name == "." || name == "..") return false;
  // Bytes are read as unsigned, so UTF-8 bytes of non-ASCII names (all at 0x80 or above) pass;
  // only ASCII control characters, DEL and '/' are refused.
  for (unsigned char c : name)
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  return true;
}

http::Response list_route(const http::Request&) {
  const fs::path path = paths::sector_watchlist_path();
  std::optional<Json> items;
  {
    // The lock covers only the read; building the answer from the copy needs no lock.
    PathLock lock(path);
    items = list_file::read(path, TAG);
  }
  // An unreadable file answers 500 instead of an empty list, so a client never takes a corrupt
  // file for "no entries".
  if (!items) return http::err(CORRUPT_MSG, 500);
  Json data = Json::array();
  for (const auto& e : active_items(*items)) {
    // A missing or falsy item_type is reported as "sector", the same default add_route applies;
    // pct_today is always null here.
    Json type = e.value("item_type", Json());
    data.push_back(Json{{"item_name", e.value("item_name", Json())},
                        {"item_type", json_truthy(type) ? type : Json("sector")},
                        {"notes", e.value("notes", Json())},
                        {"pct_today", nullptr},
                        {"created_at", e.value("created_at", Json())}});
  }
  std::string summary = data.empty() ? "无数据 (空数组)" : std::to_string(data.size()) + " 条自选板块/概念";
  return http::ok(std::move(data), "ok", Json{{"summary", summary}});
}

http::Response add_route(const http::Request& req) {
  const fs::path path = paths::sector_watchlist_path();
  const Json body = http::json_body(req);
  const std::string name = list_file::text(body, "item_name");
  if (name.empty()) return http::err("item_name 不能为空", 400);
  if (!fits_one_segment(name)) return http::err("item_name 不能含 / 或控制字符, 也不能是 . 或 ..", 400);
  std::string type = list_file::text(body, "item_type");
  if (type.empty()) type = "sector";
  if (type != "sector" && type != "concept") return http::err("item_type 必须是 sector 或 concept", 400);
  // Notes are stored as whatever JSON value was sent; without notes they become "", so re-adding
  // an existing name without notes clears its old notes.
  const Json notes = body.contains("notes") ? body["notes"] : Json("");

  // The lock spans the read, the change and the write, so two concurrent adds cannot lose each
  // other's entry.
  PathLock lock(path);
  auto items = list_file::read(path, TAG);
  if (!items) return http::err(CORRUPT_MSG, 500);
  bool found = false;
  for (auto& e : *items) {
    // Names match exactly (case-sensitive JSON string equality); the first match is reactivated
    // with the new notes and type and keeps its created_at.
    if (!e.is_object() || !e.contains("item_name") || e["item_name"] != Json(name)) continue;
    e["is_active"] = true;
    e["notes"] = notes;
    e["item_type"] = type;
    found = true;
    break;
  }
  if (!found)
    items->push_back(Json{{"item_name", name},
                          {"item_type", type},
                          {"notes", notes},
                          {"is_active", true},
                          {"created_at", timeutil::now_iso()}});
  list_file::write(path, *items);
  return http::ok(Json{{"item_name", name}, {"item_type", type}}, "ok");
}

http::Response delete_route(const http::Request& req) {
  const fs::path path = paths::sector_watchlist_path();
  // The name is compared as received; one absent from the file answers 404, while an already
  // inactive one is marked inactive again and answers ok.
  const std::string& name = req.param("item_name");
  PathLock lock(path);
  auto items = list_file::read(path, TAG);
  if (!items) return http::err(CORRUPT_MSG, 500);
  for (auto& e : *items) {
    if (!e.is_object() || !e.contains("item_name") || e["item_name"] != Json(name)) continue;
    e["is_active"] = false;
    list_file::write(path, *items);
    return http::ok(nullptr, "ok");
  }
  return http::err("未找到该自选: " + name, 404);
}

}  // namespace

// Same locked read as list_route but for a given user and mode; it returns the raw active entries
// without the list route's reshaping.
std::optional<Json> load_items(std::string_view user_id, std::string_view mode) {
  const fs::path path = paths::sector_watchlist_path(user_id, mode);
  std::optional<Json> items;
  {
    PathLock lock(path);
    items = list_file::read(path, TAG);
  }
  if (!items) return std::nullopt;
  return active_items(*items);
}

void register_sector_watchlist_routes(http::Router& router) {
  router.group("sector_watchlist_local");
  router.get("/api/trade/kestrel/sector-watchlist", list_route);
  router.post("/api/trade/kestrel/sector-watchlist", add_route);
  router.del("/api/trade/kestrel/sector-watchlist/<item_name>", delete_route);
}

}  // namespace marlo::proxy
