// The signal runner: hold reasons, parameters, the context's data rules, and
// the shipped PriceTarget strategy stage by stage.
#include <cmath>

#include "net/cloud_client.hpp"
#include "support/fake_cloud.hpp"
#include "strategy_fixture.hpp"
#include "trading/sim_state.hpp"

namespace marlo::testing {
namespace {

using strategy::signal_runner::Context;
using strategy::signal_runner::ContextRoute;
using strategy::signal_runner::evaluate;

// Each test gets a fake backend, the backend URL pointed at it while the fixture lives, and an IB
// status reader that returns the `ib` member. A test changes what IB reports by assigning `ib`
// before the call that reads it. Members are initialised in declaration order, so `cloud` exists
// before `backend` asks for its URL, and `ib` exists before the hook that captures `this`.
class RunnerTest : public StrategyTest {
 protected:

  // Daily bars answered for every K-line request: `n` rows.
  void serve_bars(int n, double close = 100, double high = 102, double low = 98) {
    Json rows = Json::array();
    for (int i = 0; i < n; ++i)
      rows.push_back({{"trade_date", "2026-01-" + std::to_string(i + 1)}, {"open", close}, {"high", high},
                      {"low", low}, {"close", close}, {"volume", 1000}});
    cloud.on("GET", "/api/trade/kestrel/kline", FakeReply::json({{"code", 200}, {"data", rows}}));
  }
  // Tests compare this count before and after a call to prove the call was answered from cache or
  // never sent.
  size_t kline_requests() { return cloud.requests_to("/api/trade/kestrel/kline").size(); }

  FakeCloud cloud;
  ScopedBackendUrl backend{cloud.url()};
  Json ib = {{"connected", false}};
  ScopedHook ib_reader{strategy::signal_runner::set_ibkr_status_reader, [this] { return ib; }, nullptr};
};

// Hold reasons are checked in order: route not an object, blank stock_code (whitespace only counts
// as blank), blank strategy_key, unknown key, and a script that raises. A script's result is not
// validated: the last case returns a list and gets the same list back.
TEST_F(RunnerTest, HoldReasons) {
  write_strategy("boom", "def evaluate(code, params, ctx):\n    return 1 / 0\n");
  write_strategy("odd", "def evaluate(code, params, ctx):\n    return ['not', 'a', 'signal']\n");
  struct Case {
    Json route;
    Json expected;
  } cases[] = {
      {Json::array({1}), strategy::signal_runner::hold("route 非 dict")},
      {Json{{"stock_code", "  "}, {"strategy_key", "boom"}}, strategy::signal_runner::hold("stock_code 为空")},
      {Json{{"stock_code", "A.US"}, {"strategy_key", " "}}, strategy::signal_runner::hold("strategy_key 为空")},
      {Json{{"stock_code", "A.US"}, {"strategy_key", "nope"}}, strategy::signal_runner::hold("策略不存在: nope")},
      {Json{{"stock_code", "A.US"}, {"strategy_key", "boom"}},
       strategy::signal_runner::hold("评估异常: ZeroDivisionError: division by zero")},
      {Json{{"stock_code", "A.US"}, {"strategy_key", "odd"}}, Json{"not", "a", "signal"}},  // returned as it is
  };
  for (const auto& c : cases) EXPECT_EQ(evaluate(c.route, alice), c.expected) << c.route.dump();
  // The log line carries only the exception message. The hold reason also carries the exception
  // type.
  EXPECT_TRUE(logged("[signal] A.US boom 评估异常: division by zero"));
}

// custom_params override default_params one key at a time, with no deep merge: "b" becomes {"y":
// 2}, not {"x": 1, "y": 2}. The runner adds triggered_stages as "_triggered_stages" and trims and
// upper-cases the code. ctx reads the peak price from route.state.
TEST_F(RunnerTest, ParametersAndContextRoute) {
  write_strategy("echo", R"(def evaluate(code, params, ctx):
    return {'code': code, 'params': params, 'max': ctx.get_max_price_since_entry(), 'qty': ctx.get_position_qty()}
)",
                 R"({"default_params": {"a": 1, "b": {"x": 1}}})");
  Json out = evaluate(Json{{"stock_code", " aapl.us "},
                           {"strategy_key", "echo"},
                           {"custom_params", {{"b", {{"y", 2}}}, {"c", 3}}},
                           {"triggered_stages", {"s1"}},
                           {"state", {{"max_price_since_entry", 12.5}}}},
                      alice);
  EXPECT_EQ(out["code"], "AAPL.US");
  EXPECT_EQ(out["params"], (Json{{"a", 1}, {"b", {{"y", 2}}}, {"c", 3}, {"_triggered_stages", {"s1"}}}));
  EXPECT_EQ(out["max"], 12.5);
  EXPECT_TRUE(out["qty"].is_null());  // live read, IB not connected: unknown

