/*
 * Reads and writes the machine-wide settings.json. load_settings overlays the stored file on
 * DEFAULT_SETTINGS and drops retired dataSource keys. save_settings validates the starting cash
 * first, then loads and overlays the request under a file lock before writing. sim_initial_cash
 * reads back the merged value, with a fallback.
 */
#include "core/settings.hpp"

#include <cmath>
#include <cstdlib>

#include "core/data_home.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/pyfmt.hpp"
#include "core/tag_dictionary.hpp"
#include "core/utf8.hpp"

namespace marlo::settings {
namespace {

// These keys are erased from dataSource on both load and save, so a file that still has them loses
// them on the next save.
const char* const RETIRED_DATA_SOURCE_KEYS[] = {"qmtMode", "qmtAccountId", "qmtHttpToken", "qmtHttpUrl",
                                                "miniQmtDir"};
// The only sections save_settings merges key by key from a request; tagDictionary is handled
// separately, and other top-level keys are ignored.
const char* const OVERLAY_SECTIONS[] = {"dataSource", "notification", "trade"};

void drop_retired(Json& s) {
  auto it = s.find("dataSource");
  if (it == s.end() || !it->is_object()) return;
  for (const char* k : RETIRED_DATA_SOURCE_KEYS) it->erase(k);
}

}  // namespace

Json DEFAULT_SETTINGS() {
  return Json{
      {"dataSource", Json::object()},
      {"notification", {{"archivistReviewMode", false}}},
      {"trade",
       {{"aiOrderMode", "advise"},
        {"repoReminder", false},
        {"simInitialCash", 1000000},
        {"ibkrSource", false}}},
      {"tagDictionary", tag_dictionary::DEFAULT_TAG_DICTIONARY()},
  };
}

Json load_settings() {
  Json stored = paths::read_settings_file();
  Json merged = DEFAULT_SETTINGS();
  if (stored.empty()) return merged;
  // Only top-level keys present in the defaults are taken from the file. A stored trade of
  // {"repoReminder": true} keeps the other three trade defaults.
  for (auto& [key, def] : merged.items()) {
    auto it = stored.find(key);
    if (it == stored.end()) continue;
    if (def.is_object() && it->is_object()) {
      for (const auto& [k, v] : it->items()) def[k] = v;
    } else {
      // A stored value of a different shape replaces the default outright.
      def = *it;
    }
  }
  drop_retired(merged);
  return merged;
}

double normalize_sim_initial_cash(const Json& value) {
  double v;
  if (value.is_number()) {
    v = value.get<double>();
  } else if (value.is_boolean()) {
    v = value.get<bool>() ? 1.0 : 0.0;
  } else if (value.is_string()) {
    std::string text = utf8::trim(value.get<std::string>());
    char* end = nullptr;
    v = text.empty() ? 0 : std::strtod(text.c_str(), &end);
    // strtod must consume the whole trimmed text, so " 5e4 " gives 50000 but "12abc" throws.
    if (text.empty() || end != text.c_str() + text.size())
      throw InvalidSetting("模拟初始资金必须是数字, 收到 " + py::repr(value));
  } else {
    throw InvalidSetting("模拟初始资金必须是数字, 收到 " + py::repr(value));
  }
  if (!std::isfinite(v) || v < SIM_INITIAL_CASH_MIN || v > SIM_INITIAL_CASH_MAX) {
    throw InvalidSetting("模拟初始资金须在 10000 ~ 10000000 元之间 (1 万 ~ 1000 万)");
  }
  return py::round(v, 2);
}

void save_settings(const Json& body) {
  Json cash;
  bool has_cash = false;
  if (auto t = body.find("trade"); t != body.end() && t->is_object()) {
    if (auto c = t->find("simInitialCash"); c != t->end()) {
      double normalized = normalize_sim_initial_cash(*c);
      // Whole amounts are stored as integers, so 20000.0 is written as 20000.
      cash = (normalized == std::floor(normalized) && std::fabs(normalized) < 1e15)
                 ? Json(static_cast<long long>(normalized))
                 : Json(normalized);
      has_cash = true;
    }
  }
  (void)data_home();
  auto path = paths::settings_path();
  // The load below happens under the lock, so the merge starts from whatever the previous locked
  // save wrote.
  PathLock lock(path);
  Json merged = load_settings();
  for (const char* section : OVERLAY_SECTIONS) {
    auto it = body.find(section);
    if (it == body.end() || !it->is_object()) continue;
    Json& target = merged[section];
    if (!target.is_object()) target = Json::object();
    for (const auto& [k, v] : it->items()) target[k] = v;
  }
  // The validated cash replaces whatever the overlay copied from the body's trade section.
  if (has_cash) merged["trade"]["simInitialCash"] = cash;
  if (auto it = body.find("tagDictionary"); it != body.end()) {
    merged["tagDictionary"] = tag_dictionary::sanitize(*it);
  }
  drop_retired(merged);
  write_json_file(path, merged);
}

double sim_initial_cash() {
  Json s = load_settings();
  const Json& v = s["trade"]["simInitialCash"];
  try {
    return normalize_sim_initial_cash(v);
  } catch (const InvalidSetting&) {
    // A stored value that no longer validates falls back to the default instead of throwing.
    return SIM_INITIAL_CASH_DEFAULT;
  }
}

}  // namespace marlo::settings
