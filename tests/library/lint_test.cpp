/*
 * Tests the plan linter. It takes an identity and a LintInput, which holds the stock code,
 * optional plan text, an optional route, an auto-load flag and, optionally, whether the stock is
 * held and at what fraction. It returns an array of issues, each with a code, a message and an
 * audience. PLAN_ rules check the markdown, ROUTE_ rules the route stages, XREF_ rules any
 * disagreement between the two, and BIZ_ rules conflicts with the holding. With auto-load on and
 * no text or route given, the linter reads the stored plan and asks a pluggable route reader.
 */
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "library/lint.hpp"
#include "library/plan_md_io.hpp"
#include "support/scoped.hpp"
#include "support/temp_data_root.hpp"

namespace marlo::library::lint {
namespace {

// Builds a plan with the H1 line and all five required H2 sections, so a test can vary one section
// while the structure stays valid.
std::string plan(const std::string& action, const std::string& position, const std::string& exit,
                 const std::string& add) {
  return "# 腾讯 (00700.HK) · 交易计划\n## 当前操作建议\n" + action + "\n## 仓位计划\n" + position +
         "\n## 出场计划\n" + exit + "\n## 加仓计划\n" + add + "\n## 判断逻辑\n逻辑\n";
}

const std::string GOOD_EXIT = "### 止损\n#### 破位\n- 触发: 价格 <= 250 元\n- 动作: 市价卖出 100%";
const std::string GOOD_POS = "- 目标区间: 5% ~ 10%";
// Hold stance, a 5-10% target, a price stop at 250 that sells everything, and an add section that
// declines to add, so the PLAN_ rules pass.
const std::string GOOD = plan("**继续持有** — 站稳 MA20", GOOD_POS, GOOD_EXIT, "暂不加仓，等待回调");

// The shape of a stored route: stages under custom_params, plus the ids of stages that have
// already fired.
Json route_with(Json stages, Json triggered = Json::array()) {
  return Json{{"custom_params", {{"stages", stages}}}, {"triggered_stages", triggered}};
}
// The sl_ prefix marks a stop loss. 252 is close enough to the plan's 250 that the clean case
// reports nothing, while 240 draws XREF_001.
const Json STOP_252 = {{"id", "sl_abs"}, {"trigger", "price_below"}, {"value", 252}, {"action", "sell_pct"}};

// Keeps the issue order, because the expected lists are compared in order.
std::vector<std::string> codes(const Json& issues) {
  std::vector<std::string> out;
  for (const auto& i : issues) out.push_back(i["code"]);
  return out;
}

TEST(PlanLint, InputsToIssueCodes) {
  // LintInput fields by position are code, text, route and auto-load, then optionally holding and
  // holding fraction. With the holding missing, no BIZ_ issue appears in these cases.
  struct Case {
    const char* name;
    LintInput in;
    std::vector<std::string> expected;
  } cases[] = {
      {"clean plan and route", {"00700.HK", GOOD, route_with({STOP_252}), false}, {}},
      {"empty text is still checked", {"00700.HK", "", std::nullopt, false}, {"PLAN_001"}},
      {"target written another way",
       {"00700.HK", plan("x", "- 目标仓位占总资产比例：10%", GOOD_EXIT, "暂不加仓"), route_with({STOP_252}), false},
       {"PLAN_002"}},
      {"bare stop bullet",
       {"00700.HK", plan("x", GOOD_POS, "- 止损线: -8%", "维持空仓"), route_with({STOP_252}), false},
       {"PLAN_004"}},
      {"exit without numbers",
       {"00700.HK", plan("x", GOOD_POS, "看情况", "暂不加仓"), route_with({STOP_252}), false},
       {"PLAN_003", "PLAN_004"}},
      {"add without structure or skip phrase",
       {"00700.HK", plan("x", GOOD_POS, GOOD_EXIT, "回调就买"), route_with({STOP_252, {{"action", "buy"}, {"only_if", "no_position"}}}), false},
       {"PLAN_004"}},
      {"time stop is no stop loss",
       {"00700.HK", GOOD, route_with({{{"id", "t1"}, {"trigger", "time_stop"}, {"action", "sell_pct"}}}), false},
       {"ROUTE_001"}},
      {"sl_ id satisfies the stop rule",
       {"00700.HK", GOOD, route_with({{{"id", "sl_custom"}, {"trigger", "whatever"}}}), false}, {}},
      {"empty stage list", {"00700.HK", GOOD, route_with(Json::array()), false}, {"ROUTE_001"}},
      {"arithmetic in values",
       {"00700.HK", GOOD,
        route_with({STOP_252,
                    {{"trigger", "price_below"}, {"value", "MA20 * 0.99"}},
                    {{"value", "MA20"}},
                    {{"value", "-3"}},
                    {{"value", "cost - 2"}}}),
        false},
       {"ROUTE_004", "ROUTE_004"}},
      {"plan without route", {"00700.HK", GOOD, std::nullopt, false}, {"XREF_002"}},
      {"route without plan", {"00700.HK", std::nullopt, route_with({STOP_252}), false}, {"XREF_003"}},
      {"exit prices disagree",
       {"00700.HK", GOOD, route_with({{{"id", "sl"}, {"trigger", "price_below"}, {"value", 240}, {"action", "sell_pct"}}}),
        false},
       {"XREF_001"}},
      {"entry promised without buy stage",
       {"00700.HK", plan("x", GOOD_POS + "\n等回调到 MA5 附近再建仓", GOOD_EXIT, "暂不加仓"), route_with({STOP_252}), false},
       {"XREF_004"}},
      {"entry explicitly not planned",
       {"00700.HK", plan("x", GOOD_POS + "\n暂不建仓", GOOD_EXIT, "暂不加仓"), route_with({STOP_252}), false}, {}},
      {"not holding, only a sell stage",
       {"00700.HK", GOOD, route_with({STOP_252}), false, false}, {"BIZ_002"}},
      {"not holding, entry waiting",
       {"00700.HK", GOOD, route_with({STOP_252, {{"action", "buy"}, {"only_if", " No_Position "}}}), false, false}, {}},
      {"not holding, unconditional buy",
       {"00700.HK", GOOD, route_with({STOP_252, {{"action", "buy_limit"}}}), false, false}, {"BIZ_001"}},
      {"holding unknown: no business warning",
       {"00700.HK", GOOD, route_with({STOP_252}), false, std::nullopt}, {}},
      {"target far below the holding",
       {"00700.HK", GOOD, route_with({STOP_252}), false, true, 0.5}, {"BIZ_003"}},
      {"target within five points", {"00700.HK", plan("x", "- 目标区间: 45%", GOOD_EXIT, "暂不加仓"), route_with({STOP_252}), false, true, 0.5},
       {}},
  };
  Identity who{"u", "live", "", ""};
  // An empty string is linted as text and fails only PLAN_001, with no XREF_002 even though the
  // route is missing. An sl_ id counts as a stop whatever its trigger, but a time_stop does not.
  // 'MA20' and '-3' pass, while 'MA20 * 0.99' and 'cost - 2' each draw ROUTE_004. only_if matches
  // ignoring spaces and case. A 10% cap under a 50% holding is BIZ_003, but a 45% target lies
  // within five points.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json issues = lint_plan(who, c.in);
    EXPECT_EQ(codes(issues), c.expected) << issues.dump(2);
  }
}

TEST(PlanLint, MessagesAudiencesAndSeverity) {
  Identity who{"u", "live", "", ""};
  // The action section quotes a spot price and the day's move, which PLAN_005 flags.
  Json snap = lint_plan(who, {"00700.HK", plan("**继续观察** — 现价 19.20 乖离过大\n理由: 今日暴涨 +13%\n支撑 18.5 元", GOOD_POS,
                                               GOOD_EXIT, "暂不加仓"),
                              route_with({STOP_252}), false});
  ASSERT_EQ(codes(snap), (std::vector<std::string>{"PLAN_005"}));
  // The message quotes each matched fragment in the order found.
  EXPECT_EQ(snap[0]["msg"], "当前操作建议段写了当日快照价/涨跌幅 ('现价 19.20', '今日暴涨 +13%') -- 卡片永不刷新, 明天就跟实时价打架");
  // PLAN_005 counts as an error for has_error.
  EXPECT_TRUE(has_error(snap));

  Json x = lint_plan(who, {"00700.HK", GOOD, route_with({{{"id", "s"}, {"trigger", "price_below"}, {"value", 240}, {"action", "sell_pct"}}}), false});
  // Both price lists are printed with one decimal place.
  EXPECT_EQ(x[0]["msg"], "交易计划.md 出场价 [250.0] 跟 route stages 卖侧价 [240.0] 不一致");

  // Not holding, with the stop sl_abs already fired. This single BIZ message takes the place of
  // the sell-only warning, goes to the user, and is not an error.
  Json biz = lint_plan(who, {"00700.HK", GOOD, route_with({STOP_252}, Json::array({"sl_abs"})), false, false});
  ASSERT_EQ(biz.size(), 1u);
  EXPECT_EQ(biz[0]["msg"], "已清仓, 计划失效 -- 请决定下一步");
  EXPECT_EQ(biz[0]["audience"], "user");
  EXPECT_FALSE(has_error(biz));

  // A 10% cap against a holding of 0.5, printed as 50%.
  Json b3 = lint_plan(who, {"00700.HK", GOOD, route_with({STOP_252}), false, true, 0.5});
  EXPECT_EQ(b3[0]["msg"], "目标仓位上限 10% 低于当前实际持仓 50%, 这是减仓, 但 .md 没写清是不是用户要减");
  EXPECT_EQ(b3[0]["audience"], "ai");

  Json r4 = lint_plan(who, {"00700.HK", GOOD, route_with({STOP_252, {{"value", "MA20*0.99"}}}), false});
  // The stage index in the message counts from zero.
  EXPECT_EQ(r4[0]["msg"], "stages[1].value 含算术表达式 ('MA20*0.99') — 引擎不解析, 信号不会触发");
  Json s1 = lint_plan(who, {"00700.HK", "# x", std::nullopt, false});
  // The structure failure quotes the validator's own message after a fixed prefix.
  EXPECT_EQ(s1[0]["msg"], "交易计划.md 结构不合法: 缺少 H1 标题行 (# <股票名> (<代码>) · 交易计划)");
}

TEST(PlanLint, AutoLoadReadsTheStoredPlan) {
  // The temporary data root keeps this test's stored plans apart from other tests.
  testing::TempDataRoot root;
  Identity who{"u", "live", "", ""};
  ASSERT_TRUE(plan_md_io::write_plan_md_raw(who, "00700.HK", "腾讯", GOOD).has_value());
  // Auto-load finds the stored plan but no route, hence XREF_002.
  Json issues = lint_plan(who, {"00700.HK", std::nullopt, std::nullopt, true});
  EXPECT_EQ(codes(issues), (std::vector<std::string>{"XREF_002"}));
  // With nothing stored for the code there is nothing to lint, and that is not an error.
  EXPECT_EQ(lint_plan(who, {"09988.HK", std::nullopt, std::nullopt, true}), Json::array());
}

TEST(PlanLint, AutoLoadAsksTheRouteReaderForTheModesRoute) {
  testing::TempDataRoot root;
  Identity who{"u", "sim", "", ""};
  std::vector<std::string> asked;
  // The hook installs the recording reader and restores an empty reader when the test ends. That
  // also undoes the later direct set_route_reader.
  testing::ScopedHook reader(
      set_route_reader,
      RouteReader([&](const Identity& w, std::string_view code, std::string_view kind) -> std::optional<Json> {
        asked.push_back(w.user_id + " " + std::string(code) + " " + std::string(kind));
        return route_with(Json::array());
      }),
      RouteReader());
  // The reader's empty stage list trips ROUTE_001. No plan is stored for this sim identity, so the
  // route stands alone and draws XREF_003.
  EXPECT_EQ(codes(lint_plan(who, {"00700.HK", std::nullopt, std::nullopt, true})),
            (std::vector<std::string>{"ROUTE_001", "XREF_003"}));
  // The reader is called once, with the identity's mode passed as the kind.
  EXPECT_EQ(asked, (std::vector<std::string>{"u 00700.HK sim"}));

  // A reader that fails leaves the rules without a route; the failure is logged.
  testing::LogCapture capture;
  set_route_reader([](const Identity&, std::string_view, std::string_view) -> std::optional<Json> {
    throw std::runtime_error("disk on fire");
  });
  // The exception is caught, and linting goes on without a route. With no plan stored either, it
  // reports nothing.
  EXPECT_EQ(lint_plan(who, {"00700.HK", std::nullopt, std::nullopt, true}), Json::array());
  std::vector<std::string> logs;
  for (const auto& line : capture.lines()) logs.push_back(line.printed());
  EXPECT_EQ(logs, (std::vector<std::string>{"[lint] 读 route 失败 00700.HK: disk on fire"}));
}

TEST(PlanFiles, WriteReadListAndReadsCreateNothing) {
  testing::TempDataRoot root;
  Identity who{"u", "sim", "", ""};
  // write returns the path of the written file. It sits in a folder named code-name, which also
  // gets a _project.json.
  auto path = plan_md_io::write_plan_md_raw(who, "00700.HK", "腾讯控股", GOOD);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->parent_path().filename(), "00700.HK-腾讯控股");
  EXPECT_TRUE(std::filesystem::exists(path->parent_path() / "_project.json"));
  EXPECT_EQ(plan_md_io::read_plan_md_raw(who, "00700.HK"), std::optional<std::string>(GOOD));
  auto parsed = plan_md_io::read_plan_md(who, "00700.HK");
  ASSERT_TRUE(parsed.has_value());
  // The parsed name comes from the H1 line, not from the folder name.
  EXPECT_EQ((*parsed)["stock_name"], "腾讯");
  EXPECT_FALSE(plan_md_io::read_plan_md(who, "AAPL.US", "Apple").has_value());
  // A read for a stock with nothing stored creates no folder, even when a name is given.
  EXPECT_FALSE(std::filesystem::exists(root.path() / "users" / "u" / "sim" / "projects" / "stocks" / "AAPL.US-Apple"));
  // Empty codes and codes with path parts are refused.
  EXPECT_FALSE(plan_md_io::write_plan_md_raw(who, "", "x", GOOD).has_value());
  EXPECT_FALSE(plan_md_io::write_plan_md_raw(who, "../x", "x", GOOD).has_value());
  // Written without checks, even though it has no heading.
  plan_md_io::write_plan_md_raw(who, "AAPL.US", "Apple", "no heading at all\n");
  Json all = plan_md_io::list_all_plans(who);
  ASSERT_EQ(all.size(), 2u);
  std::set<std::string> got;
  for (const auto& p : all) got.insert(p["stock_code"].get<std::string>() + "/" + p["stock_name"].get<std::string>());
  // The headingless plan is listed under the name passed to write. The entries are compared as a
  // set because the list order is not pinned.
  EXPECT_EQ(got, (std::set<std::string>{"00700.HK/腾讯", "AAPL.US/Apple"}));
  EXPECT_TRUE(all[0].contains("_mtime"));
}

}  // namespace
}  // namespace marlo::library::lint
