/*
 * Maps each named file or folder to a place under data_home() and creates the folders on the way,
 * so callers get a path that exists. Plain folders go through ensure. Folders holding agent data
 * go through ensure_private, which creates each new level owner-only. Per-user and per-mode paths
 * resolve their ids through auth_local first, and account paths resolve theirs through
 * resolve_account_id. read_settings_file turns every read or parse problem into an empty object
 * plus a warning.
 */
#include "core/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/auth_local.hpp"
#include "core/data_home.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

namespace marlo::paths {
namespace fs = std::filesystem;

namespace {

Path ensure(Path p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  // An error counts only when the path is still not a directory afterwards, so a folder that
  // exists by the end is accepted.
  if (ec && !fs::is_directory(p)) throw std::runtime_error("无法创建目录 " + p.string() + ": " + ec.message());
  return p;
}

// `base / sub`, every folder of `sub` created owner-only (0700): the agent's
// folders hold conversations, tool results with holdings, and reasoning.
// Folders that already exist keep their mode here; start-up tightens them.
Path ensure_private(const Path& base, const Path& sub) {
  Path p = ensure(base);
  // Walks sub one component at a time so each level it creates gets 0700. For agents/deepagents
  // under base B, this makes B/agents and then B/agents/deepagents.
  for (const auto& part : sub) {
    p /= part;
    if (::mkdir(p.c_str(), 0700) == 0) {
      ::chmod(p.c_str(), 0700);  // whatever the umask left
    } else if (errno != EEXIST || !fs::is_directory(p)) {
      throw std::runtime_error("无法创建目录 " + p.string() + ": " + std::strerror(errno));
    }
  }
  return p;
}

std::string resolve_account_id(std::string_view account_id) {
  std::string id = utf8::trim(account_id);
  // Empty or all-space ids fall back to the default account "ibkr".
  if (id.empty()) return "ibkr";
  // Non-empty ids must pass auth_local::is_safe_user_id or the call throws.
  if (!auth_local::is_safe_user_id(id)) throw std::runtime_error("非法 account_id: " + id);
  return id;
}

}  // namespace

Path root_shared() { return data_home(); }
Path auth_token_path() { return data_home() / "auth_token"; }
Path settings_path() { return data_home() / "settings.json"; }

Json read_settings_file() {
  Path p = settings_path();
  try {
    auto text = read_file(p);
    if (!text) return Json::object();
    std::string_view body = *text;
    if (utf8::trim(body).empty()) return Json::object();
    Json parsed = parse_json(body);
    if (parsed.is_null()) return Json::object();
    // Thrown into the catch below, so a non-object root also ends as an empty object with a
    // warning.
    if (!parsed.is_object()) throw JsonParseError("settings root is not an object");
    return parsed;
  } catch (const std::exception& e) {
    log::warn("paths", "settings.json 读取失败 ({}): {} -- 返空 dict", p.string(), e.what());
    return Json::object();
  }
}

Path update_staging_root() { return ensure(data_home() / "update_staging"); }
// Goes through account_data_root, so the _accounts/ibkr folder is created as a side effect.
Path ibkr_status_path() { return account_data_root("ibkr") / "ibkr_status.json"; }
Path builtin_strategies_root() { return ensure(data_home() / "strategies"); }
Path deepagents_runtime_root() { return ensure_private(data_home(), Path("agents") / "deepagents"); }
Path guide_cache_root() { return ensure(data_home() / "guide"); }
// Not under data_home: the compile-time source folder when MARLO_SOURCE_DIR is defined, otherwise
// a folder relative to the current working directory.
Path guide_root() {
#ifdef MARLO_SOURCE_DIR
  return Path(MARLO_SOURCE_DIR) / "专栏";
#else
  return fs::current_path() / "专栏";
#endif
}

Path user_root(std::string_view user_id) {
  return ensure(data_home() / "users" / auth_local::resolve_user_id(user_id));
}
Path mode_root(std::string_view user_id, std::string_view mode) {
  std::string uid = auth_local::resolve_user_id(user_id);
  return ensure(data_home() / "users" / uid / auth_local::resolve_mode(mode));
}
Path data_root(std::string_view u, std::string_view m) { return ensure(mode_root(u, m) / "data"); }
Path projects_root(std::string_view u, std::string_view m) { return ensure(mode_root(u, m) / "projects"); }
Path projects_stocks_root(std::string_view u, std::string_view m) { return ensure(projects_root(u, m) / "stocks"); }
Path sessions_root(std::string_view u, std::string_view m) {
  // Only the agents/deepagents/sessions levels are created private; mode_root and its parents come
  // from ensure with default permissions.
  return ensure_private(mode_root(u, m), Path("agents") / "deepagents" / "sessions");
}
Path routes_path(std::string_view u, std::string_view m) { return data_root(u, m) / "routes.json"; }
Path state_path(std::string_view u, std::string_view m) { return data_root(u, m) / "state.json"; }
Path watchlist_path(std::string_view u, std::string_view m) { return data_root(u, m) / "watchlist.json"; }
Path sector_watchlist_path(std::string_view u, std::string_view m) {
  return data_root(u, m) / "sector_watchlist.json";
}
Path local_db_path(std::string_view u, std::string_view m) { return data_root(u, m) / "local.db"; }
Path picks_path(std::string_view u) { return user_root(u) / "picks.json"; }
Path notes_path(std::string_view u) { return user_root(u) / "notes.json"; }
Path exchanges_root(std::string_view u) { return ensure(user_root(u) / "exchanges"); }
Path integrations_root(std::string_view u) { return ensure(user_root(u) / "integrations"); }
Path user_agent_root(std::string_view u) { return ensure_private(user_root(u), Path("agents") / "deepagents"); }
Path reports_root(std::string_view u) { return ensure_private(user_agent_root(u), "reports"); }
// _accounts is keyed by account rather than by user, so these paths take no user id.
Path account_data_root(std::string_view a) { return ensure(data_home() / "_accounts" / resolve_account_id(a)); }
Path account_db_path(std::string_view a) { return account_data_root(a) / "account.db"; }
Path market_data_root() { return ensure(data_home() / "_market"); }

}  // namespace marlo::paths
