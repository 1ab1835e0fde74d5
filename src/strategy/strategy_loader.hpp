#pragma once
// The strategy store (strategies/ at the data root, shared by all users and
// modes): finding a strategy by key and locked version, loading it into a
// worker (scan, restricted built-ins and the time-out live in the worker,
// see strategy_host.hpp), metadata readers, saving user strategies with
// history, the cloud sync of the user's built-in strategies, and the
// strategies shipped with the program.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "strategy/strategy_host.hpp"
#include "trading/routes_store.hpp"

namespace marlo::strategy {

inline constexpr std::chrono::milliseconds EVALUATE_TIMEOUT{8000};

// meta.json that cannot be read or is not an object.
struct StrategyMetaError : StrategyError {
  explicit StrategyMetaError(const std::string& what) : StrategyError("ValueError", what) {}
};

// A loaded strategy: what the worker runs for it.
struct LoadedStrategy {
  std::string key;
  std::optional<std::string> version;  // the lock it was loaded for
  std::filesystem::path script;        // canonical path of the script
  bool trusted = false;                // a _builtin/<key>/strategy.py
  Json meta;
  std::filesystem::file_time_type mtime;
};
using StrategyHandle = std::shared_ptr<const LoadedStrategy>;

// _builtin/<key> with `builtin`; otherwise <key> when it exists, else
// _builtin/<key>. Throws std::invalid_argument for a key that is no strategy
// key (a letter or digit, then letters, digits, '_' or '-').
std::filesystem::path strategy_dir(std::string_view key, bool builtin = false);

// Version label as a file stem: characters other than letters, digits, '_',
// '-' and '.' become '_'; empty gives "vUnknown".
std::string sanitize_version(std::string_view version);

// (handle, metadata). A `version` locks the code published under that label;
// a `digest` (with a version) locks the very code the route was attached to,
// also when newer code came under the same label. A lock never falls back to
// other code. Throws StrategyNotFoundError, StrategyValidationError,
// StrategyMetaError, StrategyScriptError, StrategyTimeoutError or
// StrategyWorkerError.
std::pair<StrategyHandle, Json> load_strategy(std::string_view key, std::optional<std::string> version = {},
                                             std::optional<std::string> digest = {});

// Runs evaluate(stock_code, params, ctx) of a loaded strategy; ctx's methods
// call `context`. Throws StrategyTimeoutError ("策略 evaluate 超时 (8.0s), ...")
// after killing the worker, StrategyScriptError for an error of the script.
Json call_evaluate(const StrategyHandle& fn, std::string_view stock_code, const Json& params,
                   const CallHandler& context, std::chrono::milliseconds timeout = EVALUATE_TIMEOUT);

// [{key, is_builtin, ...metadata}], built-in ones first.
Json list_strategies();
std::string strategy_timeframe(std::string_view key);  // "1m" or "1d"
Json list_intraday_strategies();                       // array of keys
Json get_default_params(std::string_view key);         // object
std::optional<std::string> current_version(std::string_view key);
// The same, but a metadata failure throws (for the version lock of a route).
std::optional<std::string> current_version_strict(std::string_view key);
// The lock a live route takes at attach: the current label and the digest of
// the current script; nullopt without a label. A metadata failure throws.
std::optional<trading::routes_store::VersionLock> current_version_lock(std::string_view key);
// [{version, is_current, file, mtime}], newest first.
Json list_strategy_versions(std::string_view key);

// Throws StrategyValidationError with the scan's message.
void validate_source(std::string_view source, std::string_view strategy_key = "user");

// Path of the written file. Throws std::invalid_argument (the message is for
// the user) or StrategyValidationError.
std::filesystem::path save_user_strategy(std::string_view key, std::string_view filename, std::string_view content);

// Pulls the logged-in user's strategies from the cloud into _builtin/; a
// script that changes is first archived to history/. Number written.
// Throws std::runtime_error with the cause.
int sync_user_strategies(bool force = false);
inline int sync_builtin_strategies(bool force = false) { return sync_user_strategies(force); }
// The same on a background thread; failures are logged.
void sync_user_strategies_async();

// Copies the strategies shipped with the program into _builtin/<key>/ for
// every key that has no strategy.py there yet. Number installed.
int install_shipped_strategies();

// Drops every loaded entry.
void clear_strategy_cache();

// Start-up: installs the store's hooks into the route store (version lock)
// and the route validator (known keys), the shipped strategies, and logs
// whether the OS sandbox is on.
void init_strategy_store();

}  // namespace marlo::strategy
