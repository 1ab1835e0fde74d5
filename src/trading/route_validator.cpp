/*
 * Checks the arguments of a route attach or a custom_params replacement, collecting every problem
 * in one ValidationResult instead of stopping at the first. validate_attach checks the code, the
 * key and both fractions, then checks stages only when the key is exactly PriceTarget;
 * validate_update_custom_params checks stages only. The key check asks a lister installed through
 * set_strategy_lister, copied under a mutex and called outside it. Stage checks test each stage's
 * fields according to its trigger's group in TRIGGERS, then its action and only_if, and then flag
 * repeated ids.
 */
#include "trading/route_validator.hpp"

#include <array>
#include <cmath>
#include <mutex>
#include <set>

#include "core/log.hpp"
#include "core/pyfmt.hpp"
#include "core/utf8.hpp"
#include "market/stock_codes.hpp"
#include "trading/route_fields.hpp"

namespace marlo::trading::route_validator {

namespace {

constexpr std::string_view LOGGER = "route_validator";
// When the array is longer than this, the whole array is rejected once and no stage in it is
// checked.
constexpr std::size_t MAX_STAGES = 20;

std::mutex g_lister_mutex;
StrategyLister g_lister;

enum class Group { price, percentage, moving_average, atr, time };

// needs_position marks triggers that only make sense while shares are held; check_stage rejects
// them combined with only_if=no_position.
struct TriggerKind {
  std::string_view name;
  Group group;
  bool needs_position;
};

// The order of this table is the order used in messages.
constexpr std::array<TriggerKind, 9> TRIGGERS{{
    {"price_below", Group::price, false},
    {"price_above", Group::price, false},
    {"loss_pct_of_cost", Group::percentage, true},
    {"gain_pct_of_cost", Group::percentage, true},
    {"trailing_drawdown_pct", Group::percentage, true},
    {"ma_below", Group::moving_average, false},
    {"ma_above", Group::moving_average, false},
    {"atr_stop", Group::atr, true},
    {"time_stop", Group::time, true},
}};

// Exact, case-sensitive match. The caller passes trimmed text, so " price_below " matches but
// "Price_Below" does not.
const TriggerKind* find_trigger(const std::string& name) {
  for (const auto& t : TRIGGERS) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// Joins the names with "/" in table order, giving "price_below/price_above/.../time_stop" for the
// trigger message.
std::string trigger_list() {
  std::string out;
  for (const auto& t : TRIGGERS) {
    if (!out.empty()) out += "/";
    out += t.name;
  }
  return out;
}

// A stage field the user left out: missing or null.
bool present(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && !it->is_null();
}

// Text of a loosely typed value as the checks read it: strings trimmed,
// null as "", anything else as Python would print it.
std::string loose_text(const Json& v) { return utf8::trim(json_py_text(v)); }

// A string made only of white space counts as empty.
bool nonempty_string(const Json& v) {
  return v.is_string() && !utf8::trim(v.get_ref<const std::string&>()).empty();
}

// A stage field the strategy reads as a whole number (ma_period, days): JSON
// integers, floats without a fraction and integer text. Booleans do not count
// (the strategy ignores them); a fraction is reported on its own.
std::optional<long long> whole_number(const Json& v) {
  if (v.is_boolean()) return std::nullopt;
  return to_integer(v);
}
// True only for a finite float with a nonzero fraction. 20.0 gives false and passes as 20, while
// 20.5 gives true. This lets 20.5 get its own message instead of being cut to 20 by to_integer and
// accepted.
bool has_fraction(const Json& v) {
  return v.is_number_float() && std::isfinite(v.get<double>()) && v.get<double>() != std::trunc(v.get<double>());
}

// Fixed-point text with 2 or 0 decimals, used for the worked examples inside messages.
std::string f2(double x) { return py::format_f(x, 2); }
std::string f0(double x) { return py::format_f(x, 0); }

// Non-strings and blank strings stop here. Otherwise the code is normalized before the format
// test, but any rejection reports the value as given.
void check_stock_code(ValidationResult& r, const Json& code) {
  if (!nonempty_string(code)) {
    r.reject("stock_code", code, "必填, 应为非空字符串 (例 00700.HK / AAPL.US)");
    return;
  }
  std::string normalized = market::normalize_stock_code(code.get_ref<const std::string&>());
  if (!market::is_valid_stock_code(normalized)) {
    r.reject("stock_code", code, "格式不对, 应为港/美/台/韩或加密代码 (例 00700.HK / AAPL.US / BTC-USD.CC)");
  }
}

void check_strategy_key(ValidationResult& r, const Json& key_value) {
  if (!nonempty_string(key_value)) {
    r.reject("strategy_key", key_value, "必填, 应为非空字符串");
    return;
  }
  // The trimmed key is what gets validated and compared with the known names.
  std::string key = utf8::trim(key_value.get_ref<const std::string&>());
  // The key becomes a folder name of the strategy store: never let a path through.
  if (!is_valid_strategy_key(key)) {
    r.reject("strategy_key", key_value, "策略 key 非法 (只允字母/数字/_-, 首字符须为字母或数字, 不能 .. 或 /)");
    return;
  }
  // A missing lister, a lister that throws, or an empty list each skip the existence check instead
  // of rejecting the key.
  StrategyLister lister;
  {
    std::lock_guard lock(g_lister_mutex);
    lister = g_lister;
  }
  if (!lister) return;
  std::vector<std::string> known;
  try {
    known = lister();
  } catch (const std::exception& e) {
    log::warn(LOGGER, "列 strategies 失败, 跳过 strategy_key 校验: {}", e.what());
    return;
  }
  if (known.empty()) return;
  // A key is accepted when it equals a known name, or when it is that name's prefix followed by
  // '-'. For example, "abc" is accepted when "abc-2" is known, but not when only "abc_2" is.
  for (const auto& k : known) {
    if (k == key || (k.size() > key.size() && k.compare(0, key.size(), key) == 0 && k[key.size()] == '-')) {
      return;
    }
  }
  // The message names at most the first 10 known keys, and the suggested value is the first of
  // them.
  std::string names;
  for (std::size_t i = 0; i < known.size() && i < 10; ++i) {
    if (i) names += ", ";
    names += known[i];
  }
  r.reject("strategy_key", key_value, "策略 key 不存在. 已知策略: " + names, Json(known.front()));
}

// A null value means the field was left out and passes. A value above the maximum but at most
// maximum*100+1 is read as a percentage: 30 with maximum 1.0 suggests 0.3. A larger value suggests
// the maximum itself: stop_loss_pct 80 exceeds 0.5*100+1 = 51, so the suggestion is 0.5.
void check_fraction(ValidationResult& r, const char* field, const Json& v, double maximum) {
  if (v.is_null()) return;
  if (!is_number(v)) {
    r.reject(field, v, "应为数字");
    return;
  }
  double x = v.get<double>();
  std::string max_text = py::float_repr(maximum);
  if (x < 0) {
    r.reject(field, v, "不能为负数", Json(0.0));
  } else if (x > maximum && x <= maximum * 100 + 1) {
    r.reject(field, v,
             "应是 0~" + max_text + " 比例 (例 " + f2(x / 100) + " 表示 " + f0(x) + "%, 不是 " + f0(x) + "%)",
             Json(x / 100));
  } else if (x > maximum) {
    r.reject(field, v, "超出最大值 " + max_text + " (例 " + max_text + " = " + f0(maximum * 100) + "%)",
             Json(maximum));
  }
}

// Checks one stage; returns its id when it has one (also when a later check
// stopped early), so duplicate ids are reported for broken stages too.
std::optional<std::string> check_stage(ValidationResult& r, const Json& stage, std::size_t i,
                                       const std::string& code_given) {
  // Every message of this stage is prefixed with its position, for example
  // custom_params.stages[2].id.
  std::string prefix = "custom_params.stages[" + std::to_string(i) + "]";
  if (!stage.is_object()) {
    r.reject(prefix, stage, "应为 dict, 形如 {id, trigger, value, action, ...}");
    return std::nullopt;
  }
  const Json& id_value = json_field(stage, "id");
  // The id must be a non-empty string here. Blank text passes this test and is caught after
  // trimming, and the trimmed id is the one returned, so "a" and " a " count as duplicates.
  if (!id_value.is_string() || id_value.get_ref<const std::string&>().empty()) {
    r.reject(prefix + ".id", id_value, "必填, 字符串 (例 entry_1 / tp_1 / sl_pct_1, 用来防重复触发)");
    return std::nullopt;
  }
  std::string id = utf8::trim(id_value.get_ref<const std::string&>());
  if (id.empty()) {
    r.reject(prefix + ".id", id_value, "不能为空字符串");
    return std::nullopt;
  }

  const Json& trig_value = json_field(stage, "trigger");
  std::string trig_text = loose_text(trig_value);
  // With an unknown trigger the remaining checks are skipped, because they depend on the trigger,
  // but the id is still returned for the duplicate check.
  const TriggerKind* trig = find_trigger(trig_text);
  if (!trig) {
    r.reject(prefix + ".trigger", trig_value,
             "应为 " + trigger_list() + " 之一 (你给的: " + py::str_repr(trig_text) + ")", Json("price_below"));
    return id;
  }

  switch (trig->group) {
    case Group::moving_average: {
      // The fraction test comes first. Otherwise 20.5 would be cut to 20 and pass the range check.
      auto period = whole_number(json_field(stage, "ma_period"));
      if (has_fraction(json_field(stage, "ma_period"))) {
        r.reject(prefix + ".ma_period", json_field(stage, "ma_period"),
                 "ma_period 必须是整数, 不能带小数 (你给的 " + py::str(json_field(stage, "ma_period")) +
                     " 引擎不认, 这个 stage 永远不会触发). 例 MA20 → ma_period=20");
      } else if (!period) {
        r.reject(prefix + ".ma_period", json_field(stage, "ma_period"),
                 std::string(trig->name) + " 必须传 ma_period (整数, 5~250). 例 MA20 → ma_period=20");
      } else if (*period < 5 || *period > 250) {
        r.reject(prefix + ".ma_period", json_field(stage, "ma_period"),
                 "ma_period 应在 [5, 250] (太短没意义, 太长慢且不实用). 常用: 5/10/20/60/120/250");
      }
      if (present(stage, "buffer_pct")) {
        const Json& b = stage["buffer_pct"];
        if (!is_number(b)) {
          r.reject(prefix + ".buffer_pct", b, "应为数字 (0~0.1 比例, 0.02 表示 2% 缓冲)");
        } else {
          double x = b.get<double>();
          // A buffer between 0.1 and 10 is read as a percentage, so 2 suggests 0.02. A negative
          // value or one above 10 is rejected with no suggestion.
          if (x > 0.1 && x <= 10) {
            r.reject(prefix + ".buffer_pct", b, "buffer_pct 应在 [0, 0.1] (0.02 表示 2%, 不是 2)", Json(x / 100));
          } else if (x < 0 || x > 0.1) {
            r.reject(prefix + ".buffer_pct", b, "buffer_pct 应在 [0, 0.1] (最多 10% 缓冲, 防假摔够用)");
          }
        }
      }
      break;
    }
    case Group::atr: {
      // Both k and atr_period are optional here. When present, k may be any number in (0, 10].
      if (present(stage, "k")) {
        const Json& k = stage["k"];
        if (!is_number(k)) {
          r.reject(prefix + ".k", k, "应为数字 (ATR 倍数, 例 2.0)");
        } else if (k.get<double>() <= 0) {
          r.reject(prefix + ".k", k, "ATR 倍数应大于 0 (常用 1.5~3.0, 越大止损越宽)");
        } else if (k.get<double>() > 10) {
          r.reject(prefix + ".k", k, "ATR 倍数过大 (上限 10, 常用 1.5~3.0)");
        }
      }
      if (present(stage, "atr_period")) {
        const Json& p = stage["atr_period"];
        // Unlike ma_period and days, atr_period must be a JSON integer, so 20.0 and "20" are
        // rejected.
        if (!is_integer(p)) {
          r.reject(prefix + ".atr_period", p, "应为整数 (ATR 周期, 默认 20)");
        } else if (p.get<long long>() < 5 || p.get<long long>() > 60) {
          r.reject(prefix + ".atr_period", p, "atr_period 应在 [5, 60] (默认 20, 跟 Osprey 风控页同口径)");
        }
      }
      break;
    }
    case Group::time: {
      // Same handling as ma_period: a fraction is reported separately, and whole numbers must lie
      // in [1, 250].
      auto days = whole_number(json_field(stage, "days"));
      if (has_fraction(json_field(stage, "days"))) {
        r.reject(prefix + ".days", json_field(stage, "days"),
                 "days 必须是整数天, 不能带小数 (你给的 " + py::str(json_field(stage, "days")) +
                     " 引擎不认, 这个 stage 永远不会触发). 例 \"拿满 10 天\" → days=10");
      } else if (!days) {
        r.reject(prefix + ".days", json_field(stage, "days"),
                 "time_stop 必须传 days (整数, 持仓自然日阈值). 例 \"拿满 10 天\" → days=10");
      } else if (*days < 1 || *days > 250) {
        r.reject(prefix + ".days", json_field(stage, "days"),
                 "days 应在 [1, 250] (太短没意义, 太长不实用). 常用 5/10/20/30");
      }
      break;
    }
    case Group::price:
    case Group::percentage: {
      const Json& v = json_field(stage, "value");
      // A missing or non-numeric value returns early, so the action, qty and only_if of this stage
      // go unchecked.
      if (v.is_null()) {
        r.reject(prefix + ".value", v, "必填");
        return id;
      }
      if (!is_number(v)) {
        r.reject(prefix + ".value", v, "应为数字");
        return id;
      }
      double x = v.get<double>();
      // Price triggers only need a positive absolute price. Percentage triggers read a value in
      // (1, 100] as a percentage, so 5 suggests 0.05; a value of 0 or less, or above 100, has no
      // suggestion.
      if (trig->group == Group::price) {
        if (x <= 0) r.reject(prefix + ".value", v, "价位类 trigger value 应大于 0 (绝对价)");
      } else if (x > 1 && x <= 100) {
        r.reject(prefix + ".value", v, "百分比类 trigger value 应在 (0, 1] (0.05 表示 5%, 不是 5)", Json(x / 100));
      } else if (x <= 0 || x > 1) {
        r.reject(prefix + ".value", v, "百分比类 trigger value 应在 (0, 1] 范围");
      }
      break;
    }
  }

  const Json& action_value = json_field(stage, "action");
  std::string action = loose_text(action_value);
  // The action is compared after trimming. An unknown action returns early, skipping the quantity
  // and only_if checks.
  if (action != "buy" && action != "sell_pct") {
    r.reject(prefix + ".action", action_value, "应为 buy/sell_pct 之一 (你给的: " + py::str_repr(action) + ")",
             Json("buy"));
    return id;
  }

  if (action == "buy" && present(stage, "qty")) {
    const Json& q = stage["qty"];
    if (!is_integer(q)) {
      r.reject(prefix + ".qty", q, "应为整数 (股数)");
    } else if (q.get<long long>() <= 0) {
      r.reject(prefix + ".qty", q, "应大于 0");
    } else {
      long long qty = q.get<long long>();
      // The lot size comes from the code as given, which may be empty, and is only enforced above
      // 1. The suggestion rounds up to the next whole lot: lot 100 and qty 250 give
      // (250+99)/100*100 = 300.
      long long lot = market::lot_size(code_given);
      if (lot > 1 && qty % lot != 0) {
        std::string who = code_given.empty() ? "该市场" : code_given;
        std::string lot_text = std::to_string(lot);
        r.reject(prefix + ".qty", q,
                 who + " 一手 " + lot_text + " 股, 买入股数应是 " + lot_text + " 的倍数 (碎股只能走碎股市场, 成交价差)",
                 Json((qty + lot - 1) / lot * lot));
      }
    }
  }
  if (action == "sell_pct" && present(stage, "qty_pct")) {
    const Json& q = stage["qty_pct"];
    if (!is_number(q)) {
      r.reject(prefix + ".qty_pct", q, "应为数字 (0~1 比例, 0.5 表示卖一半)");
    } else {
      double x = q.get<double>();
      // Same percentage reading as the trigger value: 50 suggests 0.5.
      if (x > 1 && x <= 100) {
        r.reject(prefix + ".qty_pct", q, "应在 (0, 1] 比例 (0.5 表示 50%, 不是 50)", Json(x / 100));
      } else if (x <= 0 || x > 1) {
        r.reject(prefix + ".qty_pct", q, "应在 (0, 1] 范围");
      }
    }
  }

  // only_if stays empty when absent, so the contradiction checks below fire only for an explicit
  // no_position. An invalid value is rejected and then matches nothing.
  std::string only_if;
  if (present(stage, "only_if")) {
    only_if = loose_text(stage["only_if"]);
    if (only_if != "no_position" && only_if != "has_position" && only_if != "any") {
      r.reject(prefix + ".only_if", stage["only_if"],
               "应为 no_position/has_position/any 之一 (省略 = 自动: buy 任意 / sell_pct 强制 has_position)");
    }
  }
  // The two contradictions are reported independently, so one stage can receive two only_if
  // errors.
  if (only_if == "no_position") {
    if (trig->needs_position) {
      r.reject(prefix + ".only_if", stage["only_if"],
               "trigger=" + std::string(trig->name) + " 隐含要持仓, only_if=no_position 永远不会触发, 自相矛盾");
    }
    if (action == "sell_pct") {
      r.reject(prefix + ".only_if", stage["only_if"],
               "action=sell_pct + only_if=no_position 自相矛盾 (没持仓卖什么), 删掉 only_if 用默认");
    }
  }
  return id;
}

void check_stages(ValidationResult& r, const Json& custom_params, const Json& stock_code) {
  if (!custom_params.is_object()) return;
  // The raw code text, or "" for a non-string, is used only for the lot size of buy quantities.
  const std::string code_given = stock_code.is_string() ? stock_code.get<std::string>() : "";
  const Json& stages = json_field(custom_params, "stages");
  const std::string field = "custom_params.stages";
  // A missing, non-array, empty or oversized stages value each yields exactly one error, and no
  // stage is then examined.
  if (stages.is_null()) {
    r.reject(field, stages,
             "PriceTarget V3 必须传 stages 数组 (例: "
             "[{\"id\":\"sl_1\",\"trigger\":\"price_below\",\"value\":242,\"action\":\"sell_pct\",\"qty_pct\":1.0}])");
    return;
  }
  if (!stages.is_array()) {
    r.reject(field, stages, "应为数组");
    return;
  }
  if (stages.empty()) {
    r.reject(field, stages, "至少要 1 个 stage (空数组 = 没任何触发条件, 挂了等于白挂)");
    return;
  }
  if (stages.size() > MAX_STAGES) {
    // The error records a short "...N items" text instead of the whole array.
    r.reject(field, "..." + std::to_string(stages.size()) + " items",
             "最多 20 个 stage (超出说明拆分逻辑过细, 建议合并)");
    return;
  }
  std::set<std::string> seen;
  for (std::size_t i = 0; i < stages.size(); ++i) {
    auto id = check_stage(r, stages[i], i, code_given);
    if (!id) continue;
    // The first stage with an id keeps it, and every later one is reported at its own index.
    // Stages rejected in later fields still take part, because check_stage returns their id.
    if (!seen.insert(*id).second) {
      r.reject(field + "[" + std::to_string(i) + "].id", *id,
               "stage id 必须唯一 (已存在: " + *id + "). triggered_stages 按 id 去重, 同名会冲突");
    }
  }
}

// Exact match with no trimming, so " PriceTarget" gets no stage checks.
bool is_price_target(const Json& strategy_key) {
  return strategy_key.is_string() && strategy_key.get_ref<const std::string&>() == "PriceTarget";
}

}  // namespace

// Each rejection appends one error and sets ok to false, and nothing resets it. So ok stays true
// only when nothing was rejected.
void ValidationResult::reject(std::string field, Json got, std::string msg, std::optional<Json> suggested) {
  Json e = Json::object();
  e["field"] = std::move(field);
  e["got"] = std::move(got);
  e["msg"] = std::move(msg);
  if (suggested) e["suggested"] = std::move(*suggested);
  errors.push_back(std::move(e));
  ok = false;
}

Json ValidationResult::to_dict() const {
  Json out = Json::object();
  out["ok"] = ok;
  out["errors"] = errors;
  out["warnings"] = warnings;
  return out;
}

// Joins the errors with "; ", each written as field=literal msg, for example "stop_loss_pct=30 应是
// 0~0.5 ...". Warnings are not included.
std::string ValidationResult::summary_msg() const {
  if (ok) return "";
  std::string out;
  for (const auto& e : errors) {
    if (!out.empty()) out += "; ";
    out += e["field"].get<std::string>() + "=" + py::repr(e["got"]) + " " + e["msg"].get<std::string>();
  }
  return out;
}

// Takes the same mutex under which check_strategy_key copies the lister, so a replacement never
// races with that copy.
void set_strategy_lister(StrategyLister lister) {
  std::lock_guard lock(g_lister_mutex);
  g_lister = std::move(lister);
}

// ASCII only. Since '.' and '/' are outside the allowed set, ".." and any path are refused.
bool is_valid_strategy_key(std::string_view key) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (key.empty() || !alnum(key[0])) return false;
  for (char c : key) {
    if (!alnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

// The checks run one after another without stopping, so one result reports every problem at once.
ValidationResult validate_attach(const Json& stock_code, const Json& strategy_key, const Json& max_position_pct,
                                 const Json& stop_loss_pct, const Json& custom_params) {
  ValidationResult r;
  check_stock_code(r, stock_code);
  check_strategy_key(r, strategy_key);
  check_fraction(r, "max_position_pct", max_position_pct, 1.0);
  check_fraction(r, "stop_loss_pct", stop_loss_pct, 0.5);
  if (is_price_target(strategy_key)) check_stages(r, custom_params, stock_code);
  return r;
}

// Neither the code nor the key is checked here; the code only feeds the lot size in stage checks.
ValidationResult validate_update_custom_params(const Json& stock_code, const Json& strategy_key,
                                               const Json& custom_params) {
  ValidationResult r;
  if (is_price_target(strategy_key)) check_stages(r, custom_params, stock_code);
  return r;
}

}  // namespace marlo::trading::route_validator
