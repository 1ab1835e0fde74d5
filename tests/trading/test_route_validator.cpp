/*
 * Table-driven checks of the route attach validator: each case feeds code, key, max, stop and
 * params to validate_attach and expects an exact, ordered list of error objects, `ok` true only
 * when that list is empty, and never a warning. The fixture pins the strategy list to three names,
 * so "unknown key" messages and suggestions are deterministic. Separate tests cover the rendered
 * summary, a failing or empty strategy list, and the update path that checks only PriceTarget
 * stages.
 */
#include "trading/route_validator.hpp"
#include "trading_fixture.hpp"

using marlo::Json;
namespace rv = marlo::trading::route_validator;

namespace {

class RouteValidator : public marlo::testing::TradingTest {
 protected:
  // The known keys come from this list, so the unknown-key case expects these three names in this
  // order and "PriceTarget", the first, as the suggestion.
  RouteValidator() {
    rv::set_strategy_lister([] { return std::vector<std::string>{"PriceTarget", "RSI-14", "Breakout"}; });
  }
  // Resetting to nullptr keeps this fixed list from reaching later tests.
  ~RouteValidator() override { rv::set_strategy_lister(nullptr); }
};

// A missing key and an explicit null both become a null Json, so `{{"code", nullptr}}` in a case
// stands for an absent field.
Json arg(const Json& in, const char* key) { return in.contains(key) ? in[key] : Json(); }

// The validator takes its fields positionally in this order: code, key, max, stop, params.
rv::ValidationResult attach(const Json& in) {
  return rv::validate_attach(arg(in, "code"), arg(in, "key"), arg(in, "max"), arg(in, "stop"), arg(in, "params"));
}

// Wraps a parsed JSON array as `{"stages": [...]}`, the custom-params shape that PriceTarget
// expects.
Json stages(const char* text) { return Json{{"stages", Json::parse(text)}}; }

// One validator case: `name` names the gtest instance, and `errors` is JSON text parsed when the
// test runs.
struct Case {
  const char* name;
  Json input;      // code, key, max, stop, params; missing = absent
  const char* errors;  // expected errors, in order, as JSON
};
// gtest calls this to label a failing parameter, so the output shows the case name instead of raw
// bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A valid PriceTarget attach with one sell stage and no max or stop; each entry of `extra`
// overwrites or adds one top-level field, so `base({{"max", 0.3}})` only adds max.
Json base(Json extra = Json::object()) {
  Json in = {{"code", "00700.HK"}, {"key", "PriceTarget"},
             {"params", stages(R"j([{"id":"sl_1","trigger":"price_below","value":242,"action":"sell_pct"}])j")}};
  for (auto& [k, v] : extra.items()) in[k] = v;
  return in;
}

// Builds a base input whose params hold a single stage, optionally under another code, for cases
// that probe one stage field.
Json with_stage(const char* stage_json, const char* code = "00700.HK") {
  return base({{"code", code}, {"params", stages((std::string("[") + stage_json + "]").c_str())}});
}

class ValidatorCases : public RouteValidator, public ::testing::WithParamInterface<Case> {};

// Every case checks three things: the errors match exactly and in order, `ok` agrees with whether
// errors is empty, and warnings stay an empty array.
TEST_P(ValidatorCases, ErrorsInOrder) {
  const auto& c = GetParam();
  auto r = attach(c.input);
  Json expected = Json::parse(c.errors);
  // On failure, dump(1) prints the actual errors indented, which makes the mismatch easier to
  // read.
  EXPECT_EQ(r.errors, expected) << r.errors.dump(1);
  EXPECT_EQ(r.ok, expected.empty());
  EXPECT_EQ(r.warnings, Json::array());
}

// Cases on the top-level fields. The numbers pin the percent-versus-ratio reading: max 30 suggests
// 0.3, 150 is over range and suggests 1.0, and -0.1 suggests 0.0. Stop 8 suggests 0.08, 0.6 (above
// the 0.5 cap) is read as a percent and suggests 0.006, 51 still suggests 0.51, and 80 is over
// range and suggests 0.5. A lower-case code is accepted, "RSI" passes as a prefix of a known key,
// and a key with ".." is rejected by its shape. The last case shows that every field is reported,
// in field order.
INSTANTIATE_TEST_SUITE_P(
    Fields, ValidatorCases,
    ::testing::Values(
        Case{"all_good", base({{"max", 0.3}, {"stop", 0.1}}), "[]"},
        Case{"code_lower_case_is_normalised", base({{"code", "00700.hk"}}), "[]"},
        Case{"code_absent", base({{"code", nullptr}}),
             R"j([{"field":"stock_code","got":null,"msg":"必填, 应为非空字符串 (例 00700.HK / AAPL.US)"}])j"},
        Case{"code_bare_six_digits", base({{"code", "600519"}}),
             R"j([{"field":"stock_code","got":"600519","msg":"格式不对, 应为港/美/台/韩或加密代码 (例 00700.HK / AAPL.US / BTC-USD.CC)"}])j"},
        Case{"key_prefix_of_known", base({{"key", "RSI"}}), "[]"},
        Case{"key_unknown", base({{"key", "RS"}}),
             R"j([{"field":"strategy_key","got":"RS","msg":"策略 key 不存在. 已知策略: PriceTarget, RSI-14, Breakout","suggested":"PriceTarget"}])j"},
        Case{"key_is_a_path", base({{"key", "../PriceTarget"}}),
             R"j([{"field":"strategy_key","got":"../PriceTarget","msg":"策略 key 非法 (只允字母/数字/_-, 首字符须为字母或数字, 不能 .. 或 /)"}])j"},
        Case{"key_empty", base({{"key", " "}}),
             R"j([{"field":"strategy_key","got":" ","msg":"必填, 应为非空字符串"}])j"},
        Case{"max_as_percent", base({{"max", 30}}),
             R"j([{"field":"max_position_pct","got":30,"msg":"应是 0~1.0 比例 (例 0.30 表示 30%, 不是 30%)","suggested":0.3}])j"},
        Case{"max_over_percent_range", base({{"max", 150}}),
             R"j([{"field":"max_position_pct","got":150,"msg":"超出最大值 1.0 (例 1.0 = 100%)","suggested":1.0}])j"},
        Case{"max_negative", base({{"max", -0.1}}),
             R"j([{"field":"max_position_pct","got":-0.1,"msg":"不能为负数","suggested":0.0}])j"},
        Case{"max_text", base({{"max", "0.3"}}), R"j([{"field":"max_position_pct","got":"0.3","msg":"应为数字"}])j"},
        Case{"stop_as_percent", base({{"stop", 8}}),
             R"j([{"field":"stop_loss_pct","got":8,"msg":"应是 0~0.5 比例 (例 0.08 表示 8%, 不是 8%)","suggested":0.08}])j"},
        Case{"stop_just_over_max_reads_as_percent", base({{"stop", 0.6}}),
             R"j([{"field":"stop_loss_pct","got":0.6,"msg":"应是 0~0.5 比例 (例 0.01 表示 1%, 不是 1%)","suggested":0.006}])j"},
        Case{"stop_51_still_percent", base({{"stop", 51}}),
             R"j([{"field":"stop_loss_pct","got":51,"msg":"应是 0~0.5 比例 (例 0.51 表示 51%, 不是 51%)","suggested":0.51}])j"},
        Case{"stop_80_over_max", base({{"stop", 80}}),
             R"j([{"field":"stop_loss_pct","got":80,"msg":"超出最大值 0.5 (例 0.5 = 50%)","suggested":0.5}])j"},
        Case{"every_field_in_order",
             Json{{"code", 7}, {"key", "Nope"}, {"max", 2}, {"stop", -1}, {"params", Json::object()}},
             R"j([{"field":"stock_code","got":7,"msg":"必填, 应为非空字符串 (例 00700.HK / AAPL.US)"},
                 {"field":"strategy_key","got":"Nope","msg":"策略 key 不存在. 已知策略: PriceTarget, RSI-14, Breakout","suggested":"PriceTarget"},
                 {"field":"max_position_pct","got":2,"msg":"应是 0~1.0 比例 (例 0.02 表示 2%, 不是 2%)","suggested":0.02},
                 {"field":"stop_loss_pct","got":-1,"msg":"不能为负数","suggested":0.0}])j"}),
    [](const auto& info) { return std::string(info.param.name); });

// Cases on the stages list. A null params value or a strategy other than PriceTarget skips stage
// checks; a missing, non-list, empty or 21-item list fails, with the oversized list shown as
// "...21 items". Ids are trimmed before the duplicate check, so " a " collides with "a" and is
// reported once, on the second stage. A stage that fails on another field still registers its id.
INSTANTIATE_TEST_SUITE_P(
    StageList, ValidatorCases,
    ::testing::Values(
        Case{"params_absent_skips_stages", base({{"params", nullptr}}), "[]"},
        Case{"other_strategy_skips_stages", base({{"key", "Breakout"}, {"params", Json::object()}}), "[]"},
        Case{"stages_absent", base({{"params", Json::object()}}),
             R"j([{"field":"custom_params.stages","got":null,"msg":"PriceTarget V3 必须传 stages 数组 (例: [{\"id\":\"sl_1\",\"trigger\":\"price_below\",\"value\":242,\"action\":\"sell_pct\",\"qty_pct\":1.0}])"}])j"},
        Case{"stages_not_list", base({{"params", {{"stages", "sl"}}}}),
             R"j([{"field":"custom_params.stages","got":"sl","msg":"应为数组"}])j"},
        Case{"stages_empty", base({{"params", {{"stages", Json::array()}}}}),
             R"j([{"field":"custom_params.stages","got":[],"msg":"至少要 1 个 stage (空数组 = 没任何触发条件, 挂了等于白挂)"}])j"},
        Case{"stages_too_many", base({{"params", {{"stages", Json(std::vector<Json>(21, Json::object()))}}}}),
             R"j([{"field":"custom_params.stages","got":"...21 items","msg":"最多 20 个 stage (超出说明拆分逻辑过细, 建议合并)"}])j"},
        Case{"duplicate_id_reported_once_on_second",
             base({{"params", stages(R"j([{"id":"a","trigger":"price_below","value":1,"action":"buy"},
                                         {"id":" a ","trigger":"price_above","value":2,"action":"sell_pct"}])j")}}),
             R"j([{"field":"custom_params.stages[1].id","got":"a","msg":"stage id 必须唯一 (已存在: a). triggered_stages 按 id 去重, 同名会冲突"}])j"},
        Case{"broken_stage_still_counts_its_id",
             base({{"params", stages(R"j([{"id":"a","trigger":"price_under"},
                                         {"id":"a","trigger":"price_above","value":2,"action":"buy"}])j")}}),
             R"j([{"field":"custom_params.stages[0].trigger","got":"price_under","msg":"应为 price_below/price_above/loss_pct_of_cost/gain_pct_of_cost/trailing_drawdown_pct/ma_below/ma_above/atr_stop/time_stop 之一 (你给的: 'price_under')","suggested":"price_below"},
                 {"field":"custom_params.stages[1].id","got":"a","msg":"stage id 必须唯一 (已存在: a). triggered_stages 按 id 去重, 同名会冲突"}])j"},
        Case{"stage_not_object", base({{"params", stages("[5]")}}),
             R"j([{"field":"custom_params.stages[0]","got":5,"msg":"应为 dict, 形如 {id, trigger, value, action, ...}"}])j"},
        Case{"id_missing", with_stage(R"j({"trigger":"price_below","value":1,"action":"buy"})j"),
             R"j([{"field":"custom_params.stages[0].id","got":null,"msg":"必填, 字符串 (例 entry_1 / tp_1 / sl_pct_1, 用来防重复触发)"}])j"},
        Case{"id_blank", with_stage(R"j({"id":"  ","trigger":"price_below","value":1,"action":"buy"})j"),
             R"j([{"field":"custom_params.stages[0].id","got":"  ","msg":"不能为空字符串"}])j"}),
    [](const auto& info) { return std::string(info.param.name); });

// Cases on one stage's fields. HK code 00001.HK expects lots of 500, so qty 600 suggests 1000,
// while a US code accepts 7. Percentage triggers take (0, 1], so 5 suggests 0.05 and 150 gets no
// suggestion. A missing or text value, or an unknown action, is reported alone, with no later
// check on that stage. A loss trigger or sell action combined with only_if no_position gives two
// separate errors. ma_period accepts "20" and 20.0 but rejects 20.5, and days rejects true and
// 300.
INSTANTIATE_TEST_SUITE_P(
    Stage, ValidatorCases,
    ::testing::Values(
        Case{"hk_buy_not_whole_lots", with_stage(R"j({"id":"e","trigger":"price_below","value":9,"action":"buy","qty":600})j", "00001.HK"),
             R"j([{"field":"custom_params.stages[0].qty","got":600,"msg":"00001.HK 一手 500 股, 买入股数应是 500 的倍数 (碎股只能走碎股市场, 成交价差)","suggested":1000}])j"},
        Case{"us_buy_any_quantity", with_stage(R"j({"id":"e","trigger":"price_below","value":9,"action":"buy","qty":7})j", "AAPL.US"), "[]"},
        Case{"buy_qty_float", with_stage(R"j({"id":"e","trigger":"price_below","value":9,"action":"buy","qty":100.5})j"),
             R"j([{"field":"custom_params.stages[0].qty","got":100.5,"msg":"应为整数 (股数)"}])j"},
        Case{"buy_qty_zero", with_stage(R"j({"id":"e","trigger":"price_below","value":9,"action":"buy","qty":0})j"),
             R"j([{"field":"custom_params.stages[0].qty","got":0,"msg":"应大于 0"}])j"},
        Case{"percentage_value_as_percent", with_stage(R"j({"id":"t","trigger":"trailing_drawdown_pct","value":5,"action":"sell_pct"})j"),
             R"j([{"field":"custom_params.stages[0].value","got":5,"msg":"百分比类 trigger value 应在 (0, 1] (0.05 表示 5%, 不是 5)","suggested":0.05}])j"},
        Case{"percentage_value_over_100", with_stage(R"j({"id":"t","trigger":"gain_pct_of_cost","value":150,"action":"sell_pct"})j"),
             R"j([{"field":"custom_params.stages[0].value","got":150,"msg":"百分比类 trigger value 应在 (0, 1] 范围"}])j"},
        Case{"price_value_zero", with_stage(R"j({"id":"p","trigger":"price_above","value":0,"action":"sell_pct"})j"),
             R"j([{"field":"custom_params.stages[0].value","got":0,"msg":"价位类 trigger value 应大于 0 (绝对价)"}])j"},
        Case{"value_absent_stops", with_stage(R"j({"id":"p","trigger":"price_above","action":"hold"})j"),
             R"j([{"field":"custom_params.stages[0].value","got":null,"msg":"必填"}])j"},
        Case{"value_text_stops", with_stage(R"j({"id":"p","trigger":"price_above","value":"250","action":"hold"})j"),
             R"j([{"field":"custom_params.stages[0].value","got":"250","msg":"应为数字"}])j"},
        Case{"action_unknown_stops", with_stage(R"j({"id":"p","trigger":"price_above","value":2,"action":"sell","only_if":"x"})j"),
             R"j([{"field":"custom_params.stages[0].action","got":"sell","msg":"应为 buy/sell_pct 之一 (你给的: 'sell')","suggested":"buy"}])j"},
        Case{"sell_pct_as_percent", with_stage(R"j({"id":"s","trigger":"price_above","value":2,"action":"sell_pct","qty_pct":50})j"),
             R"j([{"field":"custom_params.stages[0].qty_pct","got":50,"msg":"应在 (0, 1] 比例 (0.5 表示 50%, 不是 50)","suggested":0.5}])j"},
        Case{"sell_pct_zero", with_stage(R"j({"id":"s","trigger":"price_above","value":2,"action":"sell_pct","qty_pct":0})j"),
             R"j([{"field":"custom_params.stages[0].qty_pct","got":0,"msg":"应在 (0, 1] 范围"}])j"},
        Case{"sell_pct_text", with_stage(R"j({"id":"s","trigger":"price_above","value":2,"action":"sell_pct","qty_pct":"half"})j"),
             R"j([{"field":"custom_params.stages[0].qty_pct","got":"half","msg":"应为数字 (0~1 比例, 0.5 表示卖一半)"}])j"},
        Case{"only_if_unknown", with_stage(R"j({"id":"s","trigger":"price_below","value":2,"action":"buy","only_if":"maybe"})j"),
             R"j([{"field":"custom_params.stages[0].only_if","got":"maybe","msg":"应为 no_position/has_position/any 之一 (省略 = 自动: buy 任意 / sell_pct 强制 has_position)"}])j"},
        Case{"position_trigger_and_sell_without_position",
             with_stage(R"j({"id":"l","trigger":"loss_pct_of_cost","value":0.08,"action":"sell_pct","only_if":" no_position"})j"),
             R"j([{"field":"custom_params.stages[0].only_if","got":" no_position","msg":"trigger=loss_pct_of_cost 隐含要持仓, only_if=no_position 永远不会触发, 自相矛盾"},
                 {"field":"custom_params.stages[0].only_if","got":" no_position","msg":"action=sell_pct + only_if=no_position 自相矛盾 (没持仓卖什么), 删掉 only_if 用默认"}])j"},
        Case{"ma_without_period", with_stage(R"j({"id":"m","trigger":"ma_below","action":"sell_pct"})j"),
             R"j([{"field":"custom_params.stages[0].ma_period","got":null,"msg":"ma_below 必须传 ma_period (整数, 5~250). 例 MA20 → ma_period=20"}])j"},
        Case{"ma_period_text_converts", with_stage(R"j({"id":"m","trigger":"ma_above","ma_period":"20","action":"buy"})j"), "[]"},
        Case{"ma_period_and_buffer_out_of_range",
             with_stage(R"j({"id":"m","trigger":"ma_above","ma_period":3,"buffer_pct":2,"action":"buy"})j"),
             R"j([{"field":"custom_params.stages[0].ma_period","got":3,"msg":"ma_period 应在 [5, 250] (太短没意义, 太长慢且不实用). 常用: 5/10/20/60/120/250"},
                 {"field":"custom_params.stages[0].buffer_pct","got":2,"msg":"buffer_pct 应在 [0, 0.1] (0.02 表示 2%, 不是 2)","suggested":0.02}])j"},
        Case{"buffer_far_out", with_stage(R"j({"id":"m","trigger":"ma_above","ma_period":20,"buffer_pct":-0.5,"action":"buy"})j"),
             R"j([{"field":"custom_params.stages[0].buffer_pct","got":-0.5,"msg":"buffer_pct 应在 [0, 0.1] (最多 10% 缓冲, 防假摔够用)"}])j"},
        Case{"atr_k_and_period", with_stage(R"j({"id":"a","trigger":"atr_stop","k":11,"atr_period":20.5,"action":"sell_pct"})j"),
             R"j([{"field":"custom_params.stages[0].k","got":11,"msg":"ATR 倍数过大 (上限 10, 常用 1.5~3.0)"},
                 {"field":"custom_params.stages[0].atr_period","got":20.5,"msg":"应为整数 (ATR 周期, 默认 20)"}])j"},
        Case{"atr_k_zero_period_short", with_stage(R"j({"id":"a","trigger":"atr_stop","k":0,"atr_period":4,"action":"sell_pct"})j"),
             R"j([{"field":"custom_params.stages[0].k","got":0,"msg":"ATR 倍数应大于 0 (常用 1.5~3.0, 越大止损越宽)"},
                 {"field":"custom_params.stages[0].atr_period","got":4,"msg":"atr_period 应在 [5, 60] (默认 20, 跟 Osprey 风控页同口径)"}])j"},
        Case{"time_stop_without_days", with_stage(R"j({"id":"t","trigger":"time_stop","action":"sell_pct"})j"),
             R"j([{"field":"custom_params.stages[0].days","got":null,"msg":"time_stop 必须传 days (整数, 持仓自然日阈值). 例 \"拿满 10 天\" → days=10"}])j"},
        // The strategy reads only whole numbers here: a fraction or a boolean would never fire.
        Case{"ma_period_with_fraction", with_stage(R"j({"id":"m","trigger":"ma_below","ma_period":20.5,"action":"sell_pct"})j"),
             R"j([{"field":"custom_params.stages[0].ma_period","got":20.5,"msg":"ma_period 必须是整数, 不能带小数 (你给的 20.5 引擎不认, 这个 stage 永远不会触发). 例 MA20 → ma_period=20"}])j"},
        Case{"ma_period_whole_float", with_stage(R"j({"id":"m","trigger":"ma_below","ma_period":20.0,"action":"sell_pct"})j"), "[]"},
        Case{"time_stop_days_with_fraction", with_stage(R"j({"id":"t","trigger":"time_stop","days":10.5,"action":"sell_pct"})j"),
             R"j([{"field":"custom_params.stages[0].days","got":10.5,"msg":"days 必须是整数天, 不能带小数 (你给的 10.5 引擎不认, 这个 stage 永远不会触发). 例 \"拿满 10 天\" → days=10"}])j"},
        Case{"time_stop_days_boolean", with_stage(R"j({"id":"t","trigger":"time_stop","days":true,"action":"sell_pct"})j"),
             R"j([{"field":"custom_params.stages[0].days","got":true,"msg":"time_stop 必须传 days (整数, 持仓自然日阈值). 例 \"拿满 10 天\" → days=10"}])j"},
        Case{"time_stop_days_too_long", with_stage(R"j({"id":"t","trigger":"time_stop","days":300,"action":"sell_pct"})j"),
             R"j([{"field":"custom_params.stages[0].days","got":300,"msg":"days 应在 [1, 250] (太短没意义, 太长不实用). 常用 5/10/20/30"}])j"}),
    [](const auto& info) { return std::string(info.param.name); });

