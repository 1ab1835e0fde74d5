/*
 * Keeps each user's routes in one JSON document per kind, "live" or "sim", mapping upper-cased
 * stock codes to records under "routes". Each public call checks the kind, takes the path lock of
 * that user's file, and loads; changes save the whole document back while still holding the lock.
 * Reads go through load, which substitutes an empty skeleton for an unusable file. Changes go
 * through load_for_change, which throws RoutesFileDamaged instead, so a damaged file is never
 * overwritten. Live attaches can lock a strategy version through a reader set with
 * set_version_reader. Re-attaching or replacing parameters keeps only fired stages whose
 * definition is unchanged.
 */
#include "trading/routes_store.hpp"

#include <map>
#include <set>

#include "core/auth_local.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/pyfmt.hpp"
#include "core/timeutil.hpp"
#include "core/utf8.hpp"
#include "trading/route_fields.hpp"

namespace marlo::trading::routes_store {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view LOGGER = "routes_store";

// The reader is copied under this mutex and called outside it.
std::mutex g_reader_mutex;
VersionReader g_version_reader;

// At attach, values outside these sets fall back to "1d" and "peer".
const std::set<std::string> TICK_PERIODS = {"1d", "5min", "1min", "tick"};
const std::set<std::string> ORDER_PRICES = {"peer", "limit_signal", "market"};

// Anything other than exactly "live" or "sim" throws std::invalid_argument before any lock is
// taken or any file is touched.
std::string check_kind(std::string_view kind) {
  if (kind != "live" && kind != "sim") {
    throw std::invalid_argument("kind 必须是 'live' 或 'sim', 收到: " + py::repr(Json(std::string(kind))));
  }
  return std::string(kind);
}

// An empty user id throws UnresolvedUserError before a path is built. save rethrows it instead of
// turning it into false.
fs::path routes_file(const Identity& who, const std::string& kind) {
  if (who.user_id.empty()) throw auth_local::UnresolvedUserError();
  return paths::routes_path(who.user_id, kind);
}

// The lock of one user's routes file of one kind, held for a whole
// load-modify-save.
PathLock lock_routes(const Identity& who, const std::string& kind) { return PathLock(routes_file(who, kind)); }

// updated_at is stamped again at every save.
Json empty_document() {
  Json doc = Json::object();
  doc["schema_version"] = SCHEMA_VERSION;
  doc["updated_at"] = timeutil::now_iso();
  doc["routes"] = Json::object();
  return doc;
}

struct Loaded {
  Json doc;
  std::string damage;  // why the file could not be used; empty when fine
};

// When read_json_file gives no document, the result is a skeleton with no damage, which changes
// may then fill and write. A parse error, read error or wrong top-level shape gives a skeleton
// plus a damage text. A usable document only gains schema_version if absent; its other fields are
// kept.
Loaded load(const Identity& who, const std::string& kind) {
  fs::path path = routes_file(who, kind);
  Loaded out;
  std::optional<Json> parsed;
  try {
    parsed = read_json_file(path);
  } catch (const JsonParseError& e) {
    log::warn(kind + "_routes", "{} JSON 解析失败 (格式错? 多了逗号?): {}, 用空骨架", path.string(),
              e.what());
    out.doc = empty_document();
    out.damage = std::string("JSON 解析失败: ") + e.what();
    return out;
  } catch (const std::exception& e) {
    log::warn(kind + "_routes", "{} 读取失败: {}, 用空骨架", path.string(), e.what());
    out.doc = empty_document();
    out.damage = std::string("读取失败: ") + e.what();
    return out;
  }
  if (!parsed) {
    out.doc = empty_document();
    return out;
  }
  if (!parsed->is_object() || !parsed->contains("routes") || !(*parsed)["routes"].is_object()) {
    log::warn(kind + "_routes", "{} schema 不对, 用空骨架", path.string());
    out.doc = empty_document();
    out.damage = "schema 不对 (顶层或 routes 不是对象)";
    return out;
  }
  out.doc = std::move(*parsed);
  if (!out.doc.contains("schema_version")) out.doc["schema_version"] = SCHEMA_VERSION;
  return out;
}

// The document for a change: a damaged file is never replaced by an empty map.
Json load_for_change(const Identity& who, const std::string& kind) {
  Loaded l = load(who, kind);
  if (!l.damage.empty()) {
    fs::path path = routes_file(who, kind);
    log::error(kind + "_routes", "{} 无法使用 ({}), 拒绝写入以免覆盖已有 routes", path.string(),
               l.damage);
    throw RoutesFileDamaged("routes.json 无法读取 (" + l.damage + "), 为保护已有的 route 拒绝写入; 请修复或移走 " +
                            path.string() + " 后再试");
  }
  return std::move(l.doc);
}

// A write failure is logged and returns false, so callers can report the change as not stored.
bool save(const Identity& who, const std::string& kind, Json& doc) {
  fs::path path;
  try {
    path = routes_file(who, kind);
    doc["updated_at"] = timeutil::now_iso();
    write_json_file(path, doc);
    return true;
  } catch (const auth_local::UnresolvedUserError&) {
    throw;
  } catch (const std::exception& e) {
    log::error(kind + "_routes", "写 {} 失败: {}", path.string(), e.what());
    return false;
  }
}

// A fraction field: text and numbers become numbers, a value above 1 is read
// as a percentage, anything else takes the default.
double normalize_pct(const Json& value, double fallback, const std::string& log_component,
                     const std::string& code, const char* field) {
  // 30 gives 0.3 with a warning, while 1 stays 1 because only values above 1 are divided. A value
  // json_float cannot read takes the fallback, and negative values pass unchanged.
  auto x = json_float(value);
  if (!x) return fallback;
  if (*x > 1) {
    log::warn(log_component, "{} {}={} 看起来是百分数, 自动除 100", code, field, py::str(value));
    return *x / 100;
  }
  return *x;
}

// Stage definitions of a record's custom_params by trimmed id.
std::map<std::string, nlohmann::json> stages_by_id(const Json& custom_params) {
  // The first stage with a given trimmed id wins. Later duplicates, non-objects and stages without
  // an id are ignored.
  std::map<std::string, nlohmann::json> out;
  if (!custom_params.is_object()) return out;
  auto it = custom_params.find("stages");
  if (it == custom_params.end() || !it->is_array()) return out;
  for (const auto& st : *it) {
    if (!st.is_object()) continue;
    std::string id = trimmed_string(st.value("id", Json()));
    if (id.empty() || out.count(id)) continue;
    // Compared without regard to key order.
    out.emplace(id, nlohmann::json::parse(dump_json(st)));
  }
  return out;
}

// The fired stage ids that stay fired under new parameters: those whose
// stage is still there with the same definition.
Json surviving_triggered(const Json& triggered, const Json& old_params, const Json& new_params) {
  // For example, with fired ["tp_1", "sl_1"], where tp_1 is unchanged and sl_1's value changes
  // from 242 to 240, only "tp_1" stays. Non-string entries are dropped, and kept ids keep their
  // original text.
  Json kept = Json::array();
  if (!triggered.is_array()) return kept;
  auto before = stages_by_id(old_params);
  auto after = stages_by_id(new_params);
  for (const auto& id : triggered) {
    if (!id.is_string()) continue;
    std::string key = utf8::trim(id.get_ref<const std::string&>());
    auto b = before.find(key);
    auto a = after.find(key);
    if (b != before.end() && a != after.end() && a->second == b->second) kept.push_back(id);
  }
  return kept;
}

// Without a reader, or when it throws, the result is no lock. The attach then still goes ahead,
// unlocked, after a warning.
std::optional<VersionLock> read_version_lock(const Identity& who, const std::string& strategy_key) {
  VersionReader reader;
  {
    std::lock_guard lock(g_reader_mutex);
    reader = g_version_reader;
  }
  if (!reader) return std::nullopt;
  try {
    return reader(who, strategy_key);
  } catch (const std::exception& e) {
    log::warn(LOGGER, "版本锁解析失败 ({}): {} -- 本条 route 不锁版本, 实盘将吃最新策略代码",
              strategy_key, e.what());
  }
  return std::nullopt;
}

}  // namespace

