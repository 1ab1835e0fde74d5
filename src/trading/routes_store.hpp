#pragma once
// routes.json: which instrument is watched by which strategy, one file per
// user and kind ("live" / "sim"). Every read goes to the file; every change
// is one load-modify-save under the file's path lock, written atomically.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/identity.hpp"
#include "core/json.hpp"

namespace marlo::trading::routes_store {

inline constexpr int SCHEMA_VERSION = 2;

// The user's routes.json exists but cannot be used (not JSON, unreadable,
// wrong shape). Changing operations refuse with this error instead of saving
// an empty map over the user's routes; the file is left as it is.
struct RoutesFileDamaged : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Options of attach_route; the defaults are the stored defaults. The numeric
// fields are JSON so that text or junk from callers is normalised here.
struct AttachOptions {
  std::string strategy_kind = "builtin";
  Json custom_params = Json::object();
  Json max_position_pct = 0.3;
  Json stop_loss_pct = 0.1;
  Json priority = 2;
  std::string tick_period = "1d";
  std::string mode = "auto";  // sim only
  Json daily_loss_circuit_pct = 0.05;  // live only
  std::string order_price = "peer";    // live only
  Json limit_offset_pct = 0.005;       // live only
  bool lock_version = true;            // live only
};

// The live version lock: the strategy's version label and a digest of the
// code it names at attach time (stored as `strategy_version` and
// `strategy_digest`), so that new code published under an unchanged label
// never reaches a locked route. An empty digest locks the label only.
struct VersionLock {
  std::string version;
  std::string digest;
};

// Reads a strategy's current version lock: nullopt when it has no version
// label; throws when it cannot be read. The strategy store installs it.
using VersionReader =
    std::function<std::optional<VersionLock>(const Identity& who, const std::string& strategy_key)>;
void set_version_reader(VersionReader reader);

// `kind` must be exactly "live" or "sim" (std::invalid_argument otherwise).
// Only `who.user_id` is used: the kind picks the file.
Json list_routes(const Identity& who, std::string_view kind);  // object: code -> record
std::optional<Json> get_route(const Identity& who, std::string_view stock_code, std::string_view kind);
Json list_routes_by_strategy(const Identity& who, std::string_view strategy_key, std::string_view kind);

// The record written; nullopt when the code or key is empty after trimming or
// the save failed. Throws RoutesFileDamaged when the file cannot be read.
std::optional<Json> attach_route(const Identity& who, std::string_view stock_code,
                                 std::string_view stock_name, std::string_view strategy_key,
                                 std::string_view kind, const AttachOptions& options = {});
bool detach_route(const Identity& who, std::string_view stock_code, std::string_view kind);
// Replaces custom_params whole. Fired stages whose definition changed or
// disappeared are armed again.
std::optional<Json> update_custom_params(const Identity& who, std::string_view stock_code,
                                         const Json& custom_params, std::string_view kind);
bool update_triggered_stages(const Identity& who, std::string_view stock_code, const Json& stages,
                             std::string_view kind);
// Merges the patch into `state`; a null value removes its key.
bool update_route_state(const Identity& who, std::string_view stock_code, const Json& state_patch,
                        std::string_view kind);

// For the few callers that edit the whole document themselves (version
// upgrade): loads it under the lock of the user's routes file, runs `change`
// and saves when `change` returns true. The lock is re-entrant, so `change`
// may read through the operations above (a change made through them would be
// overwritten by the save). Returns false when the save failed, true
// otherwise. Throws RoutesFileDamaged when the file cannot be
// used (before `change` runs).
//
// Lock order: routes.json before state.json. A sequence that spans both runs
// its state_store calls inside `change`; state_store never calls back here.
using DocumentChange = std::function<bool(Json& doc)>;
bool update_routes(const Identity& who, std::string_view kind, const DocumentChange& change);

}  // namespace marlo::trading::routes_store
