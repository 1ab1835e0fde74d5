/*
 * Keeps strategies in a store folder, where _builtin/ holds shipped and cloud-synced scripts and a
 * user folder of the same key takes precedence over the builtin one. load_strategy resolves a key,
 * optionally locked to a version label and a code digest, to one script file, checks that it lies
 * inside the store, has a pooled worker load it, and caches the handle. call_evaluate then sends
 * that script's path to a worker for each evaluation. Writers (save_user_strategy,
 * sync_user_strategies) archive the script they replace into history/ and then drop cached
 * handles. init_strategy_store connects the version reader and the strategy lister to the trading
 * modules.
 */
#include "strategy/strategy_loader.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "core/hash.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/pyfmt.hpp"
#include "core/safe_path.hpp"
#include "core/timeutil.hpp"
#include "core/utf8.hpp"
#include "net/cloud_client.hpp"
#include "net/http_client.hpp"
#include "trading/route_validator.hpp"
#include "trading/routes_store.hpp"

namespace marlo::strategy {
namespace fs = std::filesystem;

namespace {

constexpr const char* LOG = "strategy_loader";
// Store subfolder for shipped and cloud-synced strategies; save_user_strategy refuses any key
// starting with it, and list_strategies skips it when scanning the root.
constexpr const char* BUILTIN = "_builtin";

// ---- store and shipped strategies ----------------------------------------

int install_shipped_into(const fs::path& store) {
  // Copies each folder of program_dir/builtin whose name is a valid key and which has a
  // strategy.py into store/_builtin/<key>, and returns how many were copied; no shipped folder
  // gives 0.
  const fs::path shipped = host_config().program_dir / "builtin";
  std::error_code ec;
  if (!fs::is_directory(shipped, ec)) return 0;
  int count = 0;
  for (const auto& entry : fs::directory_iterator(shipped, ec)) {
    const std::string key = entry.path().filename().string();
    if (!entry.is_directory() || !trading::route_validator::is_valid_strategy_key(key)) continue;
    if (!fs::exists(entry.path() / "strategy.py")) continue;
    const fs::path target = store / BUILTIN / key;
    // The same folder lock that sync_user_strategies takes, so an install and a sync cannot
    // interleave their writes to one key.
    PathLock lock(target);
    if (fs::exists(target / "strategy.py")) continue;  // synced or installed before: never replaced
    try {
      fs::create_directories(target);
      // strategy.py last: a half-copied folder is not yet a strategy.
      for (const char* name : {"meta.json", "strategy.md", "strategy.py"}) {
        // A file missing from the shipped folder is not copied. An exception skips the rest of
        // this key and leaves no strategy.py, so a later install tries the key again.
        auto bytes = read_file(entry.path() / name);
        if (bytes) write_file_atomic(target / name, *bytes);
      }
      ++count;
    } catch (const std::exception& e) {
      log::warn(LOG, "安装内置策略失败 {}: {}", key, e.what());
    }
  }
  if (count > 0) log::info(LOG, "安装随程序发布的内置策略 {} 份", count);
  return count;
}

// The store root with _builtin/ present; the first access of a store in this
// process installs the shipped strategies that it lacks.
fs::path store_root() {
  fs::path store = paths::builtin_strategies_root();
  std::error_code ec;
  // Errors are ignored here; later reads and writes of the store report them.
  fs::create_directories(store / BUILTIN, ec);
  static std::mutex mutex;
  static std::set<std::string> seeded;
  bool first;
  {
    std::lock_guard lock(mutex);
    // insert().second is true only for the first caller with this root string, so shipped
    // strategies are installed once per root per process.
    first = seeded.insert(store.string()).second;
  }
  if (first) install_shipped_into(store);
  return store;
}

// Throws invalid_argument; load_strategy turns it into StrategyNotFoundError and
// list_strategy_versions into an empty list.
void check_key(std::string_view key) {
  if (!trading::route_validator::is_valid_strategy_key(key))
    throw std::invalid_argument("key 非法 (只允字母/数字/_-, 不能 .. 或 /): " + std::string(key));
}

// ---- metadata -------------------------------------------------------------

Json read_meta(const fs::path& dir) {
  // A meta.json for which read_json_file returns no value counts as an empty object. A read or
  // parse failure, or a top level that is not an object, throws StrategyMetaError instead of
  // letting callers run with empty params.
  const fs::path p = dir / "meta.json";
  std::optional<Json> doc;
  try {
    doc = read_json_file(p);
  } catch (const std::exception&) {
    throw StrategyMetaError("meta.json 读失败, 不能当空参数继续: " + p.string());
  }
  if (!doc) return Json::object();
  if (!doc->is_object()) throw StrategyMetaError("meta.json 必须是对象, 不能当空参数继续: " + p.string());
  return *doc;
}

// A missing, null or blank label gives no version; a non-string value is turned into text with
// py::str before trimming.
std::optional<std::string> version_of(const Json& meta) {
  auto it = meta.find("version");
  if (it == meta.end() || it->is_null()) return std::nullopt;
  std::string v = utf8::trim(it->is_string() ? it->get<std::string>() : py::str(*it));
  if (v.empty()) return std::nullopt;
  return v;
}

// Seconds since the epoch as a double, the sort key of list_strategy_versions.
double mtime_seconds(const fs::path& p) {
  auto t = fs::last_write_time(p);
  auto sys = fs::file_time_type::clock::to_sys(t);
  return std::chrono::duration<double>(sys.time_since_epoch()).count();
}

constexpr std::size_t DIGEST_CHARS = 12;

// The first 12 hex characters of the SHA-256; used in history file names and in version locks.
std::string digest_of(std::string_view code) { return sha256_hex(code).substr(0, DIGEST_CHARS); }

// The digest of a script's code; empty when it cannot be read.
std::string code_digest(const fs::path& script) {
  auto bytes = read_file(script);
  return bytes ? digest_of(*bytes) : std::string();
}

// Copies the current strategy.py into history/ before it is replaced, keeping
// its timestamps, so routes locked to it keep running it. The copy is named
// after its version label; when the label stays while the code changes
// (`label_kept`), or another code was archived under the label before, the
// name also carries the code's digest: an archived code is never overwritten.
void archive_current(const fs::path& dir, bool label_kept) {
  const fs::path current = dir / "strategy.py";
  auto bytes = read_file(current);
  if (!bytes) return;
  std::optional<std::string> version;
  try {
    // A broken meta.json counts as no label, so the copy falls back to a time-based name instead
    // of failing the write.
    version = version_of(read_meta(dir));
  } catch (const std::exception&) {
  }
  std::string stem;
  if (!version) {
    // Example: no label at epoch second 1000 gives history/v1000.py.
    stem = "v" + std::to_string(static_cast<long long>(timeutil::epoch_seconds(timeutil::now())));
  } else {
    stem = sanitize_version(*version);
    auto archived = read_file(dir / "history" / (stem + ".py"));
    // Example: label "1.2", with history/1.2.py holding other code, gives history/1.2-<12-char
    // digest>.py; if history/1.2.py holds the same code, it is rewritten with identical bytes.
    if (label_kept || (archived && *archived != *bytes)) stem += "-" + digest_of(*bytes);
  }
  fs::create_directories(dir / "history");
  const fs::path target = dir / "history" / (stem + ".py");
  write_file_atomic(target, *bytes);
  // Keeps the original write time, so list_strategy_versions orders the copy by when its code was
  // written, not by when it was archived.
  fs::last_write_time(target, fs::last_write_time(current));
}

// ---- load cache -----------------------------------------------------------

std::mutex cache_mutex;
// Key is (strategy key, tag): "" for the current script, "=<label>" for a locked label,
// "=<label>#<digest>" for locked code, so each lock mode caches its own handle.
std::map<std::pair<std::string, std::string>, StrategyHandle> cache;

std::string cache_version(const std::optional<std::string>& v) { return v ? "=" + *v : std::string(); }

// Drops every tag of one key, because any locked or current resolution may now point to a
// different file.
void drop_key(const std::string& key) {
  std::lock_guard lock(cache_mutex);
  for (auto it = cache.begin(); it != cache.end();) {
    it = it->first.first == key ? cache.erase(it) : std::next(it);
  }
}

// Shows the time-out in seconds as formatted by py::float_repr.
std::string timeout_message(std::chrono::milliseconds timeout) {
  return "策略 evaluate 超时 (" + py::float_repr(timeout.count() / 1000.0) + "s), 疑似死循环或算法过重";
}

// ---- cloud ------------------------------------------------------------------

std::string reason_phrase(int status) {
  // Used only to make error text readable; an unlisted status gives an empty phrase.
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// Connect, read and total time-outs are all 10 seconds. Network, status and parse failures each
// become runtime_error with the URL in the message, and any status other than 200 counts as a
// failure.
Json cloud_get(const std::string& url, const std::string& token) {
  net::HttpRequest req;
  req.url = url;
  req.headers.set("Authorization", "Bearer " + token);
  req.headers.set("Accept", "application/json");
  req.connect_timeout = std::chrono::seconds(10);
  req.read_timeout = std::chrono::seconds(10);
  req.total_timeout = std::chrono::seconds(10);
  net::HttpResponse resp;
  try {
    resp = net::perform(req);
  } catch (const std::exception& e) {
    throw std::runtime_error("网络错误 " + url + ": " + e.what());
  }
  if (resp.status != 200)
    throw std::runtime_error("HTTP " + std::to_string(resp.status) + " " + url + ": " + reason_phrase(resp.status));
  try {
    return parse_json(resp.body);
  } catch (const std::exception& e) {
    throw std::runtime_error("JSON 解析失败 " + url + ": " + e.what());
  }
}

}  // namespace

// ---- lookup -------------------------------------------------------------------

std::string sanitize_version(std::string_view version) {
  // Example: "1.2 beta" becomes "1.2_beta"; a two-character CJK label of six UTF-8 bytes becomes
  // six underscores.
  std::string out;
  for (unsigned char c : version) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.';
    out.push_back(ok ? static_cast<char>(c) : '_');
  }
  // Multi-byte characters become one '_' per byte; a label made only of dots
  // would name the folder itself.
  if (out.empty()) return "vUnknown";
  return out;
}

// A user folder wins only when it exists as a directory; otherwise the builtin path is returned
// even if it does not exist, and existence is left to the caller.
fs::path strategy_dir(std::string_view key, bool builtin) {
  check_key(key);
  const fs::path store = store_root();
  const fs::path builtin_dir = store / BUILTIN / std::string(key);
  if (builtin) return builtin_dir;
  const fs::path user_dir = store / std::string(key);
  std::error_code ec;
  if (fs::is_directory(user_dir, ec)) return user_dir;
  return builtin_dir;
}

std::pair<StrategyHandle, Json> load_strategy(std::string_view key_in, std::optional<std::string> version,
                                             std::optional<std::string> digest) {
  // Inputs are trimmed. An empty version means unlocked, and a digest without a version is
  // ignored, so three modes remain: current, label-locked, and code-locked.
  const std::string key = utf8::trim(key_in);
  if (version) {
    *version = utf8::trim(*version);
    if (version->empty()) version.reset();
  }
  if (digest) {
    *digest = utf8::trim(*digest);
    if (digest->empty() || !version) digest.reset();
  }
  fs::path dir;
  try {
    dir = strategy_dir(key);
  } catch (const std::invalid_argument&) {
    throw StrategyNotFoundError("策略不存在: " + key + " (找过 -)");
  }
  fs::path script = dir / "strategy.py";
  // Example: version "1.2", digest d tries strategy.py (only if meta still says 1.2), then
  // history/1.2-d.py, then history/1.2.py, and takes the first whose actual digest is d.
  if (version && digest) {
    // The code the route was attached to: the current script while it is
    // still that code, else its archived copy.
    std::optional<std::string> current;
    try {
      // A broken meta.json leaves the current label unknown, so the current script is not a
      // candidate and only history copies can match.
      current = version_of(read_meta(dir));
    } catch (const StrategyMetaError&) {
    }
    const std::string stem = sanitize_version(*version);
    std::vector<fs::path> candidates;
    if (current && *current == *version) candidates.push_back(dir / "strategy.py");
    candidates.push_back(dir / "history" / (stem + "-" + *digest + ".py"));
    candidates.push_back(dir / "history" / (stem + ".py"));
    script.clear();
    for (const auto& c : candidates) {
      std::error_code ec;
      if (fs::is_regular_file(c, ec) && code_digest(c) == *digest) {
        script = c;
        break;
      }
    }
    if (script.empty()) {
      throw StrategyNotFoundError("策略 " + key + " 锁定版本 " + *version + " (代码 " + *digest + ") 不存在 (history/" +
                                  stem + "-" + *digest + ".py 没有, 当前=" + current.value_or("未知") + ")");
    }
  } else if (version) {
    // Label-only lock: the current script when its label matches, otherwise history/<sanitized
    // label>.py, with no digest check.
    std::optional<std::string> current;
    try {
      current = version_of(read_meta(dir));
    } catch (const StrategyMetaError&) {
    }
    if (!current || *current != *version) {
      const std::string stem = sanitize_version(*version);
      script = dir / "history" / (stem + ".py");
      if (!fs::is_regular_file(script)) {
        throw StrategyNotFoundError("策略 " + key + " 锁定版本 " + *version + " 不存在 (history/" + stem +
                                    ".py 没有, 当前=" + current.value_or("未知") + ")");
      }
    }
  }
  std::error_code ec;
  // Also reached unlocked when neither a user nor a builtin folder holds a script.
  if (!fs::is_regular_file(script, ec)) throw StrategyNotFoundError("策略不存在: " + key + " (找过 " + script.string() + ")");

  // Trust and containment are decided on the resolved path: a symbolic link
  // cannot make a user script trusted or reach outside the store.
  const fs::path store = fs::canonical(paths::builtin_strategies_root());
  const fs::path real = fs::canonical(script);
  if (!is_within(store, real)) throw StrategyError("ValueError", "策略文件不在策略目录内: " + script.string());
  // The trusted flag is set only for a file exactly at _builtin/<key>/strategy.py; a history
  // copy's grandparent is the key folder, so archived builtin code runs with trusted false.
  const bool trusted = real.parent_path().parent_path() == store / BUILTIN;
  const auto mtime = fs::last_write_time(real);

  const auto cache_key = std::make_pair(key, cache_version(version) + (digest ? "#" + *digest : std::string()));
  {
    std::lock_guard lock(cache_mutex);
    auto it = cache.find(cache_key);
    // A hit needs the same resolved file and an mtime no newer than the cached one, so rewriting
    // the script or resolving to another file forces a reload.
    if (it != cache.end() && it->second->script == real && it->second->mtime >= mtime)
      return {it->second, it->second->meta};
  }

  // The reply is discarded: the load only makes the worker check the script, and a refusal or
  // exception arrives as a thrown StrategyError. The cache lock is not held here, so concurrent
  // loads of one key may both run, and the later insert wins.
  run_in_worker(Json{{"op", "load"}, {"path", real.string()}, {"trusted", trusted}, {"key", key}}, nullptr,
                EVALUATE_TIMEOUT, timeout_message(EVALUATE_TIMEOUT));
  auto loaded = std::make_shared<LoadedStrategy>();
  loaded->key = key;
  loaded->version = version;
  loaded->script = real;
  loaded->trusted = trusted;
  // This is the folder's current meta.json, even when the handle is locked to an archived script;
  // a StrategyMetaError here leaves nothing cached.
  loaded->meta = read_meta(dir);
  loaded->mtime = mtime;
  StrategyHandle handle = loaded;
  {
    std::lock_guard lock(cache_mutex);
    cache[cache_key] = handle;
  }
  return {handle, handle->meta};
}

Json call_evaluate(const StrategyHandle& fn, std::string_view stock_code, const Json& params,
                   const CallHandler& context, std::chrono::milliseconds timeout) {
  if (!fn) throw std::invalid_argument("call_evaluate: no strategy");
  Json msg{{"op", "evaluate"},
           {"path", fn->script.string()},
           {"trusted", fn->trusted},
           {"key", fn->key},
           {"stock_code", std::string(stock_code)},
           {"params", params}};
  Json reply = run_in_worker(msg, context, timeout, timeout_message(timeout));
  // A reply without "value" gives a null Json.
  return reply.contains("value") ? reply["value"] : Json();
}

void clear_strategy_cache() {
  std::lock_guard lock(cache_mutex);
  cache.clear();
}

// ---- listing and metadata readers ----------------------------------------------

Json list_strategies() {
  // Lists builtin folders first and then user folders, each sorted by path, so a key present in
  // both appears twice. Hidden folders, folders without strategy.py, and folders with a broken
  // meta.json are skipped.
  const fs::path store = store_root();
  Json out = Json::array();
  auto scan = [&](const fs::path& folder, bool builtin) {
    std::vector<fs::path> dirs;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      const std::string name = e.path().filename().string();
      if (!e.is_directory() || name.empty() || name[0] == '.') continue;
      if (!builtin && name == BUILTIN) continue;
      dirs.push_back(e.path());
    }
    std::sort(dirs.begin(), dirs.end());
    for (const auto& d : dirs) {
      if (!fs::exists(d / "strategy.py")) continue;
      Json meta;
      try {
        meta = read_meta(d);
      } catch (const std::exception& e) {
        log::warn(LOG, "列举跳过损坏 meta {}: {}", d.string(), e.what());
        continue;
      }
      Json item{{"key", d.filename().string()}, {"is_builtin", builtin}};
      // Meta fields are copied after key and is_builtin, so a meta field with either name replaces
      // it.
      for (const auto& [k, v] : meta.items()) item[k] = v;
      out.push_back(std::move(item));
    }
  };
  scan(store / BUILTIN, true);
  scan(store, false);
  return out;
}