void set_version_reader(VersionReader reader) {
  std::lock_guard lock(g_reader_mutex);
  g_version_reader = std::move(reader);
}

// The callback edits the document in place. Returning false means there is nothing to save and
// counts as success. A damaged file throws before the callback runs.
bool update_routes(const Identity& who, std::string_view kind, const DocumentChange& change) {
  std::string k = check_kind(kind);
  auto guard = lock_routes(who, k);
  Json doc = load_for_change(who, k);
  if (!change(doc)) return true;
  return save(who, k, doc);
}

Json list_routes(const Identity& who, std::string_view kind) {
  std::string k = check_kind(kind);
  auto guard = lock_routes(who, k);
  // A damaged or missing file yields an empty object here instead of an error.
  Json routes = load(who, k).doc["routes"];
  return routes;
}

std::optional<Json> get_route(const Identity& who, std::string_view stock_code, std::string_view kind) {
  std::string k = check_kind(kind);
  // The same trimming and upper-casing as at attach, so "aapl.us " finds "AAPL.US".
  std::string code = upper_code(stock_code);
  if (code.empty()) return std::nullopt;
  auto guard = lock_routes(who, k);
  Json doc = load(who, k).doc;
  auto it = doc["routes"].find(code);
  if (it == doc["routes"].end()) return std::nullopt;
  return *it;
}

