/*
 * Exercises the simulated account through sim_state and sim_broker against the local database.
 * Fills move one cash balance shared by all of alice's strategies and update per-strategy
 * positions. calc_sim_qty sizes an order from cash, holding and lot size without changing
 * anything, and refused fills leave all state as it was. The SimAccount fixture builds routes with
 * strategy key PriceTarget and wraps virtual_fill, and each test calls ensure_task or
 * ensure_account first. The worked figures match a commission of 0.03% of the amount, e.g. 3.00 on
 * 10,000.
 */
#include <atomic>
#include <thread>

#include "db/local_db.hpp"
#include "trading/sim_broker.hpp"
#include "trading/sim_state.hpp"
#include "trading_fixture.hpp"

using marlo::Json;
using marlo::testing::beijing;
namespace sim = marlo::trading::sim_state;
namespace broker = marlo::trading::sim_broker;
namespace db = marlo::db;

namespace {

class SimAccount : public marlo::testing::TradingTest {
 protected:
  // Dereferences get_account's result, so the account must already exist when this is called.
  double cash() { return (*sim::get_account(alice))["cash"].get<double>(); }
  // Keys in extra overwrite or add to the defaults: {"strategy_key","A"} sends the fill to task A,
  // and "_signal_reason" becomes the recorded trade reason.
  Json route(const char* code, Json extra = Json::object()) {
    Json r = {{"stock_code", code}, {"stock_name", "名字"}, {"strategy_key", "PriceTarget"}};
    for (auto& [k, v] : extra.items()) r[k] = v;
    return r;
  }
  Json fill(const char* code, const char* side, Json qty, Json price, Json extra = Json::object()) {
    return broker::virtual_fill(alice, code, side, qty, price, route(code, extra));
  }
  // Queries through a sim-mode identity, so it counts sim trades even when the test filled through
  // a live identity.
  std::size_t trade_count() {
    return db::execute_query(marlo::Identity{"alice", "sim", "", ""}, "SELECT id FROM sim_trades").size();
  }
};

// Cash delta is the amount plus or minus commission. Buying 100 at 10 costs 1000 + 0.3, and 100 at
// 12 costs 1200 + 0.36. Selling 200 at 13 yields 2600 − 0.78. Average cost becomes (1000 + 1200) /
// 200 = 11, and the sale realizes (13 − 11) × 200 = 400, with commission not deducted.
TEST_F(SimAccount, BuyBuySellArithmetic) {
  sim::ensure_task(alice, "PriceTarget");
  struct Step {
    const char* side;
    int qty;
    double price;
    double cash_delta;
    Json position_qty;  // null: no position left
    Json avg_cost;
  };
  const Step steps[] = {
      {"buy", 100, 10, -1000.3, 100, 10.0},
      {"buy", 100, 12, -1200.36, 200, 11.0},
      {"sell", 200, 13, 2599.22, nullptr, nullptr},
  };
  for (const auto& s : steps) {
    double before = cash();
    Json r = fill("00700.HK", s.side, s.qty, s.price, {{"_signal_reason", "测试"}});
    ASSERT_EQ(r["outcome"], "filled") << r.dump();
    EXPECT_NEAR(cash() - before, s.cash_delta, 1e-6) << s.side << " " << s.price;
    // The code is passed in lower case while the fills used upper case, so position lookup matches
    // either case.
    auto pos = sim::get_position(alice, "PriceTarget", "00700.hk");
    if (s.position_qty.is_null()) {
      // Selling the whole volume removes the position instead of leaving a zero row.
      EXPECT_FALSE(pos);
    } else {
      ASSERT_TRUE(pos);
      EXPECT_EQ((*pos)["volume"], s.position_qty);
      EXPECT_EQ((*pos)["avg_cost"], s.avg_cost);
      EXPECT_EQ((*pos)["last_price"], s.price);
    }
  }
  // Without _signal_reason, the reason is generated from side, quantity and a two-decimal price.
  // This fourth fill is also counted in the trade totals below.
  EXPECT_EQ(fill("00700.HK", "buy", 100, 10)["reason"], "虚拟成交 buy 100 股 @ 10.00");
  auto trades = db::execute_query(alice, "SELECT side, amount, commission, realized_pnl, reason FROM sim_trades ORDER BY id");
  ASSERT_EQ(trades.size(), 4u);
  EXPECT_EQ(trades[2], Json::parse(R"({"side":"sell","amount":2600.0,"commission":0.78,"realized_pnl":400.0,"reason":"测试"})"));
  auto task = *sim::get_task(alice, "PriceTarget");
  EXPECT_EQ(task["total_trades"], 4);
  // Only the sale counts as a win; buys add to total_trades only.
  EXPECT_EQ(task["win_trades"], 1);
  EXPECT_EQ(task["today_events"].size(), 4u);
}

TEST_F(SimAccount, AverageCostRoundsToFourDecimals) {
  sim::ensure_task(alice, "PriceTarget");
  ASSERT_TRUE(fill("AAPL.US", "buy", 3, 10)["ok"]);
  ASSERT_TRUE(fill("AAPL.US", "buy", 3, 10.00005)["ok"]);
  // (10×3 + 10.00005×3) / 6 = 10.000025 is stored as 10.0.
  EXPECT_EQ((*sim::get_position(alice, "PriceTarget", "AAPL.US"))["avg_cost"], 10.0);
  ASSERT_TRUE(fill("AAPL.US", "buy", 1, 11)["ok"]);
  // (10.0×6 + 11) / 7 = 10.142857...
  EXPECT_EQ((*sim::get_position(alice, "PriceTarget", "AAPL.US"))["avg_cost"], 10.1429);
}

// signal_extra is merged into a signal priced 500 and route_extra into the route. ok, qty and
// reason together are the whole expected reply.
struct SizeCase {
  const char* name;
  const char* side;
  const char* code;
  Json signal_extra;
  Json route_extra;
  bool ok;
  long long qty;
  const char* reason;
};
// Prints only the case name, so gtest output and test names stay readable.
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class Sizing : public SimAccount, public ::testing::WithParamInterface<SizeCase> {};

// Worked cases: AAPL.US at 100% gets 1759 because 1760 × 500 plus 264 commission exceeds 880,000.
// Half of the 300 held is 150, rounded down to one lot of 100. A tenth is 30, under a lot, so it
// is refused. An explicit buy of 50 is not rounded to lots, while an explicit sell is capped at
// the holding and then lotted.
TEST_P(Sizing, QuantityAndReason) {
  const auto& c = GetParam();
  sim::ensure_task(alice, "PriceTarget");
  // A held position of 300 shares of 00700.HK (lot 100) for the sell cases.
  ASSERT_TRUE(sim::apply_buy(alice, "PriceTarget", "00700.HK", "腾讯", 300, 400, 0, "seed"));
  Json signal = {{"side", c.side}, {"price", 500}};
  for (auto& [k, v] : c.signal_extra.items()) signal[k] = v;
  // Sizing only: the reply carries ok, qty and reason, and neither cash nor the position moves.
  Json r = broker::calc_sim_qty(alice, route(c.code, c.route_extra), signal);
  EXPECT_EQ(r, (Json{{"ok", c.ok}, {"qty", c.qty}, {"reason", c.reason}}));
}

// Cash after the seed: 1,000,000 − 120,000 = 880,000.
INSTANTIATE_TEST_SUITE_P(
    SimAccount, Sizing,
    ::testing::Values(
        SizeCase{"buy_by_position_share", "buy", "00700.HK", {}, {{"max_position_pct", 0.3}}, true, 600,
                 "虚拟买入 600 股 @ 500.00 (按 30% 仓位)"},
        SizeCase{"buy_default_share_when_zero", "buy", "00700.HK", {}, {{"max_position_pct", 0}}, true, 600,
                 "虚拟买入 600 股 @ 500.00 (按 30% 仓位)"},
        SizeCase{"buy_half_of_target", "buy", "00700.HK", {{"qty_pct", 0.5}}, {}, true, 300,
                 "虚拟买入 300 股 @ 500.00 (按 30% 仓位)"},
        SizeCase{"buy_capped_by_cash_with_commission", "buy", "AAPL.US", {}, {{"max_position_pct", 1.0}}, true, 1759,
                 "虚拟买入 1759 股 @ 500.00 (按 100% 仓位)"},
        SizeCase{"buy_explicit_qty_not_rounded_to_lots", "buy", "00700.HK", {{"qty", 50}}, {}, true, 50,
                 "策略指定 50 股 @ 500.00"},
        SizeCase{"buy_explicit_qty_over_cash", "buy", "00700.HK", {{"qty", 1760}}, {}, false, 0,
                 "虚拟现金不够买指定股数 (需 880264.00=1760股@500.00, 可用 880000.00)"},
        SizeCase{"buy_explicit_qty_out_of_range", "buy", "AAPL.US", {{"qty", 1e20}}, {}, false, 0,
                 "策略指定股数超出范围 (qty=1e+20, 应在 1~1000000000000 股之间)"},
        SizeCase{"buy_less_than_a_lot", "buy", "00700.HK", {{"price", 100000}}, {{"max_position_pct", 0.001}}, false, 0,
                 "虚拟现金不足 1 手 (cash=880000.00 价=100000.00 手数=100)"},
        SizeCase{"sell_half_rounds_down_to_lots", "sell", "00700.HK", {{"qty_pct", 0.5}}, {}, true, 100,
                 "虚拟卖出 100 股 @ 500.00 (可卖 300 × 50%)"},
        SizeCase{"sell_all", "sell", "00700.HK", {{"qty_pct", 1}}, {}, true, 300, "虚拟清仓 300 股 @ 500.00"},
        SizeCase{"sell_tenth_under_a_lot", "sell", "00700.HK", {{"qty_pct", 0.1}}, {}, false, 0,
                 "按 10% 卖出量不足 1 手 (可卖 300 股)"},
        SizeCase{"sell_explicit_capped_and_lotted", "sell", "00700.HK", {{"qty", 1000}}, {}, true, 300,
                 "虚拟卖出 300 股 @ 500.00 (策略指定)"},
        SizeCase{"sell_explicit_under_a_lot", "sell", "00700.HK", {{"qty", 50}}, {}, false, 0,
                 "指定卖出量折算后不足 1 手 (指定 50 股, 可卖 300 股)"},
        SizeCase{"sell_explicit_qty_out_of_range", "sell", "00700.HK", {{"qty", 1e20}}, {}, false, 0,
                 "策略指定卖出量超出范围 (qty=1e+20, 应在 1~1000000000000 股之间)"},
        SizeCase{"sell_whole_by_default", "sell", "00700.HK", {}, {}, true, 300,
                 "虚拟卖出 300 股 @ 500.00 (持仓 300 股, 可卖 300 股)"},
        SizeCase{"sell_without_position", "sell", "09988.HK", {}, {}, false, 0, "虚拟账户无持仓 (09988.HK)"},
        SizeCase{"hold_side", "hold", "00700.HK", {}, {}, false, 0, "不支持的 side: hold"},
        SizeCase{"bad_price", "buy", "00700.HK", {{"price", 0}}, {}, false, 0, "信号价格非法 (策略未给有效 price)"},
        SizeCase{"route_without_key", "buy", "00700.HK", {}, {{"strategy_key", " "}}, false, 0, "route 缺 strategy_key"},
        SizeCase{"strategy_without_task", "buy", "00700.HK", {}, {{"strategy_key", "Other"}}, false, 0,
                 "虚拟账户不存在 (task 未挂载?)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A blocked fill records no trade, no task count and no position. Once 99 shares are bought for
// 9900 + 2.97, 97.03 is left. At 9.7 the sizing offers 10 shares, costing 97 + 0.0291, which fits;
// 11 would need 106.7.
TEST_F(SimAccount, UnpayableBuysAreRefusedWholeWhateverTheirSource) {
  sim::reset_account(alice, 10000);
  sim::ensure_task(alice, "PriceTarget");
  // 100 × 100 is exactly the cash; the commission of 3.00 is not covered.
  Json r = fill("AAPL.US", "buy", 100, 100);
  EXPECT_EQ(r["outcome"], "blocked");
  EXPECT_EQ(r["reason"], "虚拟现金不够 (需 10003.00 含佣金, 可用 10000.00)");
  EXPECT_DOUBLE_EQ(cash(), 10000);
  EXPECT_EQ(trade_count(), 0u);
  EXPECT_EQ((*sim::get_task(alice, "PriceTarget"))["total_trades"], 0);
  EXPECT_FALSE(sim::get_position(alice, "PriceTarget", "AAPL.US"));
  // Sizing of the same explicit order refuses too.
  EXPECT_EQ(broker::calc_sim_qty(alice, route("AAPL.US"), {{"side", "buy"}, {"price", 100}, {"qty", 100}})["ok"], false);
  // 99 shares and their commission fit.
  EXPECT_EQ(fill("AAPL.US", "buy", 99, 100)["outcome"], "filled");
  EXPECT_NEAR(cash(), 97.03, 1e-6);
  // Whatever the sizing says for the rest of the cash can always be paid.
  Json size = broker::calc_sim_qty(alice, route("AAPL.US", {{"max_position_pct", 1.0}}), {{"side", "buy"}, {"price", 9.7}});
  ASSERT_EQ(size["ok"], true);
  EXPECT_EQ(size["qty"], 10);
  EXPECT_EQ(fill("AAPL.US", "buy", size["qty"], 9.7)["outcome"], "filled");
  EXPECT_GE(cash(), 0);
}

// A sale of the whole position closes a remainder below the lot size. A partial sale is rounded
// down to whole lots and refused if that leaves zero.
TEST_F(SimAccount, WholePositionSalesCloseOddLots) {
  sim::ensure_task(alice, "PriceTarget");
  // 100 shares of 00001.HK (lot 500), as a fixed-quantity buy can leave them.
  ASSERT_TRUE(sim::apply_buy(alice, "PriceTarget", "00001.HK", "长和", 100, 40, 0, "seed"));
  struct Case {
    Json signal_extra;
    bool ok;
    long long qty;
    const char* reason;
  };
  // Each case only calls calc_sim_qty, so the seeded position is the same for every case.
  auto check = [&](const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      Json signal = {{"side", "sell"}, {"price", 50}};
      for (auto& [k, v] : c.signal_extra.items()) signal[k] = v;
      EXPECT_EQ(broker::calc_sim_qty(alice, route("00001.HK"), signal),
                (Json{{"ok", c.ok}, {"qty", c.qty}, {"reason", c.reason}}))
          << c.signal_extra.dump();
    }
  };
  check({
      {{{"qty_pct", 1.0}}, true, 100, "虚拟清仓 100 股 @ 50.00"},  // the stop-loss
      {Json::object(), true, 100, "虚拟卖出 100 股 @ 50.00 (持仓 100 股, 可卖 100 股)"},
      {{{"qty", 500}}, true, 100, "虚拟卖出 100 股 @ 50.00 (策略指定)"},
      // Part of a position still goes by whole lots.
      {{{"qty_pct", 0.5}}, false, 0, "虚拟持仓 100 股不足 1 手 (00001.HK)"},
      {{{"qty", 50}}, false, 0, "虚拟持仓 100 股不足 1 手 (00001.HK)"},
  });
  // Beside whole lots, the remainder goes with a sale of everything only.
  ASSERT_TRUE(sim::apply_buy(alice, "PriceTarget", "00001.HK", "长和", 500, 40, 0, "seed"));
  // With 600 held, 600 is everything and sells whole, while 599 rounds down to one lot of 500.
  check({
      {{{"qty", 600}}, true, 600, "虚拟卖出 600 股 @ 50.00 (策略指定)"},
      {{{"qty", 599}}, true, 500, "虚拟卖出 500 股 @ 50.00 (策略指定)"},
      {{{"qty_pct", 1.0}}, true, 600, "虚拟清仓 600 股 @ 50.00"},
  });
  // The real fill of the whole 600, odd remainder included, removes the position.
  EXPECT_EQ(fill("00001.HK", "sell", 600, 50)["outcome"], "filled");
  EXPECT_FALSE(sim::get_position(alice, "PriceTarget", "00001.HK"));
}

// The cash check and the cash movement both use the amount and commission rounded to cents, so a
// buy that passes the check can leave exactly zero cash.
TEST_F(SimAccount, CashMovesByTheFigureItWasComparedWith) {
  sim::reset_account(alice, 10000);
  sim::ensure_task(alice, "PriceTarget");
  // 9997.003 + commission 2.9991009 = 10000.0021; as recorded, 9997.00 + 3.00 is exactly the cash.
  EXPECT_EQ(broker::calc_sim_qty(alice, route("AAPL.US"), {{"side", "buy"}, {"price", 9997.003}, {"qty", 1}})["ok"],
            true);
  EXPECT_EQ(fill("AAPL.US", "buy", 1, 9997.003)["outcome"], "filled");
  EXPECT_EQ(cash(), 0.0);
  // A sale adds the recorded amount less the recorded commission (10.00 − 0.00).
  EXPECT_EQ(fill("AAPL.US", "sell", 1, 10.004)["outcome"], "filled");
  // The sale of 1 at 10.004 is recorded as 10.00, and its commission of 0.0030012 as 0.00.
  EXPECT_EQ(cash(), 10.0);
}

// Tasks A and B draw on one cash balance. Each buy of 60 × 100 needs 6000 + 1.8, so after the
// first only 3998.2 remains and the other seven must be refused. Checking and debiting must
// therefore not interleave across threads.
TEST_F(SimAccount, ConcurrentBuysNeverSpendTheSameCash) {
  sim::reset_account(alice, 10000);
  sim::ensure_task(alice, "A");
  sim::ensure_task(alice, "B");
  std::atomic<int> filled{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      Json r = {{"strategy_key", i % 2 ? "A" : "B"}, {"stock_name", "x"}};
      // i % 2 splits the eight threads between both tasks, so refusals cannot rest on per-task
      // state.
      if (broker::virtual_fill(alice, "AAPL.US", "buy", 60, 100, r)["ok"] == true) ++filled;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(filled.load(), 1);
  EXPECT_NEAR(cash(), 3998.2, 1e-6);
  EXPECT_EQ(trade_count(), 1u);
}

// Every bad case must return blocked with its own reason. Cash, the trade table and the 100-share
// position must stay exactly as the single setup fill left them.
TEST_F(SimAccount, FailedFillsChangeNothing) {
  sim::ensure_task(alice, "PriceTarget");
  ASSERT_EQ(fill("00700.HK", "buy", 100, 300)["outcome"], "filled");
  double before = cash();
  struct Bad {
    const char* code;
    const char* side;
    Json qty, price, route_extra;
    const char* reason;
  };
  // Overselling and selling a code never held pass validation and fail at the database write.
  // Quantities must be positive whole numbers within range, and a null price is reported as None.
  const Bad cases[] = {
      {"00700.HK", "sell", 200, 300, {}, "虚拟撮合写库失败 (持仓不足 / DB 异常?)"},
      {"09988.HK", "sell", 100, 300, {}, "虚拟撮合写库失败 (持仓不足 / DB 异常?)"},
      {"00700.HK", "short", 100, 300, {}, "不支持的 side: short"},
      {" ", "buy", 100, 300, {}, "stock_code 为空"},
      {"00700.HK", "buy", 100, 300, {{"strategy_key", ""}}, "route 缺 strategy_key"},
      {"00700.HK", "buy", 0, 300, {}, "qty/price 非法: qty=0 price=300"},
      {"00700.HK", "buy", 100, nullptr, {}, "qty/price 非法: qty=100 price=None"},
      {"00700.HK", "buy", 1.5, 300, {}, "qty/price 非法: qty=1.5 price=300"},
      {"00700.HK", "sell", 1e20, 300, {}, "qty/price 非法: qty=1e+20 price=300"},
  };
  for (const auto& c : cases) {
    Json r = broker::virtual_fill(alice, c.code, c.side, c.qty, c.price, route(c.code, c.route_extra));
    EXPECT_EQ(r["outcome"], "blocked");
    EXPECT_EQ(r["reason"], c.reason);
  }
  EXPECT_DOUBLE_EQ(cash(), before);
  EXPECT_EQ(trade_count(), 1u);
  EXPECT_EQ((*sim::get_position(alice, "PriceTarget", "00700.HK"))["volume"], 100);
}

// Without ensure_account, apply_buy returns false and creates no account. A zero starting cash and
// a blank strategy key both throw.
TEST_F(SimAccount, FillWithoutAccountIsRefused) {
  EXPECT_FALSE(sim::apply_buy(alice, "K", "AAPL.US", "", 1, 10, 0, ""));
  EXPECT_FALSE(sim::get_account(alice));
  EXPECT_TRUE(sim::list_tasks(alice).empty());
  EXPECT_THROW(sim::ensure_account(alice, 0), std::invalid_argument);
  EXPECT_THROW(sim::ensure_task(alice, " "), std::invalid_argument);
}

// reset_task clears one task's trades, positions and daily nav and restarts its clock, but leaves
// the shared cash alone. reset_account restores cash to the given amount and keeps created_at. It
// also clears every task's counters and positions, and deletes all trades.
TEST_F(SimAccount, ResetsKeepOrRestoreCash) {
  sim::ensure_task(alice, "A");
  sim::ensure_task(alice, "B");
  fill("00700.HK", "buy", 100, 300, {{"strategy_key", "A"}});
  fill("AAPL.US", "buy", 10, 200, {{"strategy_key", "B"}});
  sim::upsert_daily_nav(alice, "A", "2026-03-10");
  double after_buys = cash();

  // The clock moves on a day so that started_at and updated_at differ from the creation time.
  set_now(beijing(2026, 3, 11));
  ASSERT_TRUE(sim::reset_task(alice, "A"));
  EXPECT_DOUBLE_EQ(cash(), after_buys);
  Json a = *sim::get_task(alice, "A");
  EXPECT_EQ(a["started_at"], "2026-03-11T10:00:00+08:00");
  EXPECT_EQ(a["total_trades"], 0);
  EXPECT_TRUE(a["positions"].empty());
  EXPECT_TRUE(a["daily_nav"].empty());
  EXPECT_EQ((*sim::get_task(alice, "B"))["positions"].size(), 1u);
  // A blank strategy key resets nothing and returns false.
  EXPECT_FALSE(sim::reset_task(alice, ""));

  ASSERT_TRUE(sim::reset_account(alice, 50000));
  EXPECT_EQ(*sim::get_account(alice), Json::parse(R"({"initial_cash":50000.0,"cash":50000.0,
      "created_at":"2026-03-10T10:00:00+08:00","updated_at":"2026-03-11T10:00:00+08:00"})"));
  Json tasks = sim::list_tasks(alice);
  EXPECT_EQ(tasks.size(), 2u);
  for (auto& [k, t] : tasks.items()) {
    EXPECT_EQ(t["total_trades"], 0);
    EXPECT_EQ(t["last_run_at"], nullptr);
    EXPECT_TRUE(t["positions"].empty());
  }
  EXPECT_EQ(trade_count(), 0u);
  // A negative starting cash throws instead of resetting.
  EXPECT_THROW(sim::reset_account(alice, -1), std::invalid_argument);
}

// today_events keeps only events of the current business date. The fill just before midnight
// belongs to the previous day and is not listed.
TEST_F(SimAccount, TodayEventsFollowTheBusinessDate) {
  sim::ensure_task(alice, "PriceTarget");
  set_now(beijing(2026, 3, 9, 23, 59));
  fill("AAPL.US", "buy", 1, 10, {{"_signal_reason", "yesterday"}});
  set_now(beijing(2026, 3, 10, 0, 30));
  fill("AAPL.US", "buy", 1, 10, {{"_signal_reason", "after midnight"}});
  fill("AAPL.US", "buy", 1, 10, {{"_signal_reason", "fixture seed"}});
  Json events = (*sim::get_task(alice, "PriceTarget"))["today_events"];
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["reason"], "after midnight");
  EXPECT_EQ(events[0]["ts"], "2026-03-10T00:30:00+08:00");
}

// nav is total value over the initial cash. Cash 899,970 plus 100,000 gives 999,970 and a nav of
// 0.99997. At price 120 the total is 1,019,970 and the nav 1.01997. daily_return compares with the
// previous entry and is null for the first one.
TEST_F(SimAccount, DailyNavUsesSharedCashAndPreviousDay) {
  sim::ensure_task(alice, "PriceTarget");
  // A strategy key with no task makes upsert_daily_nav return false.
  EXPECT_FALSE(sim::upsert_daily_nav(alice, "Nobody", "2026-03-10"));
  fill("AAPL.US", "buy", 1000, 100);  // cash 899,970; value 100,000
  ASSERT_TRUE(sim::upsert_daily_nav(alice, "PriceTarget", "2026-03-09"));
  // The lower-case code still finds the position. This value of 110 is later replaced by 120
  // before the same day's nav is rewritten.
  sim::update_position_market_value(alice, "PriceTarget", "aapl.us", 110);
  // The upsert below for the same date replaces this entry instead of adding a third.
  ASSERT_TRUE(broker::append_daily_nav(alice, "PriceTarget", "2026-03-10"));
  sim::update_position_market_value(alice, "PriceTarget", "AAPL.US", 120);
  ASSERT_TRUE(sim::upsert_daily_nav(alice, "PriceTarget", "2026-03-10"));  // rewritten, not added
  Json nav = (*sim::get_task(alice, "PriceTarget"))["daily_nav"];
  ASSERT_EQ(nav.size(), 2u);
  EXPECT_EQ(nav[0], Json::parse(R"({"trade_date":"2026-03-09","cash":899970.0,"market_value":100000.0,
      "total_value":999970.0,"nav":0.99997,"daily_return":null})"));
  EXPECT_EQ(nav[1]["total_value"], 1019970.0);
  EXPECT_EQ(nav[1]["nav"], 1.01997);
  EXPECT_EQ(nav[1]["daily_return"], 0.020001);  // (1.01997 - 0.99997) / 0.99997 = 0.0200006...
}

// A position row inserted with no task row is still listed, with market value 5 × 12 = 60 and
// unrealized pnl (12 − 10) × 5 = 10. list_tasks creates the missing task row and logs that it did.
TEST_F(SimAccount, OrphanPositionsGetATaskAndAreCounted) {
  sim::ensure_account(alice);
  db::execute_update(alice,
                     "INSERT INTO sim_positions (strategy_key, stock_code, quantity, avg_cost, last_price, opened_at) "
                     "VALUES ('Lost', 'AAPL.US', 5, 10, 12, 't')");
  Json all = sim::list_all_positions(alice);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["market_value"], 60.0);
  EXPECT_EQ(all[0]["unrealized_pnl"], 10.0);
  Json tasks = sim::list_tasks(alice);
  ASSERT_TRUE(tasks.contains("Lost"));
  EXPECT_TRUE(logged("[sim_state] 补建孤儿持仓的 task 行: Lost"));
  EXPECT_EQ(tasks["Lost"]["positions"]["AAPL.US"]["quantity"], 5);
}

// virtual_fill writes to the sim database even for a live-mode identity, so the query through that
// identity finds no trades.
TEST_F(SimAccount, WorkerInLiveModeStillFillsTheSimDatabase) {
  marlo::Identity live_worker{"alice", "live", "", ""};
  sim::ensure_task(live_worker, "PriceTarget");
  ASSERT_EQ(broker::virtual_fill(live_worker, "AAPL.US", "buy", 1, 10, route("AAPL.US"))["ok"], true);
  EXPECT_EQ(trade_count(), 1u);
  EXPECT_TRUE(db::execute_query(live_worker, "SELECT id FROM sim_trades").empty());
}

}  // namespace
