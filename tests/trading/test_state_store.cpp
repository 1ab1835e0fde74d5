/*
 * Tests the per-user, per-mode state file behind state_store. Loading fills in defaults and never
 * writes. Unreadable or malformed content trips the circuit breaker until it is reset. A trip
 * keeps its first reason and time. Appended signals are served only for the current business day,
 * at most 200, and a mode such as paper throws.
 */
#include <filesystem>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "trading/state_store.hpp"
#include "trading_fixture.hpp"

namespace fs = std::filesystem;
using marlo::Json;
using marlo::testing::beijing;
namespace ss = marlo::trading::state_store;

namespace {

class StateStore : public marlo::testing::TradingTest {
 protected:
  // Path of alice's state file for the given mode, live by default.
  fs::path file(const char* mode = "live") { return marlo::paths::state_path("alice", mode); }
};

TEST_F(StateStore, MissingFileIsAFreshUntrippedState) {
  Json s = ss::load_state(alice);
  EXPECT_EQ(s["schema_version"], 1);
  EXPECT_EQ(s["loop_running"], false);
  EXPECT_EQ(s["last_tick_at"], nullptr);
  EXPECT_EQ(s["circuit_breaker"], (Json{{"tripped", false}, {"tripped_at", nullptr}, {"reason", nullptr}}));
  EXPECT_EQ(s["today_signals"], Json::array());
  EXPECT_FALSE(ss::is_circuit_tripped(alice));
  EXPECT_FALSE(fs::exists(file()));  // reading never writes
  EXPECT_THROW(ss::load_state(alice, "paper"), std::invalid_argument);
}

struct BrokenCase {
  const char* name;
  const char* content;
  const char* reason_prefix;
};
void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

class BrokenState : public StateStore, public ::testing::WithParamInterface<BrokenCase> {};

// Damaged content reads as tripped, with no tripped_at and a reason checked by prefix, and the
// live file is unaffected. The first save writes the tripped state and copies the original bytes
// to a .damaged file beside it. Reset then clears the breaker and keeps loop_running from that
// save.
TEST_P(BrokenState, TripsUntilResetAndKeepsTheOriginal) {
  const auto& c = GetParam();
  marlo::write_file_atomic(file("sim"), c.content);
  EXPECT_TRUE(ss::is_circuit_tripped(alice, "sim"));
  EXPECT_FALSE(ss::is_circuit_tripped(alice, "live"));
  Json cb = ss::load_state(alice, "sim")["circuit_breaker"];
  EXPECT_EQ(cb["tripped_at"], nullptr);
  // rfind at position 0 returns 0 only when the reason starts with the prefix.
  EXPECT_EQ(cb["reason"].get<std::string>().rfind(c.reason_prefix, 0), 0u) << cb.dump();

  // The next save persists the tripped breaker and keeps the damaged bytes aside.
  ASSERT_TRUE(ss::mark_loop_tick(alice, true, "sim"));
  EXPECT_TRUE(ss::is_circuit_tripped(alice, "sim"));
  EXPECT_EQ(*marlo::read_file(fs::path(file("sim").string() + ".damaged")), c.content);

  ASSERT_TRUE(ss::reset_circuit_breaker(alice, "sim"));
  EXPECT_FALSE(ss::is_circuit_tripped(alice, "sim"));
  EXPECT_EQ(ss::load_state(alice, "sim")["loop_running"], true);
}

INSTANTIATE_TEST_SUITE_P(
    StateStore, BrokenState,
    ::testing::Values(BrokenCase{"empty", "", "state.json 读取失败 ("},
                      BrokenCase{"not_json", "{\"loop_running\": tru", "state.json 读取失败 ("},
                      BrokenCase{"list", "[]", "state.json 结构非法, 保守熔断"},
                      BrokenCase{"breaker_not_object", R"({"circuit_breaker": "off"})",
                                 "state.json 结构非法, 保守熔断"}),
    [](const auto& info) { return std::string(info.param.name); });

// tripped is read by truthiness, so the number 1 counts as tripped.
TEST_F(StateStore, MissingFieldsAreFilledAndTrippedFlagIsReadLoosely) {
  marlo::write_file_atomic(file(), R"({"loop_running": true})");
  Json s = ss::load_state(alice);
  EXPECT_EQ(s["schema_version"], 1);
  EXPECT_EQ(s["circuit_breaker"]["tripped"], false);
  EXPECT_EQ(s["today_signals"], Json::array());
  marlo::write_file_atomic(file(), R"({"circuit_breaker": {"tripped": 1}})");
  EXPECT_TRUE(ss::is_circuit_tripped(alice));
}

// A second trip while already tripped changes neither the reason nor tripped_at, even an hour
// later.
TEST_F(StateStore, TripKeepsTheFirstReasonUntilReset) {
  ASSERT_TRUE(ss::trip_circuit_breaker(alice, "日亏损超限"));
  EXPECT_TRUE(logged("[state_store:live] 熔断触发: 日亏损超限"));
  Json first = ss::load_state(alice)["circuit_breaker"];
  EXPECT_EQ(first["reason"], "日亏损超限");
  EXPECT_EQ(first["tripped_at"], "2026-03-10T10:00:00+08:00");
  set_now(beijing(2026, 3, 10, 11));
  ASSERT_TRUE(ss::trip_circuit_breaker(alice, "另一个原因"));
  EXPECT_EQ(ss::load_state(alice)["circuit_breaker"], first);
  ASSERT_TRUE(ss::reset_circuit_breaker(alice));
  EXPECT_EQ(ss::load_state(alice)["circuit_breaker"],
            (Json{{"tripped", false}, {"tripped_at", nullptr}, {"reason", nullptr}}));
}

// Missing fields take defaults, the code is upper-cased, and ts is the current time.
TEST_F(StateStore, AppendSignalFillsDefaults) {
  ASSERT_TRUE(ss::append_signal(alice, {{"stock_code", "btc-usd.cc"}, {"price", 70000.5}, {"side", "buy"}}, "sim"));
  Json entries = ss::load_state(alice, "sim")["today_signals"];
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], Json::parse(R"({"ts":"2026-03-10T10:00:00+08:00","stock_code":"BTC-USD.CC",
      "stock_name":"","strategy_key":"","side":"buy","price":70000.5,"qty":null,"reason":"",
      "mode":"advise","outcome":"advised"})"));
}

// Of 201 appends the newest 200 are kept, reasons 1 through 200. The file also holds only 200
// afterwards, so both the previous day's entry and the oldest of today were dropped from it.
TEST_F(StateStore, TodaySignalsKeepTheLast200OfToday) {
  set_now(beijing(2026, 3, 9, 23, 50));
  ASSERT_TRUE(ss::append_signal(alice, {{"reason", "yesterday"}}));
  set_now(beijing(2026, 3, 10, 0, 30));
  // Yesterday's entry is still in the file but no longer served.
  EXPECT_TRUE(ss::load_state(alice)["today_signals"].empty());
  for (int i = 0; i < 201; ++i) ASSERT_TRUE(ss::append_signal(alice, {{"reason", std::to_string(i)}}));
  Json entries = ss::load_state(alice)["today_signals"];
  ASSERT_EQ(entries.size(), 200u);
  EXPECT_EQ(entries.front()["reason"], "1");
  EXPECT_EQ(entries.back()["reason"], "200");
  auto stored = Json::parse(*marlo::read_file(file()));
  EXPECT_EQ(stored["today_signals"].size(), 200u);
}

}  // namespace
