/*
 * Checks a stock's trading plan document and its route (stages for signal monitoring) and returns
 * a list of issue objects, each with code, severity, message, hint and audience. lint_plan first
 * builds a Subject from the given text and route. With auto_load it reads missing parts through
 * the plan reader and the installed route reader. It then runs the plan, route, cross-check and
 * position rule groups in that order, and each group appends to one shared array. set_route_reader
 * must be called before auto-loading can find routes; has_error tells whether any issue blocks.
 */
#include "library/lint.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>

#include "core/auth_local.hpp"
#include "core/log.hpp"
#include "core/pyfmt.hpp"
#include "library/plan_md_io.hpp"
#include "library/text_util.hpp"

namespace marlo::library::lint {

namespace {

// Log tag used for read failures during auto-loading.
constexpr const char* LOG = "lint";

// Guards the installed reader. route_reader returns a copy, so the read runs without the lock, and
// a concurrent set_route_reader cannot swap the function mid-call.
std::mutex g_reader_mutex;
RouteReader g_route_reader;

RouteReader route_reader() {
  std::lock_guard lock(g_reader_mutex);
  return g_route_reader;
}

// Every pattern the rules use, compiled once through P().
struct Patterns {
  // A comparison followed by a number, such as "<= 250" or "> -3".
  std::unique_ptr<re2::RE2> cmp_number = text::compile(R"((?:>=|<=|>|<|=)\s*-?\d)");
  // A signed number with a percent or 元 unit, such as "-8%" or "250 元".
  std::unique_ptr<re2::RE2> number_unit = text::compile(R"([-+]?\d+(?:\.\d+)?\s*[%元])");
  std::unique_ptr<re2::RE2> h4 = text::compile(R"(^####\s+\S)");
  // A trigger bullet, accepting either the half-width or the full-width colon.
  std::unique_ptr<re2::RE2> trigger_line = text::compile(R"(^\s*-\s*触发\s*[:：])");
  std::unique_ptr<re2::RE2> skip_add =
      text::compile(R"(暂不加仓|不再加仓|维持空仓|维持现有仓位|维持当前仓位|不再交易|观察不动|空仓观察)");
  std::unique_ptr<re2::RE2> snapshot_price = text::compile(
      R"((现价|最新价|当前价|现报|实时价|目前股价|当前股价|现在股价|盘中最高|盘中最低)\s*[:：是为]?\s*[¥￥]?\s*\d+(?:\.\d+)?)");
  // A day word followed within 8 characters, without crossing punctuation or a newline, by a
  // signed percentage.
  std::unique_ptr<re2::RE2> same_day_change =
      text::compile(R"((今日|今天|当日|盘中)[^。,，;；\n]{0,8}?[+\-]?\d+(?:\.\d+)?\s*%)");
  // An identifier, an operator, then a digit: "MA20 - 1%" matches, while "250", "MA20" and "cost"
  // do not.
  std::unique_ptr<re2::RE2> arithmetic = text::compile(R"(^[A-Za-z][A-Za-z0-9_]*\s*[\*\/+\-]\s*\d)");
  // Captures only the number, so "<= 250 元" yields "250".
  std::unique_ptr<re2::RE2> exit_price = text::compile(R"((?:>=|<=|>|<|=)\s*(\d+(?:\.\d+)?)\s*元)");
  // Negation words directly before an entry word; these are removed before entry_word is searched.
  std::unique_ptr<re2::RE2> negated_entry = text::compile(
      R"((?:暂不|不再|不会|不打算|不考虑|不予|尚未|暂未|还没|没有|无须|无需|不)(?:建底仓|建仓|入场|开仓|买入|买点|买进|抄底|介入|加仓|补仓))");
  std::unique_ptr<re2::RE2> entry_word = text::compile(R"(建底仓|建仓|入场|开仓|买入|买点|买进|抄底|介入|加仓|补仓)");
};

// Function-local static, so compilation happens once even under concurrent first calls.
const Patterns& P() {
  static const Patterns p;
  return p;
}

// The audience is "ai" unless a rule addresses the user.
Json issue(const char* code, const char* severity, std::string msg, std::string hint = "", const char* audience = "ai") {
  return Json{{"code", code}, {"severity", severity}, {"msg", std::move(msg)}, {"hint", std::move(hint)},
              {"audience", audience}};
}

// Both parts may sit anywhere in the section; they need not belong to the same scenario.
bool has_scenario_structure(const std::string& section) {
  bool h4 = false, trig = false;
  for (auto line : text::split_lines(section)) {
    h4 = h4 || text::contains(*P().h4, line);
    trig = trig || text::contains(*P().trigger_line, line);
  }
  return h4 && trig;
}

// The set keeps the values deduplicated and ascending, so the message lists them in a stable
// order.
std::string float_list(const std::set<double>& values) {
  std::string out = "[";
  bool first = true;
  for (double v : values) {
    if (!first) out += ", ";
    out += py::float_repr(v);
    first = false;
  }
  return out + "]";
}

// A request token takes precedence and must carry a mode, otherwise this throws. Without a token,
// the identity's mode is used when valid, else the default mode.
std::string route_kind(const Identity& who) {
  std::string token = auth_local::extract_request_token();
  if (!token.empty()) {
    auto mode = auth_local::mode_from_token(token);
    if (!mode) throw std::runtime_error("解不出 trade mode (JWT 没有 live/sim)");
    return *mode;
  }
  return auth_local::is_valid_mode(who.mode) ? who.mode : std::string(auth_local::DEFAULT_MODE);
}

// What the rules look at: the plan text and the route, each when there is one.
struct Subject {
  std::optional<std::string> text;
  std::optional<Json> route;

