/*
 * Keeps the list of Feishu open ids bound to a user inside feishu.json. Adding and removing both
 * go through update_bindings, which takes the user's lock, refuses a damaged file, loads the
 * normalized config and lets a callback edit the bound_open_ids array. The file is written back
 * only when the callback reports a change. is_bound reads without the lock. Open ids are trimmed
 * before every comparison, so " ou_1 " and "ou_1" match.
 */
#include "integrations/allowlist.hpp"

#include <stdexcept>
#include <string>

#include "core/json.hpp"
#include "core/utf8.hpp"
#include "integrations/config_file.hpp"
#include "integrations/integration_config.hpp"

namespace marlo::integrations {
namespace {

// A missing or non-array bound_open_ids becomes an empty array in the in-memory copy, so callers
// can iterate without type checks; the repair is saved only if the caller writes.
Json& bound_list(Json& cfg) {
  if (!cfg.contains("bound_open_ids") || !cfg["bound_open_ids"].is_array()) cfg["bound_open_ids"] = Json::array();
  return cfg["bound_open_ids"];
}

template <class F>
bool update_bindings(std::string_view user_id, F&& change) {
  const auto path = feishu_config_path(user_id);
  config_file::UserLock lock(user_id);
  // Runs before load_feishu_config because that loader reads a damaged file as defaults, and
  // writing those defaults back would drop the stored credentials and bindings.
  config_file::read_for_update(path);  // refuses over a damaged file
  Json cfg = load_feishu_config(user_id);
  // A false return skips both the timestamp and the write, so a removal that matched nothing
  // leaves the file untouched.
  if (!change(bound_list(cfg))) return false;
  cfg["updated_at"] = config_file::now_seconds();
  config_file::write(path, cfg);
  return true;
}

}  // namespace

void add_bound_open_id(std::string_view user_id, std::string_view open_id, std::string_view display_name) {
  const std::string id = utf8::trim(open_id);
  if (id.empty()) throw std::invalid_argument("open_id 不能为空");
  const std::string name = utf8::trim(display_name);
  update_bindings(user_id, [&](Json& list) {
    // For a duplicate open id, the existing entry is refreshed in place instead of a second one
    // being appended; an empty name keeps the stored one.
    for (Json& e : list) {
      if (e.is_object() && json_string(e, "open_id") == id) {
        e["bound_at"] = config_file::now_seconds();
        if (!name.empty()) e["display_name"] = name;
        return true;
      }
    }
    list.push_back(Json{{"open_id", id}, {"display_name", name}, {"bound_at", config_file::now_seconds()}});
    return true;
  });
}

bool remove_bound_open_id(std::string_view user_id, std::string_view open_id) {
  const std::string id = utf8::trim(open_id);
  if (id.empty()) return false;
  return update_bindings(user_id, [&](Json& list) {
    Json kept = Json::array();
    // Non-object entries are kept as they are; every object whose open_id equals the trimmed id is
    // dropped, not only the first.
    for (Json& e : list)
      if (!(e.is_object() && json_string(e, "open_id") == id)) kept.push_back(std::move(e));
    bool removed = kept.size() != list.size();
    list = std::move(kept);
    return removed;
  });
}

// Reads without the user lock; a damaged file reads as defaults and so reports the id as unbound.
bool is_bound(std::string_view user_id, std::string_view open_id) {
  const std::string id = utf8::trim(open_id);
  if (id.empty()) return false;
  Json cfg = load_feishu_config(user_id);
  for (const Json& e : bound_list(cfg))
    if (e.is_object() && json_string(e, "open_id") == id) return true;
  return false;
}

}  // namespace marlo::integrations