Json list_routes_by_strategy(const Identity& who, std::string_view strategy_key, std::string_view kind) {
  std::string k = check_kind(kind);
  Json out = Json::array();
  std::string key = utf8::trim(strategy_key);
  if (key.empty()) return out;
  // list_routes takes the lock itself. Records are matched by their trimmed strategy_key, and
  // non-object records are skipped.
  Json routes = list_routes(who, k);
  for (auto& [code, rec] : routes.items()) {
    if (rec.is_object() && trimmed_string(rec.value("strategy_key", Json())) == key) out.push_back(rec);
  }
  return out;
}

std::optional<Json> attach_route(const Identity& who, std::string_view stock_code,
                                 std::string_view stock_name, std::string_view strategy_key,
                                 std::string_view kind, const AttachOptions& o) {
  std::string k = check_kind(kind);
  std::string code = upper_code(stock_code);
  std::string key = utf8::trim(strategy_key);
  if (code.empty() || key.empty()) return std::nullopt;

  std::optional<VersionLock> version;
  // The version lock is read only for live routes that ask for one, and before the file lock is
  // taken.
  bool want_lock = k == "live" && o.lock_version;
  if (want_lock) version = read_version_lock(who, key);

  auto guard = lock_routes(who, k);
  Json doc = load_for_change(who, k);
  Json& routes = doc["routes"];
  // The old record is kept so that its attached_at and fired stages can carry over.
  Json old = routes.contains(code) ? routes[code] : Json();

  Json params = o.custom_params.is_object() ? o.custom_params : Json::object();
  std::string log_component = k + "_routes";
  std::string name = utf8::trim(stock_name);
  std::string skind = utf8::trim(o.strategy_kind);
  // to_integer accepts "3" as 3. Anything missing, unreadable or outside 1..3 falls back to
  // priority 2 below.
  auto priority = to_integer(o.priority);

  Json rec = Json::object();
  rec["stock_code"] = code;
  rec["stock_name"] = name.empty() ? code : name;
  rec["strategy_key"] = key;
  rec["strategy_kind"] = skind.empty() ? "builtin" : skind;
  rec["custom_params"] = params;
  rec["tick_period"] = TICK_PERIODS.count(o.tick_period) ? o.tick_period : "1d";
  rec["max_position_pct"] = normalize_pct(o.max_position_pct, 0.3, log_component, code, "max_position_pct");
  rec["stop_loss_pct"] = normalize_pct(o.stop_loss_pct, 0.1, log_component, code, "stop_loss_pct");
  rec["priority"] = (priority && *priority >= 1 && *priority <= 3) ? *priority : 2;
  // Re-attaching keeps the first attachment time; only a new route gets the current time.
  std::string attached_at = old.is_object() ? trimmed_string(old.value("attached_at", Json())) : "";
  rec["attached_at"] = attached_at.empty() ? timeutil::now_iso() : attached_at;
  // Every attach unpauses the route.
  rec["paused"] = false;
  // The record is built fresh, so a sim record carries only mode, and a live record only the
  // circuit, order price, offset and version fields.
  if (k == "sim") {
    rec["mode"] = (o.mode == "advise" || o.mode == "auto") ? o.mode : "auto";
  } else {
    rec["daily_loss_circuit_pct"] =
        normalize_pct(o.daily_loss_circuit_pct, 0.05, "live_routes", code, "daily_loss_circuit_pct");
    rec["order_price"] = ORDER_PRICES.count(o.order_price) ? o.order_price : "peer";
    auto offset = json_float(o.limit_offset_pct);
    rec["limit_offset_pct"] = offset ? *offset : 0.005;
    // Without a lock both fields are null, and the digest is also null when the lock has none.
    rec["strategy_version"] = version ? Json(version->version) : Json(nullptr);
    rec["strategy_digest"] = version && !version->digest.empty() ? Json(version->digest) : Json(nullptr);
  }
  // Attaching the same strategy again with the same stages must not arm a
  // stage that already fired: it would fire (and fill) a second time.
  if (old.is_object() && trimmed_string(old.value("strategy_key", Json())) == key) {
    // A different strategy key skips this, so the new route starts with no fired stages.
    Json kept = surviving_triggered(old.value("triggered_stages", Json()),
                                    old.value("custom_params", Json()), params);
    // When nothing survives, the field is left out entirely.
    if (!kept.empty()) rec["triggered_stages"] = kept;
  }

  // The whole record is replaced. Fields not set above, such as the "state" written by
  // update_route_state, do not carry over.
  routes[code] = rec;
  if (!save(who, k, doc)) return std::nullopt;
  return rec;
}

