/*
 * Keeps each user's per-mode state.json for the signal engine. Each public call checks the mode,
 * takes the file's path lock and loads the document, then either returns it or passes it to a
 * change function before saving. Loading fills in missing parts. An unreadable file, or a breaker
 * that is not an object, becomes a tripped breaker, and the load is marked damaged so that the
 * next save first copies the old bytes aside. Signals are cut to today's Beijing date and capped
 * on each read and append.
 */
#include "trading/state_store.hpp"

#include <stdexcept>

#include "core/auth_local.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/timeutil.hpp"
#include "trading/route_fields.hpp"

namespace marlo::trading::state_store {
namespace fs = std::filesystem;

namespace {

// The mode is rejected here, before any path is built or lock taken, so only "live" or "sim" ever
// reaches paths::state_path.
std::string check_mode(std::string_view mode) {
  if (mode != "live" && mode != "sim") {
    throw std::invalid_argument("state_store: mode 必须是 'live' 或 'sim', 收到: '" + std::string(mode) + "'");
  }
  return std::string(mode);
}

fs::path state_file(const Identity& who, const std::string& mode) {
  // An identity without a user id has no state file, so it raises auth_local::UnresolvedUserError
  // instead of producing a path.
  if (who.user_id.empty()) throw auth_local::UnresolvedUserError();
  return paths::state_path(who.user_id, mode);
}

// The lock of one user's state file of one mode, held for a whole
// load-modify-save.
PathLock lock_state(const Identity& who, const std::string& mode) { return PathLock(state_file(who, mode)); }

Json fresh_breaker() {
  return Json{{"tripped", false}, {"tripped_at", nullptr}, {"reason", nullptr}};
}

Json fresh_document() {
  Json doc = Json::object();
  doc["schema_version"] = SCHEMA_VERSION;
  doc["updated_at"] = timeutil::now_iso();
  doc["loop_running"] = false;
  doc["last_tick_at"] = nullptr;
  doc["circuit_breaker"] = fresh_breaker();
  doc["today_signals"] = Json::array();
  return doc;
}

// tripped_at stays null because no trip moment exists for a state that could not be read; only the
// reason records the cause.
Json tripped_document(const std::string& reason) {
  Json doc = fresh_document();
  doc["circuit_breaker"] = Json{{"tripped", true}, {"tripped_at", nullptr}, {"reason", reason}};
  return doc;
}

// doc is the state to use; damaged tells save to copy the file on disk to a .damaged file before
// overwriting it.
struct Loaded {
  Json doc;
  bool damaged = false;
};

// A read that throws gives a tripped, damaged document. When read_json_file yields nothing, the
// result is a fresh, undamaged one. A non-object top level is tripped and damaged. Otherwise
// missing keys are added and unknown keys are kept.
Loaded load(const Identity& who, const std::string& mode) {
  fs::path path = state_file(who, mode);
  std::optional<Json> parsed;
  try {
    parsed = read_json_file(path);
  } catch (const std::exception& e) {
    log::error("state_store:" + std::string(mode),
               "读 {} 失败: {} -- 熔断按\"未知=保守\"置 tripped, 确认无异常后手动重置恢复", path.string(), e.what());
    return {tripped_document(std::string("state.json 读取失败 (") + e.what() + "), 保守熔断"), true};
  }
  if (!parsed) return {fresh_document(), false};
  if (!parsed->is_object()) {
    log::error("state_store:" + std::string(mode), "{} 顶层不是 JSON object -- 按损坏处理, 保守熔断", path.string());
    return {tripped_document("state.json 结构非法, 保守熔断"), true};
  }
  Json doc = std::move(*parsed);
  bool damaged = false;
  // Only a missing key is added; an existing schema_version is kept whatever its value.
  if (!doc.contains("schema_version")) doc["schema_version"] = SCHEMA_VERSION;
  auto cb = doc.find("circuit_breaker");
  if (cb == doc.end()) {
    doc["circuit_breaker"] = fresh_breaker();
  } else if (!cb->is_object()) {
    // A breaker we cannot read is a tripped one.
    log::error("state_store:" + std::string(mode), "{} circuit_breaker 不是对象 -- 按损坏处理, 保守熔断", path.string());
    *cb = Json{{"tripped", true}, {"tripped_at", nullptr}, {"reason", "state.json 结构非法, 保守熔断"}};
    damaged = true;
  }
  auto ts = doc.find("today_signals");
  // A bad signal list is replaced silently and, unlike a bad breaker, does not mark the load
  // damaged, so no .damaged copy is made for it.
  if (ts == doc.end() || !ts->is_array()) doc["today_signals"] = Json::array();
  return {std::move(doc), damaged};
}

// Keeps only object entries whose string ts begins with today's Beijing date string. An entry from
// another day, one with a numeric ts and a non-object entry are all dropped. Then only the newest
// MAX_TODAY_SIGNALS (200) remain: with 230 kept, the first 30 in list order are erased.
void prune_today(Json& doc) {
  std::string today = timeutil::date_str(timeutil::beijing_today());
  Json kept = Json::array();
  for (auto& s : doc["today_signals"]) {
    if (!s.is_object()) continue;
    auto ts = s.find("ts");
    // rfind starting at position 0 only matches at the start, so this is a prefix test.
    if (ts != s.end() && ts->is_string() && ts->get_ref<const std::string&>().rfind(today, 0) == 0) {
      kept.push_back(s);
    }
  }
  if (kept.size() > MAX_TODAY_SIGNALS) {
    kept.erase(kept.begin(), kept.begin() + static_cast<long>(kept.size() - MAX_TODAY_SIGNALS));
  }
  doc["today_signals"] = std::move(kept);
}

// A write failure is logged and reported as false rather than thrown. updated_at is refreshed on
// every successful path through here.
bool save(const Identity& who, const std::string& mode, Json& doc, bool replacing_damaged) {
  fs::path path = state_file(who, mode);
  try {
    // If the copy to .damaged throws, the new file is not written either and save returns false;
    // if read_file yields nothing, the copy is skipped.
    if (replacing_damaged && fs::exists(path)) {
      // Keep the unreadable original beside the new file for inspection.
      auto bytes = read_file(path);
      if (bytes) write_file_atomic(fs::path(path.string() + ".damaged"), *bytes);
    }
    doc["updated_at"] = timeutil::now_iso();
    write_json_file(path, doc);
    return true;
  } catch (const std::exception& e) {
    log::error("state_store:" + std::string(mode), "写 {} 失败: {}", path.string(), e.what());
    return false;
  }
}

// Truthiness of the breaker's flag, as the engine has always read it.
bool breaker_tripped(const Json& cb) {
  // A non-object breaker counts as tripped, and a missing or null flag as not tripped. A flag of 1
  // or "yes" is tripped, 0 or "" is not, and an array or object counts when it is non-empty.
  if (!cb.is_object()) return true;
  auto it = cb.find("tripped");
  if (it == cb.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  return !it->empty();
}

// change runs under the lock. When it returns false nothing is written and the call still returns
// true, so a no-op is not reported as a failure.
template <class F>
bool modify(const Identity& who, std::string_view mode, F&& change) {
  std::string m = check_mode(mode);
  auto guard = lock_state(who, m);
  Loaded l = load(who, m);
  if (!change(l.doc)) return true;
  return save(who, m, l.doc, l.damaged);
}

}  // namespace

Json load_state(const Identity& who, std::string_view mode) {
  std::string m = check_mode(mode);
  auto guard = lock_state(who, m);
  // A damaged file is not rewritten by a plain load. The caller sees the tripped document, and
  // pruning affects only the returned copy.
  Json doc = load(who, m).doc;
  prune_today(doc);
  return doc;
}

bool mark_loop_tick(const Identity& who, bool running, std::string_view mode) {
  return modify(who, mode, [&](Json& doc) {
    doc["loop_running"] = running;
    doc["last_tick_at"] = timeutil::now_iso();
    return true;
  });
}

bool append_signal(const Identity& who, const Json& signal, std::string_view mode) {
  // A non-object signal is treated as empty, so every field takes its fallback.
  Json in = signal.is_object() ? signal : Json::object();
  // Missing, null and empty strings take the fallback. Any other non-string is stored as its JSON
  // text: a stock_code of 600000 becomes the text "600000" before upper_code.
  auto text = [&](const char* key, const char* fallback) {
    auto it = in.find(key);
    if (it == in.end() || it->is_null()) return std::string(fallback);
    if (it->is_string()) {
      const auto& s = it->get_ref<const std::string&>();
      return s.empty() ? std::string(fallback) : s;
    }
    return dump_json(*it);
  };
  Json entry = Json::object();
  entry["ts"] = timeutil::now_iso();
  entry["stock_code"] = upper_code(text("stock_code", ""));
  entry["stock_name"] = text("stock_name", "");
  entry["strategy_key"] = text("strategy_key", "");
  entry["side"] = text("side", "hold");
  // price and qty are copied as given, null when absent, with no type check.
  entry["price"] = in.value("price", Json());
  entry["qty"] = in.value("qty", Json());
  entry["reason"] = text("reason", "");
  entry["mode"] = text("mode", "advise");
  entry["outcome"] = text("outcome", "advised");
  return modify(who, mode, [&](Json& doc) {
    doc["today_signals"].push_back(entry);
    prune_today(doc);
    return true;
  });
}

// A breaker that already reads as tripped is left alone: the lambda returns false, nothing is
// saved or logged, and the call returns true. This keeps the first reason and time.
bool trip_circuit_breaker(const Identity& who, std::string_view reason, std::string_view mode) {
  std::string m = check_mode(mode);
  return modify(who, m, [&](Json& doc) {
    Json& cb = doc["circuit_breaker"];
    if (breaker_tripped(cb)) return false;
    cb = Json{{"tripped", true}, {"tripped_at", timeutil::now_iso()}, {"reason", std::string(reason)}};
    log::warn("state_store:" + std::string(m), "熔断触发: {}", reason);
    return true;
  });
}

// Resets unconditionally. After a damaged load this save writes the .damaged copy and replaces the
// unreadable file.
bool reset_circuit_breaker(const Identity& who, std::string_view mode) {
  return modify(who, mode, [&](Json& doc) {
    doc["circuit_breaker"] = fresh_breaker();
    return true;
  });
}

bool is_circuit_tripped(const Identity& who, std::string_view mode) {
  // Goes through load_state, so an unreadable or malformed file reads as tripped.
  return breaker_tripped(load_state(who, mode)["circuit_breaker"]);
}

}  // namespace marlo::trading::state_store
