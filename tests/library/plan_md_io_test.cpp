/*
 * Tests the markdown plan codec. parse_plan_md turns a plan into JSON by matching sections to
 * exact H2 anchors, reading the H1 and the meta comment, the action and position summaries, and
 * one scenario per H4 block under a known H3. validate_plan_md_text returns one structural message
 * or nothing. upsert_opt_tenor_section and parse_opt_rent write and read the option-rent section,
 * and extract_h2_section slices out one section.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library/plan_md_io.hpp"

namespace marlo::library::plan_md_io {
namespace {

// Ends every line with a newline, so joined documents keep their line breaks.
std::string lines(std::initializer_list<std::string> ls) {
  std::string out;
  for (const auto& l : ls) out += l + "\n";
  return out;
}

// A complete plan in the documented layout: the H1, a status quote, the meta comment, then the
// five anchored sections.
const std::string TENCENT = lines({
    "# 腾讯控股 (00700.HK) · 交易计划",
    "",
    "> 状态: 进行中 · 意图: 持有 · 周期: 波段",
    "<!-- meta: status=active intent=hold time_horizon=swing -->",
    "",
    "## 当前操作建议",
    "",
    "**继续持有** — 站稳 MA20",
    "理由: 回购托底",
    "",
    "## 仓位计划",
    "",
    "- 目标区间: 10% ~ 15%",
    "- 来源: 用户拍板",
    "",
    "## 出场计划",
    "",
    "### 止损",
    "",
    "#### 跌破 MA20 减半",
    "- 触发: 收盘价 < MA20",
    "- 动作: 市价卖出 50%",
    "",
    "## 加仓计划",
    "",
    "暂不加仓。",
    "",
    "## 判断逻辑",
    "",
    "回购持续, 估值偏低。",
});

// The same plan with the two machine-written tail sections and the footer.
const std::string WITH_TAIL = TENCENT + lines({
    "",
    "## 待确认信号",
    "<!-- pending-signals: 自动维护, 用户/AI 不要手改, Phase 3.3 会加 [接受]/[忽略] 按钮 -->",
    "",
    "> **到价提醒堆在这儿**. 实盘: 去券商 APP 自己挂, 回来点 [我已挂] / [忽略].",
    "",
    "### 2026-05-02",
    "",
    "- [ ] **15:30 · ma_cross·实盘** · 触发了**买入**条件 @ ¥380.000 (约 100 股) · 理由: 金叉",
    "  <!-- ps-id: live-2026-05-02-00700.HK-buy-153015 -->",
    "#### 不是场景 (在未知 H2 下)",
    "- 触发: 价格 >= 999 元",
    "",
    "## 自动信号流 (Wren 策略 + 实盘执行)",
    "<!-- auto-signals: 自动维护, 用户/AI 不要手改, 改了下次会被覆盖 -->",
    "",
    "### 2026-05-03",
    "",
    "| 时间 | 来源 | 动作 | 价格 | 数量 | 理由 |",
    "|---|---|---|---:|---:|---|",
    "| 10:01 | ma_cross·模拟 | 卖出 | 390.000 | 100 股 | 止盈 |",
    "",
    "<!-- plan_footer -->",
});

// Drops scenario ids, whose values the tests do not fix, so that two parses can be compared.
Json without_ids(Json plan) {
  if (plan.contains("scenarios"))
    for (auto& s : plan["scenarios"]) s.erase("id");
  return plan;
}

TEST(PlanParse, TheDocumentedExampleParsesToItsFields) {
  Json p = parse_plan_md(TENCENT);
  EXPECT_EQ(p["stock_code"], "00700.HK");
  EXPECT_EQ(p["stock_name"], "腾讯控股");
  EXPECT_EQ(p["status"], "active");
  EXPECT_EQ(p["intent"], "hold");
  EXPECT_EQ(p["time_horizon"], "swing");
  // The bold stance word maps to a key, the headline is the text after the dash, and the reason is
  // the text after the colon.
  EXPECT_EQ(p["summary"]["current_action"], (Json{{"stance", "hold"}, {"headline", "站稳 MA20"}, {"reason", "回购托底"}}));
  // Target percentages become fractions, so 10% is 0.1, and the source label maps to user.
  EXPECT_EQ(p["summary"]["position"], (Json{{"target_min_pct", 0.1}, {"target_max_pct", 0.15}, {"source", "user"}}));
  ASSERT_EQ(p["scenarios"].size(), 1u);
  const Json& s = p["scenarios"][0];
  EXPECT_TRUE(s["id"].get<std::string>().rfind("s_", 0) == 0);
  EXPECT_EQ(s["label"], "跌破 MA20 减半");
  // The H3 under the exit section sets the category, and the H4 gives the label.
  EXPECT_EQ(s["category"], "exit_stop");
  EXPECT_EQ(s["trigger"], (Json{{"type", "price_below"}, {"value", "MA20"}}));
  // Volume stays in percent (50.0), unlike the target fraction.
  EXPECT_EQ(s["action"], (Json{{"type", "sell_market"}, {"volume_pct", 50.0}}));
  EXPECT_EQ(s["note"], "");
  EXPECT_EQ(s["enabled"], true);
  EXPECT_TRUE(s["fired_at"].is_null());
  EXPECT_EQ(p["thesis"], "回购持续, 估值偏低。");
  // Without an option-rent section the key is present and null.
  EXPECT_TRUE(p["opt_rent"].is_null());
  // Key order of the answer is part of the interface.
  std::vector<std::string> keys;
  for (auto& [k, _] : p.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"stock_code", "stock_name", "intent", "time_horizon", "status", "thesis",
                                            "scenarios", "summary", "opt_rent"}));
}

TEST(PlanParse, MachineTailSectionsBelongToNoSectionAndParsingChangesNothing) {
  Json a = without_ids(parse_plan_md(TENCENT));
  // The pending and auto signal sections add nothing, not even the #### line with a trigger that
  // sits under an unknown H2.
  Json b = without_ids(parse_plan_md(WITH_TAIL));
  EXPECT_EQ(a, b) << b.dump(2);
  EXPECT_FALSE(validate_plan_md_text(WITH_TAIL).has_value());
  // The option-rent writer leaves every other byte where it was.
  Json payload = {{"stock_code", "00700.HK"}, {"tenor", "weekly"}, {"expiry", "2026-05-08"},
                  {"iv", 0.253},             {"put_d30_strike", 360}, {"as_of", "2026-05-04"}};
  std::string up = upsert_opt_tenor_section(WITH_TAIL, payload);
  std::string body = WITH_TAIL.substr(0, WITH_TAIL.size() - 1);  // the writer trims the document
  // The output starts with the whole input minus its last newline, so the writer only appended.
  ASSERT_EQ(up.rfind(body, 0), 0u) << up;
  // The scenarios still parse the same after the upsert.
  EXPECT_EQ(without_ids(parse_plan_md(up)).value("scenarios", Json()), a["scenarios"]);
}

TEST(PlanParse, EmptyInputIsAnEmptyObjectAndDefaultsApplyWithoutMeta) {
  // Empty input yields no keys at all, not the defaults.
  EXPECT_EQ(parse_plan_md(""), Json::object());
  Json p = parse_plan_md("# X (AAPL.US) · 交易计划\n");
  // With an H1 but no meta comment, intent, horizon and status take defaults, and summary and
  // scenarios are present but empty.
  EXPECT_EQ(p["intent"], "observe");
  EXPECT_EQ(p["time_horizon"], "swing");
  EXPECT_EQ(p["status"], "active");
  EXPECT_EQ(p["summary"], Json::object());
  EXPECT_EQ(p["scenarios"], Json::array());
}

TEST(PlanParse, H1Lines) {
  // Separators may be the middle dot, a hyphen, a bullet or the katakana middle dot, with trailing
  // or ideographic spaces. The name may hold parentheses. A title not ending in the plan word, or
  // not at H1, leaves both fields empty.
  struct Case {
    std::string line;
    std::string name, code;
  } cases[] = {
      {"# 比亚迪(H) (01211.HK) · 交易计划", "比亚迪(H)", "01211.HK"},
      {"# 腾讯 (00700.HK) - 交易计划", "腾讯", "00700.HK"},
      {"# 腾讯 (00700.HK) • 交易计划", "腾讯", "00700.HK"},
      {"# 腾讯 (00700.HK) ・ 交易计划  ", "腾讯", "00700.HK"},
      {"#\u3000苹果\u3000(AAPL.US)\u3000·\u3000交易计划", "苹果", "AAPL.US"},  // ideographic spaces
      {"# 腾讯 (00700.HK) · 计划", "", ""},
      {"## 腾讯 (00700.HK) · 交易计划", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Json p = parse_plan_md(c.line + "\n");
    // The fields are present as empty strings, since an inserted null would not equal the expected
    // "".
    EXPECT_EQ(p["stock_name"], c.name);
    EXPECT_EQ(p["stock_code"], c.code);
  }
}

TEST(PlanParse, HeadingsMustMatchAnchorsExactly) {
  // Numbered, shortened or decorated headings miss the anchor, so the section is ignored.
  for (std::string heading : {"## 一、当前操作建议", "## 1. 当前操作建议", "## 当前操作", "## 🎯 当前操作建议"}) {
    SCOPED_TRACE(heading);
    std::string doc = "# A (1.HK) · 交易计划\n" + heading + "\n**加仓** — 放量\n";
    EXPECT_EQ(parse_plan_md(doc)["summary"], Json::object());
  }
  // A suffix after the anchor also breaks the match, so no scenarios are read.
  std::string doc = "# A (1.HK) · 交易计划\n## 出场计划 (止盈止损)\n### 止损\n#### x\n- 触发: 跌破 10\n";
  EXPECT_TRUE(parse_plan_md(doc)["scenarios"].empty());
}

TEST(PlanParse, ActionSection) {
  // The en dash and the hyphen split the headline too, and English stance words match in any case.
  // The last reason line wins, with either colon. A placeholder line is skipped, and a bare stance
  // takes the next line as its headline. A later stance replaces an earlier one, but the first
  // headline stays. A reason alone defaults the stance to watch.
  struct Case {
    std::vector<std::string> body;
    Json expected;
  } cases[] = {
      {{"**继续观察** – 等回踩"}, {{"stance", "watch"}, {"headline", "等回踩"}, {"reason", ""}}},
      {{"**Reduce** - 高位", "理由: 一", "理由：二"}, {{"stance", "reduce"}, {"headline", "高位"}, {"reason", "二"}}},
      {{"*(尚未制定)*", "**清仓**", "风险过大"}, {{"stance", "exit"}, {"headline", "风险过大"}, {"reason", ""}}},
      {{"**先别动** — 观望", "**加仓**"}, {{"stance", "add"}, {"headline", "观望"}, {"reason", ""}}},
      {{"理由: 只有理由"}, {{"stance", "watch"}, {"headline", ""}, {"reason", "只有理由"}}},
      {{"普通一句话"}, nullptr},
      {{"", "*(尚未制定, 把你想执行的条件说给右侧)*"}, nullptr},
  };
  for (const auto& c : cases) {
    std::string doc = "## 当前操作建议\n";
    for (const auto& l : c.body) doc += l + "\n";
    SCOPED_TRACE(doc);
    Json s = parse_plan_md(doc)["summary"];
    // A null expectation means the key must be absent.
    if (c.expected.is_null()) EXPECT_FALSE(s.contains("current_action"));
    else EXPECT_EQ(s["current_action"], c.expected);
  }
}

TEST(PlanParse, PositionTargets) {
  // A range may use ~, an em dash or full-width digits. A single value serves as both ends, and <=
  // or >= sets only one end.
  struct Case {
    std::string line;
    Json min, max;
  } cases[] = {
      {"- 目标区间: 10% ~ 15%", 0.1, 0.15},
      {"- 目标区间：<= 20%", nullptr, 0.2},
      {"- 目标区间: >= 5%", 0.05, nullptr},
      {"- 目标区间: 8%", 0.08, 0.08},
      {"- 目标区间: 5%—10%", 0.05, 0.1},
      {"- 目标区间: １０% ~ １５%", 0.1, 0.15},  // full-width digits are digits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_TRUE(is_target_line(c.line));
    Json p = parse_plan_md("## 仓位计划\n" + c.line + "\n")["summary"]["position"];
    EXPECT_EQ(p["target_min_pct"], c.min);
    EXPECT_EQ(p["target_max_pct"], c.max);
    // The source defaults to ai when only a target is given.
    EXPECT_EQ(p["source"], "ai");
  }
  // Trailing words, another label or a missing bullet all fail is_target_line, and then no
  // position is recorded.
  for (std::string bad : {"- 目标区间: 10%-15% 左右", "- 目标仓位占总资产比例：10%", "目标区间: 10%"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_target_line(bad));
    EXPECT_FALSE(parse_plan_md("## 仓位计划\n" + bad + "\n")["summary"].contains("position"));
  }
  // Known labels map to keys, and an unknown label is kept as written. A source line on its own
  // still creates a position with null targets.
  struct Src {
    std::string label, key;
  } sources[] = {{"AI建议", "ai"}, {"手动设置", "user"}, {"Osprey 风控", "risk_config"}, {"朋友说的", "朋友说的"}};
  for (const auto& s : sources) {
    Json p = parse_plan_md("## 仓位计划\n- 来源： " + s.label + "\n")["summary"]["position"];
    EXPECT_EQ(p["source"], s.key);
    EXPECT_TRUE(p["target_min_pct"].is_null());
  }
}

// Places the lines under one H4 in the given section and H3 and returns its scenario, or null if
// none is parsed.
Json first_scenario(const std::string& block_lines, const std::string& section = "出场计划",
                    const std::string& h3 = "止损") {
  Json p = parse_plan_md("## " + section + "\n### " + h3 + "\n#### 场景\n" + block_lines);
  return p["scenarios"].empty() ? Json() : p["scenarios"][0];
}

TEST(PlanParse, Triggers) {
  // >= and <= map to above and below, and Chinese comparison words work too. References are
  // normalized to MA60 or cost, and a multiplier after a reference is dropped, leaving MA20. A
  // malformed number, or a strict > on profit, falls back to manual. Profit and loss percentages
  // become fractions, so 20% becomes 0.2.
  struct Case {
    std::string text;
    Json expected;
  } cases[] = {
      {"价格 >= 160 元", {{"type", "price_above"}, {"value", 160.0}}},
      {"收盘价 < MA20 * 0.99", {{"type", "price_below"}, {"value", "MA20"}}},
      {"突破ma60", {{"type", "price_above"}, {"value", "MA60"}}},
      {"收盘价 大于等于 成本", {{"type", "price_above"}, {"value", "cost"}}},
      {"跌破 COST", {{"type", "price_below"}, {"value", "cost"}}},
      {"价格≤ 12.5", {{"type", "price_below"}, {"value", 12.5}}},
      {"价格 < 1.2.3", {{"type", "manual"}}},
      {"浮盈 >= 20%", {{"type", "profit_above"}, {"value", 0.2}}},
      {"浮盈 > 20%", {{"type", "manual"}}},
      {"浮亏 ≥ 8%", {{"type", "loss_below"}, {"value", 0.08}}},
      {"ATR跟踪止损(k=2.5)", {{"type", "atr_stop"}, {"k", 2.5}}},
      {"atr 止损 k = 3", {{"type", "atr_stop"}, {"k", 3.0}}},
      {"时间到达 14:50", {{"type", "time_after"}, {"value", "14:50"}}},
      {"命中利空关键词 (减持)", {{"type", "news_keyword"}}},
      {"人工监控", {{"type", "manual"}}},
      {"看心情", {{"type", "manual"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(first_scenario("- 触发: " + c.text + "\n")["trigger"], c.expected);
  }
}

TEST(PlanParse, Actions) {
  // Share counts are truncated to whole numbers (200.7 becomes 200), and a price follows @. An
  // unreadable quantity is left out, and anything unrecognized becomes notify.
  struct Case {
    std::string text;
    Json expected;
  } cases[] = {
      {"市价卖出 100%", {{"type", "sell_market"}, {"volume_pct", 100.0}}},
      {"限价买入 500 股 @ 14.5 元", {{"type", "buy_limit"}, {"qty", 500}, {"price", 14.5}}},
      {"限价买入 200.7股", {{"type", "buy_limit"}, {"qty", 200}}},
      {"限价卖出 30% @ 20", {{"type", "sell_limit"}, {"volume_pct", 30.0}, {"price", 20.0}}},
      {"市价买入", {{"type", "buy_market"}}},
      {"市价买入 一些", {{"type", "buy_market"}}},
      {"人工监控 (notify)", {{"type", "notify"}}},
      {"只提醒", {{"type", "notify"}}},
      {"暂停整个计划", {{"type", "pause"}}},
      {"随便", {{"type", "notify"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(first_scenario("- 动作: " + c.text + "\n")["action"], c.expected);
  }
}

TEST(PlanParse, ScenarioBlocks) {
  // The markers set enabled and fired_at. The indented free line and the unknown bullet join into
  // the note with a space, and the bullet text is kept as written.
  Json s = first_scenario("- 触发: 价格 >= 10\n- *(已禁用)*\n- *已触发于 2026-05-17 10:31*\n  自由文字一\n- 其它: 二\n");
  EXPECT_EQ(s["enabled"], false);
  EXPECT_EQ(s["fired_at"], "2026-05-17 10:31");
  EXPECT_EQ(s["note"], "自由文字一 - 其它: 二");
  // A 说明 bullet becomes the whole note, and the free line after it is dropped.
  EXPECT_EQ(first_scenario("- 说明: 硬止损\n自由\n")["note"], "硬止损");
  // Categories of both sections; unknown H3 and H4 without H3 are dropped.
  std::string doc = lines({"## 出场计划", "#### 无 H3", "- 触发: 价格 >= 1", "### 止盈", "#### a", "### 条件单",
                           "#### dropped", "### 通知", "#### b", "## 加仓计划", "### 跌补加仓", "#### c",
                           "### 突破", "#### d", "### 止损", "#### not an add category"});
  // Under exit, a 止盈 H3 gives exit_take and a 通知 H3 gives other. Under add, 跌补加仓 gives add_dip and
  // 突破 gives add_breakout. The unknown exit H3, the H4 before any H3, and 止损 under add yield
  // nothing.
  Json sc = parse_plan_md(doc)["scenarios"];
  std::vector<std::string> got;
  for (auto& x : sc) got.push_back(x["label"].get<std::string>() + ":" + x["category"].get<std::string>());
  EXPECT_EQ(got, (std::vector<std::string>{"a:exit_take", "b:other", "c:add_dip", "d:add_breakout"}));
}

TEST(PlanParse, AnchorRepeatedConcatenatesAndThesisPlaceholderIsEmpty) {
  // Repeated anchors join with a newline, and the unknown H2 between them stays out.
  Json p = parse_plan_md("## 判断逻辑\n一\n## 其它\n不算\n## 判断逻辑\n二\n");
  EXPECT_EQ(p["thesis"], "一\n二");
  // The placeholder thesis counts as empty.
  EXPECT_EQ(parse_plan_md("## 判断逻辑\n\n*(尚未填写)*\n")["thesis"], "");
}

TEST(PlanValidate, Messages) {
  // A valid plan gives nullopt. Otherwise the message reports empty or whitespace-only text, a
  // missing H1, or the missing H2 anchors in canonical order, and a numbered heading counts as
  // missing. The stub from opt_observe_stub passes.
  struct Case {
    std::string text;
    std::optional<std::string> msg;
  } cases[] = {
      {"", "内容为空"},
      {"  \n\t", "内容为空"},
      {"## 当前操作建议\n", "缺少 H1 标题行 (# <股票名> (<代码>) · 交易计划)"},
      {"# A (1.HK) · 交易计划\n## 当前操作建议\n## 仓位计划\n## 出场计划\n",
       "缺少必要的 H2 标题: ## 加仓计划, ## 判断逻辑"},
      {"# A (1.HK) · 交易计划\n## 1. 当前操作建议\n## 仓位计划\n## 出场计划\n## 加仓计划\n## 判断逻辑\n",
       "缺少必要的 H2 标题: ## 当前操作建议"},
      {TENCENT, std::nullopt},
      {opt_observe_stub("", "00700.HK"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(validate_plan_md_text(c.text), c.msg);
  }
}

TEST(OptRent, UpsertAddsReplacesAndKeepsOneLedgerRowPerDistinctNote) {
  Json payload = {{"stock_code", "AAPL.US"}, {"stock_name", "苹果"}, {"tenor", "monthly"},
                  {"expiry", "2026-06-19"},  {"iv", 0.253},          {"implied_move", 0.05},
                  {"put_d30_strike", 180},  {"put_d30_mid", 2.5},   {"put_d20_strike", 170.5},
                  {"yield30", "0.12"},       {"as_of", "2026-05-04T10:00:00+08:00"}};
  // Upserting into empty text builds a whole valid plan, titled from stock_name and stock_code.
  std::string first = upsert_opt_tenor_section("", payload);
  EXPECT_FALSE(validate_plan_md_text(first).has_value()) << first;
  EXPECT_EQ(first.rfind("# 苹果 (AAPL.US) · 交易计划\n", 0), 0u);
  Json opt = parse_opt_rent(first);
  // The monthly tenor shows as its label. Fractions become one-decimal percentages: 0.253 gives
  // 25.3%, and the string "0.12" gives 12.0%. The strike joins the mid price at two decimals, as
  // 180 @ 2.50.
  EXPECT_EQ(opt["tenor"], "下月");
  EXPECT_EQ(opt["iv"], "25.3%");
  EXPECT_EQ(opt["implied_move"], "5.0%");
  EXPECT_EQ(opt["put30"], "180 @ 2.50");
  EXPECT_EQ(opt["put20"], "170.5");
  EXPECT_EQ(opt["yield30"], "12.0%");
  // The ledger row is built from the date part of as_of, the tenor, the expiry and both puts.
  EXPECT_EQ(opt["ledger"], (Json{"2026-05-04 · 下月 · 2026-06-19 · 卖出看跌 180 @ 2.50 · 更远 170.5"}));

  std::string again = upsert_opt_tenor_section(first, payload);
  // The same payload again changes nothing, and the ledger row is not duplicated.
  EXPECT_EQ(again, first);
  payload["as_of"] = "2026-05-11";
  // A new as_of date adds a second row.
  std::string second = upsert_opt_tenor_section(again, payload);
  EXPECT_EQ(parse_opt_rent(second)["ledger"].size(), 2u);
  // parse_plan_md exposes the same section under opt_rent.
  EXPECT_EQ(parse_plan_md(second)["opt_rent"]["ledger"].size(), 2u);
}

TEST(OptRent, SectionBetweenOtherSectionsIsReplacedInPlace) {
  std::string doc = TENCENT + "\n## 期权收租\n\n### 当前档\n\n- 档位：下周\n\n### 台账\n\n- 旧行\n\n## 待确认信号\n尾巴\n";
  // A dte45 tenor shows as 45 days, and the non-numeric iv and as_of values do not stop the write.
  Json payload = {{"tenor", "dte45"}, {"expiry", "x"}, {"iv", "n/a"}, {"as_of", "bad"}};
  std::string out = upsert_opt_tenor_section(doc, payload);
  // The current tier is rewritten, and the old ledger row is kept with a new one appended after
  // it.
  EXPECT_NE(out.find("- 档位：45 天\n- 到期：x\n\n### 台账\n\n- 旧行\n- "), std::string::npos) << out;
  // A non-numeric iv leaves out the IV line.
  EXPECT_EQ(out.find("- IV："), std::string::npos);
  EXPECT_NE(out.find("## 待确认信号\n尾巴\n"), std::string::npos);
  EXPECT_EQ(out.rfind(TENCENT, 0), 0u);
  // A section with no tier fields and no ledger rows parses as null.
  EXPECT_TRUE(parse_opt_rent("## 期权收租\n\n### 当前档\n\n### 台账\n").is_null());
}

TEST(Sections, ExtractH2Section) {
  // The slice starts right after the heading line, keeping the blank line, and ends before the
  // next H2.
  EXPECT_EQ(extract_h2_section(TENCENT, "加仓计划"), std::optional<std::string>("\n暂不加仓。\n"));
  // A heading at the very end gives an empty slice, and a missing heading gives nullopt.
  EXPECT_EQ(extract_h2_section("## 判断逻辑", "判断逻辑"), std::optional<std::string>(""));
  EXPECT_FALSE(extract_h2_section(TENCENT, "摘要").has_value());
}

}  // namespace
}  // namespace marlo::library::plan_md_io