// The summary joins the errors with "; " as field=value msg, with each value written as a
// Python-style literal: null as None, numbers bare, text quoted ('Nope'). Key "RSI" adds nothing
// because it is accepted as a prefix, and valid input gives an empty string.
TEST_F(RouteValidator, SummaryRendersValuesAsLiterals) {
  auto r = attach(Json{{"code", nullptr}, {"key", "RSI"}, {"max", 30}, {"stop", 0.6}});
  EXPECT_EQ(r.summary_msg(),
            "stock_code=None 必填, 应为非空字符串 (例 00700.HK / AAPL.US); "
            "max_position_pct=30 应是 0~1.0 比例 (例 0.30 表示 30%, 不是 30%); "
            "stop_loss_pct=0.6 应是 0~0.5 比例 (例 0.01 表示 1%, 不是 1%)");
  EXPECT_EQ(r.to_dict()["ok"], false);
  auto bad_key = attach(base({{"key", "Nope"}}));
  // rfind(..., 0) == 0 is a prefix test: only the start of the summary is pinned.
  EXPECT_EQ(bad_key.summary_msg().rfind("strategy_key='Nope' 策略 key 不存在", 0), 0u) << bad_key.summary_msg();
  EXPECT_EQ(attach(base()).summary_msg(), "");
}