  // nullopt when there is no text; otherwise the result of the H2 extraction for the anchor.
  std::optional<std::string> section(std::string_view anchor) const {
    if (!text) return std::nullopt;
    return plan_md_io::extract_h2_section(*text, anchor);
  }
  // An empty text counts as no text here, but PLAN_001 still validates it because it checks only
  // that the optional is set.
  bool has_text() const { return text && !text->empty(); }
  bool has_route() const { return route && route->is_object(); }
  // The route's custom_params.stages when it is a list.
  const Json* stages() const {
    // The returned pointer points into route and stays valid only as long as this Subject.
    if (!has_route()) return nullptr;
    auto cp = route->find("custom_params");
    if (cp == route->end() || !cp->is_object()) return nullptr;
    auto st = cp->find("stages");
    return st != cp->end() && st->is_array() ? &*st : nullptr;
  }
};

// The given text and route; with auto_load, what is missing is read for `who`.
Subject load_subject(const Identity& who, const LintInput& in) {
  Subject s{in.plan_md_text, in.route};
  // A JSON null route is treated as absent, so auto-loading may replace it.
  if (s.route && s.route->is_null()) s.route.reset();
  // Without auto_load or a stock code, only what the caller gave is checked.
  if (!in.auto_load || in.stock_code.empty()) return s;
  if (!s.text) {
    try {
      s.text = plan_md_io::read_plan_md_raw(who, in.stock_code);
    } catch (const std::exception& e) {
      // A failed read is logged and the text stays absent, so the plan rules skip it.
      log::warn(LOG, "读 plan md 失败 {}: {}", in.stock_code, e.what());
    }
  }
  if (!s.route) {
    // Called outside the try, so a token without a mode aborts the whole lint instead of being
    // logged.
    const std::string kind = route_kind(who);  // the missing-mode error propagates
    try {
      auto reader = route_reader();
      // A missing reader is handled like a failed read: logged, with the route left absent.
      if (!reader) throw std::runtime_error("route 读取器未安装");
      s.route = reader(who, in.stock_code, kind);
    } catch (const std::exception& e) {
      log::warn(LOG, "读 route 失败 {}: {}", in.stock_code, e.what());
    }
  }
  return s;
}

// PLAN_*: the plan document alone.
void plan_rules(const Subject& s, Json& issues) {
  // PLAN_001
  if (s.text) {
    if (auto m = plan_md_io::validate_plan_md_text(*s.text))
      issues.push_back(issue("PLAN_001", "error", "交易计划.md 结构不合法: " + *m,
                             "5 段固定 H2 锚点必须齐全且字面照抄: 当前操作建议 / 仓位计划 / 出场计划 / 加仓计划 / 判断逻辑"));
  }
  // PLAN_002
  if (auto pos = s.section("仓位计划")) {
    auto lines = text::split_lines(*pos);
    // Needs at least one line the plan parser accepts as a target-range line.
    if (std::none_of(lines.begin(), lines.end(), [](std::string_view l) { return plan_md_io::is_target_line(l); }))
      issues.push_back(issue(
          "PLAN_002", "error", "仓位计划段缺少 `- 目标区间:` 锚点 (前端 parser 解析依赖)",
          "照抄其中一种: `- 目标区间: 5% ~ 10%` / `- 目标区间: <= 20%` / `- 目标区间: >= 5%`. "
          "这些写法解析不出来: \"- 目标仓位占总资产比例：10%\", \"- 初始建仓比例：3%\""));
  }
  // PLAN_003
  auto exit_sec = s.section("出场计划");
  // PLAN_003 fires only when the section has neither pattern; "止损 -8%" passes through number_unit.
  if (exit_sec && !text::contains(*P().cmp_number, *exit_sec) && !text::contains(*P().number_unit, *exit_sec))
    issues.push_back(issue("PLAN_003", "warn", "出场计划段缺少明确触发条件 (止损价/止盈价/百分比)",
                           R"(例: "触发: 价格 <= 250 元" / "触发: 浮亏 >= 7%" / "止损 -8%")"));
  // PLAN_004
  if (exit_sec && !has_scenario_structure(*exit_sec))
    issues.push_back(issue("PLAN_004", "error", "出场计划段缺少 scenario 结构 (### 止盈/止损 + #### 场景名 + - 触发: ...)",
                           "\"- 止损线: -8%\" 这种裸 bullet 解析出来是空的. 正确写法:\n### 止损\n#### -8% 全清\n"
                           "- 触发: 浮亏 >= 8%\n- 动作: 市价卖出 100%\n- 说明: 硬止损保命"));
  auto add_sec = s.section("加仓计划");
  // The add section passes with either scenario structure or an explicit skip phrase. It reuses
  // code PLAN_004, so up to two PLAN_004 issues can appear.
  if (add_sec && !has_scenario_structure(*add_sec) && !text::contains(*P().skip_add, *add_sec))
    issues.push_back(issue("PLAN_004", "error", R"(加仓计划段缺少 scenario 结构, 也没用"暂不加仓 / 维持空仓"等明确跳过语义)",
                           "二选一: 写 ### 跌补 或 ### 突破, 下面 #### 场景名 + - 触发: ... + - 动作: ...; "
                           "或者在本段明确写出不加仓 (例: 暂不加仓, 等回调再议). 决定不加仓也是合法计划."));
  // PLAN_005
  if (auto act = s.section("当前操作建议")) {
    std::vector<std::string> hits;
    // Each pattern contributes at most its first match, so at most two hits are listed.
    for (const re2::RE2* re : {P().snapshot_price.get(), P().same_day_change.get()})
      if (auto m = text::search(*re, *act)) hits.push_back("'" + text::strip(m->groups[0]) + "'");
    if (!hits.empty()) {
      std::string joined;
      for (size_t i = 0; i < hits.size(); ++i) joined += (i ? ", " : "") + hits[i];
      issues.push_back(issue(
          "PLAN_005", "error", "当前操作建议段写了当日快照价/涨跌幅 (" + joined + ") -- 卡片永不刷新, 明天就跟实时价打架",
          "删掉当日价格和涨跌幅, 用结构描述现状 (离 MA20 多远, 等回踩哪里). 错: \"现价 19.20, 今日 +13%\"; "
          "对: \"站上 MA20 但乖离偏大, 等回踩 MA10 再看\". 止损价/支撑/均线/成本/目标买点这类结构价位可以保留."));
    }
  }
}

// ROUTE_*: the route's stages alone.
void route_rules(const Subject& s, Json& issues) {
  const Json* stages = s.stages();
  // Without a stages list no ROUTE issue is raised, not even the missing-stop error.
  if (!stages) return;
  // A stop is recognized by an "sl_" id prefix or by one of four triggers; an empty stages list
  // therefore fails ROUTE_001.
  bool has_stop = std::any_of(stages->begin(), stages->end(), [](const Json& st) {
    if (!st.is_object()) return false;
    std::string trig = json_string(st, "trigger");
    return text::starts_with(json_string(st, "id"), "sl_") || trig == "price_below" || trig == "loss_pct_of_cost" ||
           trig == "trailing_drawdown_pct" || trig == "atr_stop";
  });
  if (!has_stop)
    issues.push_back(issue("ROUTE_001", "error",
                           "挂载缺止损 stage (stages 里没有 sl_* / price_below / loss_pct_of_cost / trailing_drawdown_pct / atr_stop)",
                           "加一个止损 stage, 例: {\"id\": \"sl_abs\", \"trigger\": \"price_below\", \"value\": 250, "
                           "\"action\": \"sell_pct\", \"qty_pct\": 1.0}"));
  for (size_t i = 0; i < stages->size(); ++i) {
    const Json& st = (*stages)[i];
    // Only string values are checked; numeric values and dynamic references such as "MA20" pass.
    if (!st.is_object() || !st.contains("value") || !st["value"].is_string()) continue;
    std::string v = text::strip(st["value"].get<std::string>());
    if (text::contains(*P().arithmetic, v))
      issues.push_back(issue("ROUTE_004", "error",
                             "stages[" + std::to_string(i) + "].value 含算术表达式 ('" + st["value"].get<std::string>() +
                                 "') — 引擎不解析, 信号不会触发",
                             R"(value 只能是数字 (256) / 动态引用 (MA20 / cost). 想要 "MA20 - 1%" 偏差, 自己算成固定数字, 不要塞表达式.)"));
  }
}

// XREF_001: the exit prices written in the plan against the sell prices of
// the route's stages (1% tolerance); silent when either side names none.
void exit_price_rule(const Subject& s, Json& issues) {
  // Both sides are rounded to two decimals and deduplicated by the sets.
  std::set<double> md_prices, route_prices;
  if (auto exit_sec = s.section("出场计划")) {
    re2::StringPiece input(*exit_sec);
    std::string num;
    // FindAndConsume advances the input past each match, so every price in the section is
    // collected.
    while (RE2::FindAndConsume(&input, *P().exit_price, &num))
      if (auto v = text::to_number(num)) md_prices.insert(py::round(*v, 2));
  }
  if (const Json* stages = s.stages())
    for (const auto& st : *stages) {
      if (!st.is_object()) continue;
      std::string trig = json_string(st, "trigger");
      // Only sell_pct stages on price_below or price_above with a numeric value count as route
      // exit prices.
      if ((trig == "price_below" || trig == "price_above") && json_string(st, "action") == "sell_pct" &&
          st.contains("value") && st["value"].is_number())
        route_prices.insert(py::round(st["value"].get<double>(), 2));
    }
  // The rule stays silent when either side names no price.
  if (md_prices.empty() || route_prices.empty()) return;
  for (double a : md_prices)
    for (double b : route_prices)
      if (std::fabs(a - b) <= std::max({std::fabs(a), std::fabs(b), 1.0}) * 0.01) return;
  issues.push_back(issue("XREF_001", "error",
                         "交易计划.md 出场价 " + float_list(md_prices) + " 跟 route stages 卖侧价 " +
                             float_list(route_prices) + " 不一致",
                         ".md 数字必须跟 custom_params.stages 对齐, 改其中一边让两边匹配. 容差 1%."));
}

// XREF_*: the plan against the route.
void cross_rules(const Subject& s, Json& issues) {
  const bool has_text = s.has_text();
  const bool has_route = s.has_route();
  // XREF_002 and XREF_003 use non-empty text and an object route, so an empty document counts as
  // missing.
  if (has_text && !has_route)
    issues.push_back(issue("XREF_002", "warn", "有交易计划.md 但没挂自动监听 (live route 不存在)",
                           "调 POST /api/local/plans/with-attach 一次原子写 .md + 挂 route, 让信号能自动触发"));
  if (has_route && !has_text)
    issues.push_back(issue("XREF_003", "warn", "有自动监听 (live route) 但没交易计划.md",
                           "调 POST /api/local/plans/with-attach 补一份 .md, 跟 route 同步留档"));
  // Price cross-checking needs both sides present.
  if (has_text && has_route) exit_price_rule(s, issues);
  const Json* stages = s.stages();
  if (has_text && stages) {
    // Any action starting with "buy" counts, with or without only_if.
    bool any_buy = std::any_of(stages->begin(), stages->end(),
                               [](const Json& st) { return text::starts_with(json_string(st, "action"), "buy"); });
    if (!any_buy) {
      std::string joined = s.section("仓位计划").value_or("") + "\n" + s.section("加仓计划").value_or("");
      // Negated phrases are removed first, so a plan that only says not to build a position raises
      // no XREF_004, while a plain entry word still does.
      RE2::GlobalReplace(&joined, *P().negated_entry, "");
      if (text::contains(*P().entry_word, joined))
        issues.push_back(issue(
            "XREF_004", "error", "交易计划.md 提到入场/建仓/加仓, 但 stages 缺 buy stage -- 信号引擎不会触发入场提醒, 用户被误导",
            "二选一: 补一个 buy 入场 stage, 例 {\"id\": \"entry_1\", \"trigger\": \"ma_below\", \"ma_period\": 5, "
            "\"action\": \"buy\", \"qty\": 100, \"only_if\": \"no_position\"}; 或者把 .md 改成明确不入场 (例: 暂不建仓)."));
    }
  }
}

// BIZ_*: warnings for the user from the position the caller reports.
void position_rules(const Subject& s, const LintInput& in, Json& issues) {
  // These checks run only when the caller explicitly reports no position; an unset value skips
  // them.
  if (s.has_route() && in.has_position.has_value() && !*in.has_position) {
    bool unconditional_buy = false, waiting_entry = false, needs_position = false;
    if (const Json* stages = s.stages())
      for (const auto& st : *stages) {
        if (!st.is_object()) continue;
        std::string action = json_string(st, "action");
        // only_if is trimmed and lower-cased before comparison, so " No_Position " counts as
        // no_position.
        std::string only_if = text::lower_ascii(text::strip(json_string(st, "only_if")));
        bool buy = text::starts_with(action, "buy");
        // A buy with any other only_if, including none, is unconditional. A sell, or a buy that
        // requires a position, cannot fire without holdings.
        if (buy && only_if != "no_position" && only_if != "has_position") unconditional_buy = true;
        if (buy && only_if == "no_position") waiting_entry = true;
        if (text::starts_with(action, "sell") || (buy && only_if == "has_position")) needs_position = true;
      }
    // A missing triggered_stages is null and counts as never run; only a non-empty array or object
    // means stages have fired.
    const Json& fired = s.route->contains("triggered_stages") ? (*s.route)["triggered_stages"] : Json();
    const bool has_run = (fired.is_array() || fired.is_object()) ? !fired.empty() : false;
    const std::string state = has_run ? "已清仓" : "当前没持仓";
    // BIZ_001 takes precedence. BIZ_002 is raised only when no unconditional buy exists and no
    // no_position entry stage would open the position.
    if (unconditional_buy) {
      issues.push_back(issue("BIZ_001", "warn",
                             state + ", route 还挂着无条件买入档 (action=buy 没写 only_if) -- 到价还会再提醒一次, 本仓库不下单",
                             "不想再提醒就删掉这个 buy stage, 或者给它加 only_if=no_position.", "user"));
    } else if (needs_position && !waiting_entry) {
      issues.push_back(issue("BIZ_002", "warn",
                             has_run ? "已清仓, 计划失效 -- 请决定下一步"
                                     : "尚未建仓 -- 计划里的条件 (止损/止盈/加仓) 都要先有持仓才触发, 买入后才会生效",
                             "想让它自动入场, 补一个 action=buy + only_if=no_position 的 entry stage.", "user"));
    }
  }
  // Runs only for a positive reported position and a numeric target_max_pct parsed from the
  // position section.
  if (s.text && in.current_position_pct && *in.current_position_pct > 0) {
    Json pos = plan_md_io::parse_position_section(s.section("仓位计划").value_or(""));
    if (pos.is_object() && pos["target_max_pct"].is_number()) {
      double max = pos["target_max_pct"].get<double>();
      // A margin of 0.05 on the same scale: a max of 0.10 with current 0.20 warns (0.15 < 0.20),
      // while current 0.14 does not.
      if (max + 0.05 < *in.current_position_pct)
        issues.push_back(issue(
            "BIZ_003", "warn",
            "目标仓位上限 " + py::percent(max, 0) + " 低于当前实际持仓 " + py::percent(*in.current_position_pct, 0) +
                ", 这是减仓, 但 .md 没写清是不是用户要减",
            "仓位数字必须来自用户: 如果用户要求减仓, 当前操作建议段写明减仓和用户给的数字, 判断逻辑段复述理由; "
            "否则把目标上限调到不低于当前持仓; 拿不准就先问用户. 写计划前先看持仓."));
    }
  }
}

}  // namespace

// Replaces the reader under the lock; lints already running keep the copy they took.
void set_route_reader(RouteReader reader) {
  std::lock_guard lock(g_reader_mutex);
  g_route_reader = std::move(reader);
}

bool has_error(const Json& issues) {
  // Anything that is not an array has no errors; otherwise one "error" severity is enough.
  if (!issues.is_array()) return false;
  return std::any_of(issues.begin(), issues.end(), [](const Json& i) { return json_string(i, "severity") == "error"; });
}

Json lint_plan(const Identity& who, const LintInput& in) {
  // Reading may throw only from route_kind; other read failures leave parts absent.
  const Subject subject = load_subject(who, in);
  Json issues = Json::array();
  // Issues appear in group order: plan, route, cross-checks, then position.
  plan_rules(subject, issues);
  route_rules(subject, issues);
  cross_rules(subject, issues);
  position_rules(subject, in, issues);
  return issues;
}

}  // namespace marlo::library::lint