bool detach_route(const Identity& who, std::string_view stock_code, std::string_view kind) {
  std::string k = check_kind(kind);
  std::string code = upper_code(stock_code);
  if (code.empty()) return false;
  auto guard = lock_routes(who, k);
  Json doc = load_for_change(who, k);
  // An unknown code returns false without writing the file.
  if (!doc["routes"].contains(code)) return false;
  doc["routes"].erase(code);
  return save(who, k, doc);
}

std::optional<Json> update_custom_params(const Identity& who, std::string_view stock_code,
                                         const Json& custom_params, std::string_view kind) {
  std::string k = check_kind(kind);
  std::string code = upper_code(stock_code);
  if (code.empty() || !custom_params.is_object()) return std::nullopt;
  auto guard = lock_routes(who, k);
  Json doc = load_for_change(who, k);
  auto it = doc["routes"].find(code);
  if (it == doc["routes"].end() || !it->is_object()) return std::nullopt;
  Json& rec = *it;
  // Fired stages are pruned against the old parameters, which must still be in the record at this
  // point; the next line replaces them.
  if (rec.contains("triggered_stages")) {
    rec["triggered_stages"] =
        surviving_triggered(rec["triggered_stages"], rec.value("custom_params", Json()), custom_params);
  }
  rec["custom_params"] = custom_params;
  // The record is copied before save, and that copy is returned only when the write succeeded.
  Json out = rec;
  if (!save(who, k, doc)) return std::nullopt;
  return out;
}

bool update_triggered_stages(const Identity& who, std::string_view stock_code, const Json& stages,
                             std::string_view kind) {
  std::string k = check_kind(kind);
  std::string code = upper_code(stock_code);
  if (code.empty() || !stages.is_array()) return false;
  auto guard = lock_routes(who, k);
  Json doc = load_for_change(who, k);
  auto it = doc["routes"].find(code);
  if (it == doc["routes"].end() || !it->is_object()) return false;
  (*it)["triggered_stages"] = stages;
  return save(who, k, doc);
}

bool update_route_state(const Identity& who, std::string_view stock_code, const Json& state_patch,
                        std::string_view kind) {
  std::string k = check_kind(kind);
  std::string code = upper_code(stock_code);
  // A null value in the patch removes that key, and any other value overwrites it. For example,
  // {"a":1,"b":null} sets a and deletes b.
  if (code.empty() || !state_patch.is_object()) return false;
  auto guard = lock_routes(who, k);
  Json doc = load_for_change(who, k);
  auto it = doc["routes"].find(code);
  if (it == doc["routes"].end() || !it->is_object()) return false;
  Json& state = (*it)["state"];
  // A missing or non-object state is replaced by an empty object before the patch is applied.
  if (!state.is_object()) state = Json::object();
  for (auto& [key, value] : state_patch.items()) {
    if (value.is_null()) {
      state.erase(key);
    } else {
      state[key] = value;
    }
  }
  return save(who, k, doc);
}

}  // namespace marlo::trading::routes_store