// Anything but "1m" after trimming and lowercasing gives "1d", as does any failure: "1M " gives
// "1m", "5m" gives "1d".
std::string strategy_timeframe(std::string_view key) {
  try {
    Json meta = read_meta(strategy_dir(utf8::trim(key)));
    std::string tf = utf8::trim(json_py_text(meta, "timeframe"));
    std::transform(tf.begin(), tf.end(), tf.begin(), [](unsigned char c) { return std::tolower(c); });
    return tf == "1m" ? "1m" : "1d";
  } catch (const std::exception& e) {
    log::warn(LOG, "strategy_timeframe({}) 读 meta 失败: {} (按 1d 处理, 分钟策略本轮不进盘中 loop)",
              std::string(key), e.what());
    return "1d";
  }
}

Json list_intraday_strategies() {
  Json keys = Json::array();
  std::set<std::string> seen;
  for (const auto& item : list_strategies()) {
    const std::string key = item.value("key", "");
    // Removes the duplicate of a key listed under both _builtin and the root; strategy_timeframe
    // resolves through strategy_dir, so the user folder's meta decides.
    if (!seen.insert(key).second) continue;
    if (strategy_timeframe(key) == "1m") keys.push_back(key);
  }
  return keys;
}

Json get_default_params(std::string_view key) {
  try {
    Json meta = read_meta(strategy_dir(utf8::trim(key)));
    auto it = meta.find("default_params");
    // A missing or non-object default_params gives {}.
    if (it != meta.end() && it->is_object()) return *it;
    return Json::object();
  } catch (const std::exception& e) {
    log::warn(LOG, "get_default_params({}) 读 meta 失败: {} (返空)", std::string(key), e.what());
    return Json::object();
  }
}