  // A simulated route reads the simulated account: no position is 0.
  out = evaluate(Json{{"stock_code", "AAPL.US"}, {"strategy_key", "echo"}, {"_target_kind", "sim"}}, alice);
  EXPECT_EQ(out["params"], (Json{{"a", 1}, {"b", {{"x", 1}}}, {"_triggered_stages", Json::array()}}));
  EXPECT_EQ(out["qty"], 0.0);
  EXPECT_TRUE(out["max"].is_null());
}

// Cells are coerced per column. A numeric string parses ("10.5" gives 10.5). An unparseable close
// becomes NaN, but an empty, null or missing high or volume becomes 0.0. A missing trade_date
// becomes "". No row has "open", so the result has no open column.
TEST_F(RunnerTest, KlineColumnsAndRequest) {
  cloud.on("GET", "/api/trade/kestrel/kline",
           FakeReply::json({{"code", 200},
                            {"data",
                             {{{"trade_date", "2026-03-09"}, {"close", "10.5"}, {"high", 11}, {"volume", nullptr}},
                              {{"trade_date", "2026-03-10"}, {"close", "n/a"}, {"high", ""}},
                              {{"close", 12}, {"high", 13}, {"volume", 7}}}}}));
  Context ctx("00700.HK", std::nullopt, alice);
  Json k = ctx.get_kline("1w", 3);
  ASSERT_TRUE(k.is_object());
  EXPECT_EQ(k["close"][0], 10.5);
  EXPECT_TRUE(std::isnan(k["close"][1].get<double>()));
  EXPECT_EQ(k["close"][2], 12.0);
  EXPECT_EQ(k["high"], (Json{11.0, 0.0, 13.0}));
  EXPECT_EQ(k["volume"], (Json{0.0, 0.0, 7.0}));
  EXPECT_EQ(k["trade_date"], (Json{"2026-03-09", "2026-03-10", ""}));
  EXPECT_FALSE(k.contains("open"));
  auto reqs = cloud.requests_to("/api/trade/kestrel/kline");
  ASSERT_EQ(reqs.size(), 1u);
  // "1w" becomes period=W. The limit is passed through and this call asks for back-adjusted
  // prices. The bearer token comes from the identity.
  EXPECT_EQ(reqs[0].query, "stock_code=00700.HK&period=W&limit=3&dividend=back");
  EXPECT_EQ(reqs[0].headers.value_or("Authorization"), "Bearer " + alice.token);
}

// get_kline returns null in four cases. A reply code other than 200 gives null. A period outside
// the supported list is refused and logged before any request. A first row with no trade_date
// rejects the whole reply. An identity with no token sends nothing. The count of 2 is the two "1d"
// calls.
TEST_F(RunnerTest, KlineRefusals) {
  cloud.on("GET", "/api/trade/kestrel/kline", FakeReply::json({{"code", 0}, {"data", {{{"trade_date", "x"}}}}}));
  Context ctx("AAPL.US", std::nullopt, alice);
  EXPECT_TRUE(ctx.get_kline("1d", 10).is_null());  // code must be 200
  EXPECT_TRUE(ctx.get_kline("1min", 10).is_null());
  EXPECT_TRUE(logged("[signal] period=1min 不在 kestrel API 支持列表"));
  cloud.on("GET", "/api/trade/kestrel/kline", FakeReply::json({{"code", 200}, {"data", {{{"close", 1}}}}}));
  EXPECT_TRUE(ctx.get_kline("1d", 10).is_null());  // first row without trade_date
  EXPECT_EQ(kline_requests(), 2u);                 // none for 1min
  Context anonymous("AAPL.US", std::nullopt, Identity{});
  EXPECT_TRUE(anonymous.get_kline().is_null());
  EXPECT_EQ(kline_requests(), 2u);
}

// A .CRYPTO code maps to the symbol BTC-USD.CC on the crypto endpoints. Kline requests carry only
// symbol and limit. Each context fetches the quote once and reuses it.
TEST_F(RunnerTest, CryptoKlineAndQuotes) {
  cloud.on("GET", "/api/trade/crypto/kline",
           FakeReply::json({{"code", 200}, {"data", {{{"trade_date", "2026-03-10"}, {"close", 1.5}}}}}));
  cloud.on("GET", "/api/trade/crypto/quotes",
           FakeReply::json({{"code", 200}, {"data", {{"quotes", {{"BTC-USD.CC", {{"last", 65000.5}}}}}}}}));
  Context ctx("BTC.CRYPTO", std::nullopt, alice);
  EXPECT_EQ(ctx.get_kline("1min", 5)["close"], (Json{1.5}));  // the period does not matter
  EXPECT_EQ(cloud.requests_to("/api/trade/crypto/kline")[0].query, "symbol=BTC-USD.CC&limit=5");
  EXPECT_EQ(ctx.get_latest_price(), 65000.5);
  EXPECT_EQ(ctx.get_latest_price(), 65000.5);
  EXPECT_EQ(cloud.requests_to("/api/trade/crypto/quotes").size(), 1u);  // once per pass
  EXPECT_EQ(cloud.requests_to("/api/trade/crypto/quotes")[0].query, "symbols=BTC-USD.CC");
  // IB not connected: a crypto position is 0, not unknown.
  EXPECT_EQ(ctx.get_position_qty(), 0.0);
  // With no position there is no cost, even though the quantity is a known 0.
  EXPECT_EQ(ctx.get_position_cost(), std::nullopt);
}

// Stock quotes and positions are read only from a connected IB. When IB is disconnected, both are
// unknown even if quotes are present. Positions match codes regardless of case ("aapl.us"). When
// IB is connected, a code with no position row has quantity 0. Its price stays unknown, and no
// kline is fetched to fill it in.
TEST_F(RunnerTest, StockPricesAndPositionsComeOnlyFromIb) {
  Context ctx("AAPL.US", std::nullopt, alice);
  ib = {{"connected", false}, {"quotes", {{"AAPL.US", {{"lastPrice", 190.0}}}}}};
  EXPECT_EQ(ctx.get_latest_price(), std::nullopt);
  EXPECT_EQ(ctx.get_position_qty(), std::nullopt);
  ib = {{"connected", true},
        {"quotes", {{"AAPL.US", {{"lastPrice", 190.0}}}, {"ETH.CRYPTO", {{"lastPrice", 3000.0}}}}},
        {"positions", {{{"stock_code", "aapl.us"}, {"volume", 30}, {"cost_price", 150.0}}}}};
  EXPECT_EQ(ctx.get_latest_price(), 190.0);
  EXPECT_EQ(ctx.get_position_qty(), 30.0);
  EXPECT_EQ(ctx.get_position_cost(), 150.0);
  Context other("MSFT.US", std::nullopt, alice);
  EXPECT_EQ(other.get_latest_price(), std::nullopt);  // never the daily close instead
  EXPECT_EQ(other.get_position_qty(), 0.0);
  EXPECT_EQ(other.get_position_cost(), std::nullopt);
  EXPECT_EQ(kline_requests(), 0u);
}

TEST_F(RunnerTest, SimulatedPositions) {
  ContextRoute sim{"sim", "PriceTarget", Json::object()};
  Context ctx("AAPL.US", sim, alice);
  EXPECT_EQ(ctx.get_position_qty(), 0.0);
  EXPECT_EQ(ctx.get_position_cost(), std::nullopt);
  trading::sim_state::ensure_task(alice, "PriceTarget");
  ASSERT_TRUE(trading::sim_state::apply_buy(alice, "PriceTarget", "AAPL.US", "Apple", 10, 100.0, 0.3, "t"));
  EXPECT_EQ(ctx.get_position_qty(), 10.0);
  ASSERT_TRUE(ctx.get_position_cost().has_value());
  EXPECT_EQ(ctx.get_position_cost(), 100.0);
  Context nokey("AAPL.US", ContextRoute{"sim", "", Json::object()}, alice);
  EXPECT_EQ(nokey.get_position_qty(), std::nullopt);
}

TEST_F(RunnerTest, MovingAverageAndAtrRangesFetchSizesAndCache) {
  Context ctx("AAPL.US", std::nullopt, alice);
  // MA periods must be integers from 5 to 250 and ATR periods integers from 5 to 60. Fractions,
  // strings and null are refused without a request.
  for (Json bad : {Json(4), Json(251), Json(5.5), Json("20"), Json()}) EXPECT_EQ(ctx.get_ma(bad), std::nullopt) << bad;
  for (Json bad : {Json(4), Json(61)}) EXPECT_EQ(ctx.get_atr(bad), std::nullopt) << bad;
  EXPECT_EQ(kline_requests(), 0u);

  serve_bars(20);
  EXPECT_EQ(ctx.get_atr(20), std::nullopt);  // 20 bars: 21 needed
  serve_bars(21, 100, 102, 98);
  // An ATR that was unavailable is not cached: this call fetches again and gets 21 flat bars with
  // a true range of 4.
  EXPECT_EQ(ctx.get_atr(20), 4.0);
  auto reqs = cloud.requests_to("/api/trade/kestrel/kline");
  // The ATR fetch always asks for 60 unadjusted bars. The MA fetch below asks for period + 5 (200
  // gives 205) back-adjusted bars.
  EXPECT_EQ(reqs.back().query, "stock_code=AAPL.US&period=D&limit=60&dividend=raw");

  serve_bars(300, 50);
  EXPECT_EQ(ctx.get_ma(200), 50.0);
  EXPECT_EQ(cloud.requests_to("/api/trade/kestrel/kline").back().query,
            "stock_code=AAPL.US&period=D&limit=205&dividend=back");
  const auto before = kline_requests();
  EXPECT_EQ(ctx.get_ma(200), 50.0);
  EXPECT_EQ(ctx.get_atr(20), 4.0);
  EXPECT_EQ(kline_requests(), before);  // both cached
  // Cached values live between 60 and 61 seconds: after 61 s the MA is fetched again.
  advance(std::chrono::seconds(61));
  EXPECT_EQ(ctx.get_ma(200), 50.0);
  EXPECT_EQ(kline_requests(), before + 1);
}

// Held days are counted from state.entry_date to the fixture's current day. The date must be a
// zero-padded year-month-day and a real calendar day; otherwise, or when it is missing, the result
// is unknown. A same-day entry gives 0, and entries across a year boundary count correctly.
TEST_F(RunnerTest, HeldDays) {
  struct Case {
    Json state;
    std::optional<long> days;
  } cases[] = {{{{"entry_date", "2026-03-01"}}, 9},     {{{"entry_date", "2026-03-10"}}, 0},
               {{{"entry_date", "2025-12-31"}}, 69},    {{{"entry_date", "2026-3-1"}}, std::nullopt},
               {{{"entry_date", "2026-02-30"}}, std::nullopt}, {Json::object(), std::nullopt}};
  for (const auto& c : cases) {
    Context ctx("AAPL.US", ContextRoute{"live", "k", c.state}, alice);
    EXPECT_EQ(ctx.get_held_days(), c.days) << c.state;
  }
}

// ---- PriceTarget ------------------------------------------------------------------

struct StageCase {
  const char* name;
  Json stages;
  std::optional<double> price;  // IB last price
  // Both fields are passed to IB only when `qty` is set. A quantity of 0 means IB is connected
  // with no position row.
  std::optional<double> qty;    // nullopt: IB disconnected
  double cost = 100;
  Json state = Json::object();
  Json triggered = Json::array();
  // Only the listed keys are checked, so a case can leave other signal fields open.
  Json expected;  // fields the signal must have; {"side": "hold"} for no action
};

// One PriceTarget route per case, evaluated against an IB state and bars built from that case.
class PriceTargetTest : public RunnerTest, public ::testing::WithParamInterface<StageCase> {};

// The 60 flat bars make every MA 100 and the ATR 4. For an action, the signal's price must be the
// IB quote and its reason must name the firing stage. A hold must carry no stage.
TEST_P(PriceTargetTest, Stage) {
  const auto& c = GetParam();
  serve_bars(60, 100, 102, 98);  // MA 100, ATR 4
  if (c.qty) {
    ib = {{"connected", true}, {"quotes", Json::object()}, {"positions", Json::array()}};
    if (c.price) ib["quotes"]["AAPL.US"] = {{"lastPrice", *c.price}};
    if (*c.qty > 0) ib["positions"].push_back({{"stock_code", "AAPL.US"}, {"volume", *c.qty}, {"cost_price", c.cost}});
  }
  Json route{{"stock_code", "AAPL.US"},
             {"strategy_key", "PriceTarget"},
             {"custom_params", {{"stages", c.stages}}},
             {"triggered_stages", c.triggered},
             {"state", c.state}};
  Json sig = evaluate(route, alice);
  // `value(k, Json())` turns a missing key into null, so an expected null accepts either an absent
  // or a null field.
  for (const auto& [k, v] : c.expected.items()) EXPECT_EQ(sig.value(k, Json()), v) << k << " in " << sig.dump();
  if (sig["side"] != "hold") {
    EXPECT_EQ(sig["price"], *c.price);
    EXPECT_NE(sig["reason"].get<std::string>().find(sig["stage"].get<std::string>()), std::string::npos);
  } else {
    EXPECT_FALSE(sig.contains("stage")) << sig.dump();
  }
}

// Fields in `extra` are copied after id and trigger, so they can overwrite them.
Json stage(const char* id, const char* trigger, Json extra) {
  Json s{{"id", id}, {"trigger", trigger}};
  for (const auto& [k, v] : extra.items()) s[k] = v;
  return s;
}
const Json HOLD{{"side", "hold"}};
Json buy(const char* id, int qty) { return {{"side", "buy"}, {"stage", id}, {"qty", qty}}; }
Json sell(const char* id, double pct) { return {{"side", "sell"}, {"stage", id}, {"qty_pct", pct}}; }

// The worked thresholds are these. A price exactly at the value triggers price_above. With a cost
// of 100 and value 0.1, a price of 90 is a 10% loss and fires, while 91 holds. Trailing: peak 120
// with value 0.1 gives a line at 108. ma_below: MA 100 with a 2% buffer gives a line at 98. With
// atr_stop and k 0.5, the line is 110 - 0.5×4 = 108. time_stop fires once held days reach `days`.
// A sell needs a position unless only_if is "any". Stages already fired are skipped, and the first
// matching stage wins.
INSTANTIATE_TEST_SUITE_P(
    Stages, PriceTargetTest,
    ::testing::Values(
        StageCase{"price_below_buys", {stage("e1", "price_below", {{"value", 10}, {"action", "buy"}, {"qty", 200}})},
                  9.5, 0.0, 100, {}, {}, buy("e1", 200)},
        StageCase{"price_below_not_reached", {stage("e1", "price_below", {{"value", 10}, {"action", "buy"}})}, 10.5,
                  0.0, 100, {}, {}, HOLD},
        // No quantity of its own: sizing is left to the account (board lots, position limit).
        StageCase{"buy_without_qty_leaves_sizing_to_the_account",
                  {stage("e1", "price_above", {{"value", 10}, {"action", "buy"}})}, 10, 0.0, 100, {}, {},
                  {{"side", "buy"}, {"stage", "e1"}, {"qty", nullptr}}},
        StageCase{"price_above_sells_all_by_default", {stage("tp", "price_above", {{"value", 12}, {"action", "sell_pct"}})},
                  12, 100.0, 100, {}, {}, sell("tp", 1.0)},
        StageCase{"sell_needs_a_position_by_default",
                  {stage("tp", "price_above", {{"value", 12}, {"action", "sell_pct"}})}, 13, 0.0, 100, {}, {}, HOLD},
        StageCase{"loss_pct_of_cost_at_the_threshold",
                  {stage("sl", "loss_pct_of_cost", {{"value", 0.1}, {"action", "sell_pct"}})}, 90, 100.0, 100, {}, {},
                  sell("sl", 1.0)},
        StageCase{"loss_pct_of_cost_short_of_it",
                  {stage("sl", "loss_pct_of_cost", {{"value", 0.1}, {"action", "sell_pct"}})}, 91, 100.0, 100, {}, {},
                  HOLD},
        StageCase{"gain_pct_of_cost",
                  {stage("tp", "gain_pct_of_cost", {{"value", 0.2}, {"action", "sell_pct"}, {"qty_pct", 0.5}})}, 120,
                  100.0, 100, {}, {}, sell("tp", 0.5)},
        StageCase{"trailing_drawdown",
                  {stage("tr", "trailing_drawdown_pct", {{"value", 0.1}, {"action", "sell_pct"}})}, 108, 100.0, 100,
                  {{"max_price_since_entry", 120}}, {}, sell("tr", 1.0)},
        StageCase{"trailing_drawdown_without_a_peak",
                  {stage("tr", "trailing_drawdown_pct", {{"value", 0.1}, {"action", "sell_pct"}})}, 50, 100.0, 100,
                  {}, {}, HOLD},
        StageCase{"ma_below_inside_the_buffer",
                  {stage("mb", "ma_below", {{"ma_period", 20}, {"buffer_pct", 0.02}, {"action", "sell_pct"}})}, 99,
                  100.0, 100, {}, {}, HOLD},
        StageCase{"ma_below_past_the_buffer",
                  {stage("mb", "ma_below", {{"ma_period", 20}, {"buffer_pct", 0.02}, {"action", "sell_pct"}})}, 98,
                  100.0, 100, {}, {}, sell("mb", 1.0)},
        StageCase{"ma_above_buys", {stage("ma", "ma_above", {{"ma_period", 20}, {"action", "buy"}, {"qty", 10}})}, 100.5,
                  0.0, 100, {}, {}, buy("ma", 10)},
        // line = max(cost 100, peak 110) - 2 x ATR 4 = 102
        StageCase{"atr_stop_below_the_line", {stage("atr", "atr_stop", {{"action", "sell_pct"}})}, 101.9, 50.0, 100,
                  {{"max_price_since_entry", 110}}, {}, sell("atr", 1.0)},
        StageCase{"atr_stop_above_the_line", {stage("atr", "atr_stop", {{"action", "sell_pct"}})}, 102.5, 50.0, 100,
                  {{"max_price_since_entry", 110}}, {}, HOLD},
        StageCase{"atr_stop_multiple", {stage("atr", "atr_stop", {{"action", "sell_pct"}, {"k", 0.5}})}, 107.9, 50.0,
                  100, {{"max_price_since_entry", 110}}, {}, sell("atr", 1.0)},
        StageCase{"time_stop_reached", {stage("ts", "time_stop", {{"days", 9}, {"action", "sell_pct"}})}, 100, 10.0, 100,
                  {{"entry_date", "2026-03-01"}}, {}, sell("ts", 1.0)},
        StageCase{"time_stop_not_yet", {stage("ts", "time_stop", {{"days", 10}, {"action", "sell_pct"}})}, 100, 10.0,
                  100, {{"entry_date", "2026-03-01"}}, {}, HOLD},
        StageCase{"only_if_no_position_with_a_position",
                  {stage("e1", "price_below", {{"value", 10}, {"action", "buy"}, {"only_if", "no_position"}})}, 9, 100.0,
                  100, {}, {}, HOLD},
        StageCase{"only_if_has_position_without_one",
                  {stage("add", "price_below", {{"value", 10}, {"action", "buy"}, {"only_if", "has_position"}})}, 9, 0.0,
                  100, {}, {}, HOLD},
        StageCase{"only_if_any_sells_without_position",
                  {stage("x", "price_below", {{"value", 10}, {"action", "sell_pct"}, {"only_if", "any"}})}, 9, 0.0, 100,
                  {}, {}, sell("x", 1.0)},
        StageCase{"fired_stage_is_skipped",
                  {stage("sl", "price_below", {{"value", 10}, {"action", "sell_pct"}}),
                   stage("e2", "price_below", {{"value", 10}, {"action", "buy"}, {"qty", 300}})},
                  9, 100.0, 100, {}, {"sl"}, buy("e2", 300)},
        StageCase{"first_matching_stage_wins",
                  {stage("sl", "price_below", {{"value", 10}, {"action", "sell_pct"}}),
                   stage("e2", "price_below", {{"value", 10}, {"action", "buy"}})},
                  9, 100.0, 100, {}, {}, sell("sl", 1.0)},
        StageCase{"unknown_position_holds_everything",
                  {stage("e1", "price_below", {{"value", 10}, {"action", "buy"}})}, 9, std::nullopt, 100, {}, {}, HOLD},
        StageCase{"no_quote_holds", {stage("e1", "price_below", {{"value", 10}, {"action", "buy"}})}, std::nullopt, 0.0,
                  100, {}, {}, HOLD}),
    [](const auto& info) { return std::string(info.param.name); });

// No IB setup leaves the position unknown. The hold reason must carry the unknown-position marker
// rather than a generic no-match reason.
TEST_F(RunnerTest, PriceTargetUnknownPositionSaysSo) {
  Json sig = evaluate(Json{{"stock_code", "AAPL.US"},
                           {"strategy_key", "PriceTarget"},
                           {"custom_params", {{"stages", {stage("e1", "price_below", {{"value", 10}, {"action", "buy"}})}}}}},
                      alice);
  EXPECT_EQ(sig["side"], "hold");
  EXPECT_NE(sig["reason"].get<std::string>().find("持仓未知"), std::string::npos) << sig.dump();
}

// The daily strategies, on bars that make each of them act.
TEST_F(RunnerTest, DailyStrategiesActOnTheirRules) {
  // High and low equal the close, so these bars carry no range.
  auto serve_closes = [&](const std::vector<double>& closes) {
    Json rows = Json::array();
    for (size_t i = 0; i < closes.size(); ++i)
      rows.push_back({{"trade_date", std::to_string(i)}, {"close", closes[i]}, {"high", closes[i]}, {"low", closes[i]}});
    cloud.on("GET", "/api/trade/kestrel/kline", FakeReply::json({{"code", 200}, {"data", rows}}));
  };
  std::vector<double> falling, cross;
  // Sixty closes falling by 1 each must push the RSI strategy to buy.
  for (int i = 0; i < 60; ++i) falling.push_back(100 - i);
  for (int i = 0; i < 59; ++i) cross.push_back(100 - i * 0.5);
  // The earlier bars fall by 0.5 each.
  cross.push_back(130);  // the last bar jumps: fast averages cross above slow ones
  auto side = [&](const char* key) {
    return evaluate(Json{{"stock_code", "AAPL.US"}, {"strategy_key", key}}, alice)["side"].get<std::string>();
  };
  serve_closes(falling);
  EXPECT_EQ(side("RSI"), "buy");
  serve_closes(cross);
  EXPECT_EQ(side("MA_Cross"), "buy");
  EXPECT_EQ(side("MACD"), "buy");
  // With no bars, a strategy holds with a null price instead of failing.
  serve_closes({});
  Json sig = evaluate(Json{{"stock_code", "AAPL.US"}, {"strategy_key", "MACD"}}, alice);
  EXPECT_EQ(sig["side"], "hold");
  EXPECT_TRUE(sig["price"].is_null());
}

}  // namespace
}  // namespace marlo::testing