// When the lister throws, the failure is logged and the existence check is skipped; an empty list
// also lets any key through. The shape rule still applies either way, rejecting "a/b" and a
// leading underscore.
TEST_F(RouteValidator, StrategyListFailureOrEmptyListAcceptsAnyWellFormedKey) {
  rv::set_strategy_lister([]() -> std::vector<std::string> { throw std::runtime_error("disk gone"); });
  EXPECT_TRUE(attach(base({{"key", "Whatever"}})).ok);
  EXPECT_TRUE(logged("[route_validator] 列 strategies 失败, 跳过 strategy_key 校验: disk gone"));
  rv::set_strategy_lister([] { return std::vector<std::string>{}; });
  EXPECT_TRUE(attach(base({{"key", "Whatever"}})).ok);
  // The shape of the key is checked whatever the list says.
  EXPECT_FALSE(attach(base({{"key", "a/b"}})).ok);
  EXPECT_FALSE(attach(base({{"key", "_builtin"}})).ok);
}

// A null code with an unknown key passes because only PriceTarget stages are checked. Qty 100 on
// 00001.HK gives one error suggesting 500. Without a code, the generic lot of 100 is used, so qty
// 150 fails.
TEST_F(RouteValidator, UpdateChecksOnlyStagesOfPriceTarget) {
  EXPECT_TRUE(rv::validate_update_custom_params(nullptr, "Nope", Json::object()).ok);
  auto r = rv::validate_update_custom_params("00001.HK", "PriceTarget",
                                             stages(R"j([{"id":"e","trigger":"price_below","value":9,"action":"buy","qty":100}])j"));
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0]["suggested"], 500);
  // Without a code the lot message names the market generically.
  auto no_code = rv::validate_update_custom_params(nullptr, "PriceTarget",
                                                   stages(R"j([{"id":"e","trigger":"price_below","value":9,"action":"buy","qty":150}])j"));
  ASSERT_EQ(no_code.errors.size(), 1u) << no_code.errors.dump();
  EXPECT_EQ(no_code.errors[0]["msg"].get<std::string>().rfind("该市场 一手 100 股", 0), 0u);
}

}  // namespace
