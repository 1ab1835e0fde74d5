#pragma once
// Every file and folder under the data root. Folder functions create the
// folder (with parents) when missing. `user_id` / `mode` may be empty: they
// are then resolved from the current request (or the daemon login), and a
// missing user raises auth_local::UnresolvedUserError.
#include <filesystem>
#include <string_view>

#include "core/identity.hpp"
#include "core/json.hpp"

namespace marlo::paths {

using Path = std::filesystem::path;

Path root_shared();
Path auth_token_path();
Path settings_path();
// settings.json as an object: missing, empty, null or unreadable gives {}.
Json read_settings_file();
Path update_staging_root();
Path ibkr_status_path();
Path builtin_strategies_root();
Path deepagents_runtime_root();
Path guide_cache_root();
Path guide_root();

Path user_root(std::string_view user_id = {});
Path mode_root(std::string_view user_id = {}, std::string_view mode = {});
Path data_root(std::string_view user_id = {}, std::string_view mode = {});
Path projects_root(std::string_view user_id = {}, std::string_view mode = {});
Path projects_stocks_root(std::string_view user_id = {}, std::string_view mode = {});
Path sessions_root(std::string_view user_id = {}, std::string_view mode = {});
Path routes_path(std::string_view user_id = {}, std::string_view mode = {});
Path state_path(std::string_view user_id = {}, std::string_view mode = {});
Path watchlist_path(std::string_view user_id = {}, std::string_view mode = {});
Path sector_watchlist_path(std::string_view user_id = {}, std::string_view mode = {});
Path local_db_path(std::string_view user_id = {}, std::string_view mode = {});
Path picks_path(std::string_view user_id = {});
Path notes_path(std::string_view user_id = {});
Path exchanges_root(std::string_view user_id = {});
Path integrations_root(std::string_view user_id = {});
Path user_agent_root(std::string_view user_id = {});
Path reports_root(std::string_view user_id = {});
Path account_data_root(std::string_view account_id = {});
Path account_db_path(std::string_view account_id = {});
Path market_data_root();

// The same with an explicit identity (workers).
inline Path user_root(const Identity& id) { return user_root(id.user_id); }
inline Path mode_root(const Identity& id) { return mode_root(id.user_id, id.mode); }
inline Path data_root(const Identity& id) { return data_root(id.user_id, id.mode); }
inline Path projects_root(const Identity& id) { return projects_root(id.user_id, id.mode); }
inline Path sessions_root(const Identity& id) { return sessions_root(id.user_id, id.mode); }
inline Path local_db_path(const Identity& id) { return local_db_path(id.user_id, id.mode); }

}  // namespace marlo::paths