std::optional<std::string> current_version_strict(std::string_view key) {
  // Throws invalid_argument for a bad key and StrategyMetaError for a broken meta.json;
  // current_version is the variant that does not throw.
  return version_of(read_meta(strategy_dir(utf8::trim(key))));
}

std::optional<trading::routes_store::VersionLock> current_version_lock(std::string_view key) {
  const fs::path dir = strategy_dir(utf8::trim(key));
  // Uses the folder lock that the writers hold while archiving and writing, so the label and the
  // digest come from one state of the folder.
  PathLock lock(dir);  // the label and the code of one publication
  auto version = version_of(read_meta(dir));
  if (!version) return std::nullopt;
  return trading::routes_store::VersionLock{*version, code_digest(dir / "strategy.py")};
}

std::optional<std::string> current_version(std::string_view key) {
  try {
    return current_version_strict(key);
  } catch (const std::exception& e) {
    log::warn(LOG, "_current_version 读 meta 失败 {}: {}", std::string(key), e.what());
    return std::nullopt;
  }
}

Json list_strategy_versions(std::string_view key) {
  Json out = Json::array();
  fs::path dir;
  try {
    dir = strategy_dir(utf8::trim(key));
  } catch (const std::invalid_argument&) {
    return out;
  }
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  // The current entry is labeled from meta, or "current" when there is no label; history entries
  // use their file stem, so "1.2-<digest>" is shown as it is.
  if (fs::exists(dir / "strategy.py")) {
    out.push_back({{"version", current_version(key).value_or("current")},
                   {"is_current", true},
                   {"file", "strategy.py"},
                   {"mtime", mtime_seconds(dir / "strategy.py")}});
  }
  // A missing history folder sets ec and gives an empty range instead of throwing.
  for (const auto& e : fs::directory_iterator(dir / "history", ec)) {
    if (!e.is_regular_file() || e.path().extension() != ".py") continue;
    out.push_back({{"version", e.path().stem().string()},
                   {"is_current", false},
                   {"file", "history/" + e.path().filename().string()},
                   {"mtime", mtime_seconds(e.path())}});
  }
  // Newest first; stable_sort keeps the listing order among entries with equal mtimes.
  std::stable_sort(out.begin(), out.end(),
                   [](const Json& a, const Json& b) { return a["mtime"].get<double>() > b["mtime"].get<double>(); });
  return out;
}

