// The strategy store the desktop syncs its built-in strategies from:
// GET /api/cloud/strategies (the list) and /api/cloud/strategies/<key> (one
// strategy with its code), served from a folder of strategies read when the
// dev cloud starts (by default the ones shipped in the source tree).
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>

#include "core/files.hpp"
#include "devcloud_routes.hpp"

namespace marlo::devcloud::detail {

namespace {

// The store's record of one strategy folder; null when it holds no script.
Json read_strategy(const std::filesystem::path& dir) {
  // A folder counts as a strategy only when strategy.py exists and is non-empty; the null returned
  // otherwise makes the caller drop the folder.
  auto code = read_file(dir / "strategy.py");
  if (!code || code->empty()) return nullptr;
  Json meta = Json::object();
  if (auto text = read_file(dir / "meta.json")) {
    auto parsed = try_parse_json(*text);
    // A meta.json that fails to parse or is not an object is logged and treated like a missing
    // one, so every field below takes its fallback.
    if (parsed && parsed->is_object()) meta = *parsed;
    else std::cerr << "[devcloud] " << (dir / "meta.json").string() << " is not a JSON object; ignored" << std::endl;
  }
  const std::string key = dir.filename().string();
  Json tags = meta.value("tags", Json::array());
  // The category is the first tag only when tags is a non-empty array whose first item is a
  // string: ["trend", "momentum"] gives "trend", while [3] or no tags gives "".
  std::string category = tags.is_array() && !tags.empty() && tags[0].is_string() ? tags[0].get<std::string>() : "";
  // The name falls back to the folder name and the timeframe to "1d"; params are kept only when
  // default_params is an object, and a missing strategy.md becomes an empty string.
  return Json{{"strategy_key", key},
              {"strategy_name", json_string(meta, "name", key)},
              {"version", json_string(meta, "version")},
              {"timeframe", json_string(meta, "timeframe", "1d")},
              {"category", category},
              {"logic_summary", json_string(meta, "description")},
              {"params", meta.contains("default_params") && meta["default_params"].is_object() ? meta["default_params"]
                                                                                               : Json::object()},
              {"markdown_text", read_file(dir / "strategy.md").value_or("")},
              {"code_text", *code}};
}

}  // namespace

std::size_t add_strategy_routes(httplib::Server& svr, const Options& options) {
  namespace fs = std::filesystem;
  const fs::path folder = folder_or_default(options.strategies_dir, "strategies/builtin");
  // Being a std::map, the store keeps records sorted by key, so the list route returns them in key
  // order whatever order the directory yields.
  auto store = std::make_shared<std::map<std::string, Json>>();  // key -> record, sorted by key
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_directory() || name.empty() || name[0] == '.') continue;
    Json record = read_strategy(entry.path());
    // The store's key is the folder name, the same value read_strategy puts in strategy_key, so
    // lookups by that field succeed.
    if (!record.is_null()) (*store)[name] = std::move(record);
  }
  if (store->empty()) std::cerr << "[devcloud] no strategies under " << folder.string() << std::endl;

  svr.Get("/api/cloud/strategies", [store](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Connection", "close");
    if (current_user_of(req).empty()) return refuse(res, 401, "未登录或 Token 已过期");
    Json list = Json::array();
    for (const auto& [key, record] : *store) {
      // Each item is a copy, so erasing the code and markdown leaves the stored record whole while
      // the list carries only metadata.
      Json item = record;
      item.erase("code_text");
      item.erase("markdown_text");
      list.push_back(std::move(item));
    }
    ok(res, Json{{"strategies", list}}, 200);
  });
  // The pattern captures a single path segment, so a key containing a slash never reaches this
  // handler.
  svr.Get(R"(/api/cloud/strategies/([^/]+))", [store](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Connection", "close");
    if (current_user_of(req).empty()) return refuse(res, 401, "未登录或 Token 已过期");
    auto it = store->find(req.matches[1].str());
    // An unknown key answers 404 with the requested key appended to the message.
    if (it == store->end()) return refuse(res, 404, "策略不存在: " + req.matches[1].str());
    ok(res, it->second, 200);
  });
  return store->size();
}

}  // namespace marlo::devcloud::detail