// ---- writing -------------------------------------------------------------------

void validate_source(std::string_view source, std::string_view strategy_key) {
  // A refusal or script exception comes back from run_in_worker as a thrown StrategyError; nothing
  // is written.
  run_in_worker(Json{{"op", "validate"}, {"source", std::string(source)}, {"key", std::string(strategy_key)}},
                nullptr, EVALUATE_TIMEOUT, "策略校验超时");
}

fs::path save_user_strategy(std::string_view key_in, std::string_view filename_in, std::string_view content) {
  const std::string key = utf8::trim(key_in);
  const std::string filename(filename_in);
  if (key.empty()) throw std::invalid_argument("key 为空");
  // Prefix test: "_builtin2" is refused too, not only "_builtin".
  if (key.rfind(BUILTIN, 0) == 0) throw std::invalid_argument("不允许写 _builtin/ 下 (只读, 由 repo 同步)");
  check_key(key);
  if (filename != "strategy.py" && filename != "meta.json" && filename != "strategy.md")
    throw std::invalid_argument("不允许的文件名: " + filename + " (只允 strategy.py/meta.json/strategy.md)");
  // A script and a meta.json are checked before the folder is locked or touched, so an invalid
  // upload leaves the stored files as they were; strategy.md is not checked.
  if (filename == "strategy.py") {
    validate_source(content, key);
  } else if (filename == "meta.json") {
    std::optional<Json> meta;
    try {
      meta = parse_json(content);
    } catch (const std::exception& e) {
      throw std::invalid_argument(std::string("meta.json 不是合法 JSON: ") + e.what());
    }
    if (!meta->is_object()) throw std::invalid_argument("meta.json 顶层必须是 object");
    auto dp = meta->find("default_params");
    if (dp != meta->end() && !dp->is_object()) throw std::invalid_argument("meta.json default_params 必须是 object");
  }
  const fs::path store = store_root();
  const fs::path dir = safe_join(store, key);
  PathLock lock(dir);
  fs::create_directories(dir);
  // The old script is archived before it is overwritten, so routes locked to its label or digest
  // can still find it.
  if (filename == "strategy.py") archive_current(dir, false);
  const fs::path target = dir / filename;
  write_file_atomic(target, content);
  // Cached handles of every tag of this key are dropped, so the next load resolves the files
  // again.
  drop_key(key);
  return target;
}

// Unlike store_root, this runs the install on every call.
int install_shipped_strategies() {
  const fs::path store = paths::builtin_strategies_root();
  std::error_code ec;
  fs::create_directories(store / BUILTIN, ec);
  return install_shipped_into(store);
}

// Needs a non-empty auth token file. Fetches the list of strategies and then each one's detail,
// and rewrites _builtin/<key> from it. An invalid key, a failed detail fetch or empty code skips
// only that key. Returns the number of keys written.
int sync_user_strategies(bool /*force*/) {
  const fs::path token_path = paths::auth_token_path();
  auto raw = read_file(token_path);
  if (!raw) throw std::runtime_error("auth_token 不存在: " + token_path.string() + " (用户未登录, 无法从云端拉内置策略)");
  const std::string token = utf8::trim(*raw);
  if (token.empty()) throw std::runtime_error("auth_token 为空: " + token_path.string());

  const std::string base = net::backend_url();
  Json body = cloud_get(base + "/api/cloud/strategies", token);
  Json items = Json::array();
  if (body.is_object() && body.contains("data") && body["data"].is_object()) {
    auto it = body["data"].find("strategies");
    if (it != body["data"].end() && it->is_array()) items = *it;
  }
  if (items.empty()) {
    log::warn(LOG,
              "云端 cloud_strategy 表里当前用户没有策略 (新用户首次访问会 lazy fork 7 份初始内置, "
              "检查后端 ensure_user_initial_strategies)");
    return 0;
  }
  const fs::path store = store_root();
  Json written = Json::array();
  for (const auto& item : items) {
    const std::string key = item.is_object() ? utf8::trim(json_py_text(item, "strategy_key")) : "";
    if (!trading::route_validator::is_valid_strategy_key(key)) {
      log::warn(LOG, "云端策略 key 非法, 跳过: {}", key);
      continue;
    }
    Json detail;
    try {
      Json d = cloud_get(base + "/api/cloud/strategies/" + net::percent_encode(key), token);
      detail = d.is_object() && d.contains("data") && d["data"].is_object() ? d["data"] : Json::object();
    } catch (const std::exception& e) {
      log::warn(LOG, "拉策略详情失败 {}: {}", key, e.what());
      continue;
    }
    const std::string code = json_py_text(detail, "code_text");
    if (code.empty()) {
      log::warn(LOG, "策略 {} code_text 为空, 跳过", key);
      continue;
    }
    const std::string md = json_py_text(detail, "markdown_text");
    std::string description = md;
    if (description.empty()) description = json_py_text(detail, "logic_summary");
    std::string timeframe = json_py_text(detail, "timeframe");
    std::transform(timeframe.begin(), timeframe.end(), timeframe.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    const std::string name = json_py_text(detail, "strategy_name");
    Json params = detail.contains("params") && detail["params"].is_object() ? detail["params"] : Json::object();
    Json tags = Json::array();
    // The raw category value is kept only when its text form is non-empty.
    if (!json_py_text(detail, "category").empty()) tags.push_back(detail["category"]);
    // The whole meta.json is rebuilt from the detail; an empty cloud version string stores "",
    // which version_of reads as no label.
    Json meta{{"name", name.empty() ? key : name},
              {"description", description},
              {"default_params", params},
              {"timeframe", timeframe.empty() ? "1d" : timeframe},
              {"version", json_py_text(detail, "version")},
              {"tags", tags},
              {"author", "builtin"}};
    const fs::path dir = store / BUILTIN / key;
    try {
      PathLock lock(dir);
      fs::create_directories(dir);
      auto old = read_file(dir / "strategy.py");
      // Archives only when the code changed. When the old and new labels are equal, the copy name
      // carries the digest, so the old code stays findable by digest under a label that now names
      // new code.
      if (old && *old != code) {
        std::optional<std::string> old_version;
        try {
          old_version = version_of(read_meta(dir));
        } catch (const std::exception&) {
        }
        archive_current(dir, old_version && *old_version == utf8::trim(json_py_text(detail, "version")));
      }
      write_file_atomic(dir / "strategy.py", code);
      write_json_file(dir / "meta.json", meta);
      // strategy.md is written only when the cloud markdown is non-empty; otherwise any previous
      // file stays.
      if (!md.empty()) write_file_atomic(dir / "strategy.md", md);
      written.push_back(key);
    } catch (const std::exception& e) {
      log::warn(LOG, "写策略失败 {}: {}", key, e.what());
    }
  }
  if (!written.empty())
    log::info(LOG, "从云端同步策略完成, {} 份: {}", written.size(), py::repr(written));
  // Clears every cached key, even when nothing was written.
  clear_strategy_cache();
  return static_cast<int>(written.size());
}

void sync_user_strategies_async() {
  static std::atomic<bool> running{false};
  // exchange makes a call return at once while a sync is running; the flag is cleared after the
  // sync finishes or throws.
  if (running.exchange(true)) return;
  std::thread([] {
    try {
      sync_user_strategies(false);
    } catch (const std::exception& e) {
      log::warn(LOG, "后台同步云端策略失败: {}", e.what());
    }
    running = false;
  }).detach();
}

void init_strategy_store() {
  // Route version locks read label and digest through current_version_lock; the Identity argument
  // is ignored.
  trading::routes_store::set_version_reader(
      [](const Identity&, const std::string& key) { return current_version_lock(key); });
  trading::route_validator::set_strategy_lister([] {
    std::vector<std::string> keys;
    for (const auto& item : list_strategies()) keys.push_back(item.value("key", ""));
    return keys;
  });
  try {
    // An install failure is logged and does not stop startup.
    install_shipped_strategies();
  } catch (const std::exception& e) {
    log::warn(LOG, "安装内置策略失败: {}", e.what());
  }
  auto status = sandbox_status();
  if (status.os_sandbox)
    log::info(LOG, "策略沙箱: {}", status.detail);
  else
    log::warn(LOG, "OS 沙箱未启用: {} (策略进程只有资源限制和白名单)", status.detail);
}

}  // namespace marlo::strategy
