/*
 * Tests the per-user route store, which keeps one JSON file per kind ("sim" or "live"). The tests
 * cover how attach normalises option values, strategy version locking, which fired stages survive
 * re-attach and parameter updates, and merge patches of route state. A damaged file is served as
 * empty for reads and refused for writes. Concurrency tests run many threads through attach and
 * update_routes and require that no change is lost, that nested reads on one thread work, and that
 * locking is per file.
 */
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "trading/routes_store.hpp"
#include "trading/state_store.hpp"
#include "trading_fixture.hpp"

namespace fs = std::filesystem;
using marlo::Json;
namespace rs = marlo::trading::routes_store;

namespace {

class RoutesStore : public marlo::testing::TradingTest {
 protected:
  // The on-disk path of alice's routes for one kind, used to inspect or damage the file directly.
  fs::path file(const char* kind) { return marlo::paths::routes_path("alice", kind); }
};

// `set` adjusts the attach options (null means defaults), `field` is the record key checked, a
// discarded `expected` means the key must be absent, and an empty `warning` means nothing may be
// logged.
struct NormCase {
  const char* name;
  const char* kind;
  const char* code;
  std::function<void(rs::AttachOptions&)> set;
  const char* field;
  Json expected;
  const char* warning;  // "" when none is expected
};
void PrintTo(const NormCase& c, std::ostream* os) { *os << c.name; }

class AttachNormalisation : public RoutesStore, public ::testing::WithParamInterface<NormCase> {};

// The record returned by attach must equal the one read back, so normalisation happens before
// saving rather than only in the return value.
TEST_P(AttachNormalisation, StoresNormalisedValue) {
  const auto& c = GetParam();
  rs::AttachOptions o;
  if (c.set) c.set(o);
  auto rec = rs::attach_route(alice, c.code, "", "PriceTarget", c.kind, o);
  ASSERT_TRUE(rec);
  auto stored = rs::get_route(alice, c.code, c.kind);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, *rec);
  if (c.expected.is_discarded()) {
    EXPECT_FALSE(stored->contains(c.field)) << stored->dump();
  } else {
    EXPECT_EQ((*stored)[c.field], c.expected) << stored->dump();
  }
  if (*c.warning) {
    EXPECT_TRUE(logged(c.warning)) << c.warning;
  } else {
    EXPECT_TRUE(logs().empty());
  }
}

// A discarded value marks "field absent" because null is itself an expected stored value (a live
// route without a reader stores null).
const Json ABSENT = Json(Json::value_t::discarded);

// Percent-looking values are divided by 100 with a warning: 30 becomes 0.3, "8" becomes 0.08 and
// 5.0 becomes 0.05, while exactly 1 is kept silently. Unusable input falls back silently: "lots"
// gives 0.3, priority 7 or "high" gives 2 while "3" gives 3, tick "2h" gives "1d", mode "foo"
// gives "auto" and order price "best" gives "peer". Sim records never carry strategy_version and
// live records never carry mode.
INSTANTIATE_TEST_SUITE_P(
    RoutesStore, AttachNormalisation,
    ::testing::Values(
        NormCase{"code_upper_cased", "sim", " 00700.hk ", nullptr, "stock_code", "00700.HK", ""},
        NormCase{"empty_name_is_code", "sim", "00700.HK", nullptr, "stock_name", "00700.HK", ""},
        NormCase{"max_pct_as_percent", "sim", "00700.HK", [](auto& o) { o.max_position_pct = 30; },
                 "max_position_pct", 0.3, "[sim_routes] 00700.HK max_position_pct=30 看起来是百分数, 自动除 100"},
        NormCase{"stop_loss_text_percent", "live", "AAPL.US", [](auto& o) { o.stop_loss_pct = "8"; },
                 "stop_loss_pct", 0.08, "[live_routes] AAPL.US stop_loss_pct=8 看起来是百分数, 自动除 100"},
        NormCase{"max_pct_not_a_number", "sim", "00700.HK", [](auto& o) { o.max_position_pct = "lots"; },
                 "max_position_pct", 0.3, ""},
        NormCase{"max_pct_exactly_one", "sim", "00700.HK", [](auto& o) { o.max_position_pct = 1; },
                 "max_position_pct", 1, ""},
        NormCase{"circuit_as_percent", "live", "AAPL.US", [](auto& o) { o.daily_loss_circuit_pct = 5.0; },
                 "daily_loss_circuit_pct", 0.05,
                 "[live_routes] AAPL.US daily_loss_circuit_pct=5.0 看起来是百分数, 自动除 100"},
        NormCase{"priority_out_of_range", "sim", "00700.HK", [](auto& o) { o.priority = 7; }, "priority", 2, ""},
        NormCase{"priority_text", "sim", "00700.HK", [](auto& o) { o.priority = "3"; }, "priority", 3, ""},
        NormCase{"priority_junk", "sim", "00700.HK", [](auto& o) { o.priority = "high"; }, "priority", 2, ""},
        NormCase{"tick_period_unknown", "sim", "00700.HK", [](auto& o) { o.tick_period = "2h"; }, "tick_period",
                 "1d", ""},
        NormCase{"tick_period_known", "sim", "00700.HK", [](auto& o) { o.tick_period = "5min"; }, "tick_period",
                 "5min", ""},
        NormCase{"sim_mode_unknown", "sim", "00700.HK", [](auto& o) { o.mode = "foo"; }, "mode", "auto", ""},
        NormCase{"sim_mode_advise", "sim", "00700.HK", [](auto& o) { o.mode = "advise"; }, "mode", "advise", ""},
        NormCase{"sim_has_no_version", "sim", "00700.HK", nullptr, "strategy_version", ABSENT, ""},
        NormCase{"live_has_no_mode", "live", "AAPL.US", [](auto& o) { o.mode = "advise"; }, "mode", ABSENT, ""},
        NormCase{"live_order_price_unknown", "live", "AAPL.US", [](auto& o) { o.order_price = "best"; },
                 "order_price", "peer", ""},
        NormCase{"live_without_reader_has_null_lock", "live", "AAPL.US", nullptr, "strategy_version", nullptr,
                 ""},
        NormCase{"custom_params_not_object", "sim", "00700.HK", [](auto& o) { o.custom_params = Json::array(); },
                 "custom_params", Json::object(), ""},
        NormCase{"fresh_record_not_paused", "sim", "00700.HK", nullptr, "paused", false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The kind is matched exactly: "paper" and "Live" both throw, and the message is checked word for
// word.
TEST_F(RoutesStore, KindMustBeExact) {
  try {
    rs::list_routes(alice, "paper");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "kind 必须是 'live' 或 'sim', 收到: 'paper'");
  }
  EXPECT_THROW(rs::attach_route(alice, "AAPL.US", "", "X", "Live"), std::invalid_argument);
}

// A code or key that is blank after trimming stores nothing and never creates the file; lookups
// with an empty code come back empty or false.
TEST_F(RoutesStore, EmptyCodeOrKeyWritesNothing) {
  EXPECT_FALSE(rs::attach_route(alice, "  ", "n", "PriceTarget", "sim"));
  EXPECT_FALSE(rs::attach_route(alice, "AAPL.US", "n", " ", "sim"));
  EXPECT_FALSE(fs::exists(file("sim")));
  EXPECT_FALSE(rs::get_route(alice, "", "sim"));
  EXPECT_TRUE(rs::list_routes_by_strategy(alice, "", "sim").empty());
  EXPECT_FALSE(rs::detach_route(alice, "AAPL.US", "sim"));
}

// The file is indented by two spaces, keeps non-ASCII text unescaped and carries schema_version 2.
// The name is trimmed, and strategy lookup trims the key but matches it whole, so "Price" finds
// nothing.
TEST_F(RoutesStore, FileIsIndentedUtf8AndKindsAreSeparate) {
  ASSERT_TRUE(rs::attach_route(alice, "00700.HK", " 腾讯控股 ", "PriceTarget", "sim"));
  auto text = marlo::read_file(file("sim"));
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"stock_name\": \"腾讯控股\""), std::string::npos) << *text;
  EXPECT_NE(text->find("\n  \"routes\": {"), std::string::npos) << *text;
  auto doc = Json::parse(*text);
  EXPECT_EQ(doc["schema_version"], 2);
  EXPECT_TRUE(rs::list_routes(alice, "live").empty());
  EXPECT_EQ(rs::list_routes_by_strategy(alice, " PriceTarget ", "sim").size(), 1u);
  EXPECT_TRUE(rs::list_routes_by_strategy(alice, "Price", "sim").empty());
}

// The reader's version and digest are both stored, and an empty digest becomes null. Setting
// lock_version false leaves both null. A throwing reader does not block the attach: it stores null
// and logs the reason.
TEST_F(RoutesStore, VersionLockReadsTheStrategyAndSurvivesAFailingReader) {
  marlo::testing::ScopedHook reader(
      rs::set_version_reader,
      [](const marlo::Identity&, const std::string& key) -> std::optional<rs::VersionLock> {
        if (key == "Broken") throw std::runtime_error("meta.json 坏了");
        if (key == "LabelOnly") return rs::VersionLock{"2.0", ""};
        return rs::VersionLock{"1.4.0", "0123456789ab"};
      },
      nullptr);
  Json locked = *rs::attach_route(alice, "AAPL.US", "", "PriceTarget", "live");
  EXPECT_EQ(locked["strategy_version"], "1.4.0");
  EXPECT_EQ(locked["strategy_digest"], "0123456789ab");
  EXPECT_EQ((*rs::attach_route(alice, "TSLA.US", "", "LabelOnly", "live"))["strategy_digest"], nullptr);
  rs::AttachOptions unlocked;
  unlocked.lock_version = false;
  Json open = *rs::attach_route(alice, "MSFT.US", "", "PriceTarget", "live", unlocked);
  EXPECT_EQ(open["strategy_version"], nullptr);
  EXPECT_EQ(open["strategy_digest"], nullptr);
  EXPECT_EQ((*rs::attach_route(alice, "NVDA.US", "", "Broken", "live"))["strategy_version"], nullptr);
  EXPECT_TRUE(logged("[routes_store] 版本锁解析失败 (Broken): meta.json 坏了 -- 本条 route 不锁版本, 实盘将吃最新策略代码"));
}

// A stage that sells the whole position when the price falls below `value`.
Json stage(const char* id, double value) {
  return Json{{"id", id}, {"trigger", "price_below"}, {"value", value}, {"action", "sell_pct"}, {"qty_pct", 1.0}};
}

struct ReattachCase {
  const char* name;
  const char* strategy;      // strategy of the second attach
  Json stages;               // stages of the second attach
  Json expected_triggered;   // absent: no triggered_stages field
};
void PrintTo(const ReattachCase& c, std::ostream* os) { *os << c.name; }

class Reattach : public RoutesStore, public ::testing::WithParamInterface<ReattachCase> {};

// Both stages are marked fired and state is set, then the route is re-attached after the clock
// moves. attached_at must keep its first value, state must be dropped, and only fired ids whose
// stage is unchanged stay in triggered_stages.
TEST_P(Reattach, KeepsOnlyFiredStagesThatAreUnchanged) {
  const auto& c = GetParam();
  set_now(marlo::testing::beijing(2026, 3, 2));
  rs::AttachOptions first;
  first.custom_params = {{"stages", Json::array({stage("sl_1", 240), stage("tp_1", 300)})}};
  auto rec1 = rs::attach_route(alice, "00700.HK", "腾讯", "PriceTarget", "sim", first);
  ASSERT_TRUE(rec1);
  ASSERT_TRUE(rs::update_triggered_stages(alice, "00700.HK", Json::array({"sl_1", "tp_1"}), "sim"));
  ASSERT_TRUE(rs::update_route_state(alice, "00700.HK", {{"entry_date", "2026-03-02"}}, "sim"));

  set_now(marlo::testing::beijing(2026, 3, 9));
  rs::AttachOptions second;
  second.custom_params = {{"stages", c.stages}};
  auto rec2 = rs::attach_route(alice, "00700.HK", "腾讯", c.strategy, "sim", second);
  ASSERT_TRUE(rec2);
  EXPECT_EQ((*rec2)["attached_at"], (*rec1)["attached_at"]);
  EXPECT_FALSE(rec2->contains("state"));
  if (c.expected_triggered.is_discarded()) {
    EXPECT_FALSE(rec2->contains("triggered_stages")) << rec2->dump();
  } else {
    EXPECT_EQ((*rec2)["triggered_stages"], c.expected_triggered);
  }
}

// Comparing stages ignores key order. Changing sl_1 from 240 to 230 re-arms it and keeps tp_1. If
// no fired id remains, or the strategy changes, triggered_stages is removed entirely rather than
// left empty.
INSTANTIATE_TEST_SUITE_P(
    RoutesStore, Reattach,
    ::testing::Values(
        ReattachCase{"same_stages", "PriceTarget", Json::array({stage("sl_1", 240), stage("tp_1", 300)}),
                     Json::array({"sl_1", "tp_1"})},
        ReattachCase{"same_stages_other_key_order", "PriceTarget",
                     Json::array({Json{{"action", "sell_pct"}, {"qty_pct", 1.0}, {"id", "sl_1"},
                                       {"trigger", "price_below"}, {"value", 240}},
                                  stage("tp_1", 300)}),
                     Json::array({"sl_1", "tp_1"})},
        ReattachCase{"one_stage_changed", "PriceTarget", Json::array({stage("sl_1", 230), stage("tp_1", 300)}),
                     Json::array({"tp_1"})},
        ReattachCase{"stage_removed_and_new_one", "PriceTarget", Json::array({stage("sl_2", 240)}), ABSENT},
        ReattachCase{"other_strategy", "Breakout", Json::array({stage("sl_1", 240), stage("tp_1", 300)}),
                     ABSENT}),
    [](const auto& info) { return std::string(info.param.name); });

// Detach finds the record through a lower-case code; a later attach starts with no fired stages.
TEST_F(RoutesStore, DetachThenAttachArmsEverything) {
  rs::AttachOptions o;
  o.custom_params = {{"stages", Json::array({stage("sl_1", 240)})}};
  ASSERT_TRUE(rs::attach_route(alice, "00700.HK", "", "PriceTarget", "sim", o));
  ASSERT_TRUE(rs::update_triggered_stages(alice, "00700.HK", Json::array({"sl_1"}), "sim"));
  ASSERT_TRUE(rs::detach_route(alice, "00700.hk", "sim"));
  EXPECT_FALSE(rs::get_route(alice, "00700.HK", "sim"));
  EXPECT_FALSE(rs::attach_route(alice, "00700.HK", "", "PriceTarget", "sim", o)->contains("triggered_stages"));
}

// update_custom_params replaces the whole object, so "note" is lost. Moving tp_1 from 300 to 320
// re-arms it, while unchanged sl_1 stays fired. An unknown code or non-object params return empty.
TEST_F(RoutesStore, UpdateCustomParamsReplacesWholeAndReArmsChangedStages) {
  rs::AttachOptions o;
  o.custom_params = {{"stages", Json::array({stage("sl_1", 240), stage("tp_1", 300)})}, {"note", "x"}};
  ASSERT_TRUE(rs::attach_route(alice, "00700.HK", "", "PriceTarget", "sim", o));
  ASSERT_TRUE(rs::update_triggered_stages(alice, "00700.HK", Json::array({"sl_1", "tp_1"}), "sim"));
  Json params = {{"stages", Json::array({stage("sl_1", 240), stage("tp_1", 320)})}};
  auto rec = rs::update_custom_params(alice, "00700.HK", params, "sim");
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["custom_params"], params);  // "note" is gone: no deep merge
  EXPECT_EQ((*rec)["triggered_stages"], Json::array({"sl_1"}));
  EXPECT_EQ(*rs::get_route(alice, "00700.HK", "sim"), *rec);
  EXPECT_FALSE(rs::update_custom_params(alice, "AAPL.US", params, "sim"));
  EXPECT_FALSE(rs::update_custom_params(alice, "00700.HK", Json::array(), "sim"));
}

// The state patch merges key by key: a value sets its key and null deletes it. The code is matched
// case-insensitively; a non-object patch, an unknown code or an empty code are refused.
TEST_F(RoutesStore, StatePatchSetsAndNullRemoves) {
  ASSERT_TRUE(rs::attach_route(alice, "BTC-USD.CC", "", "PriceTarget", "sim"));
  ASSERT_TRUE(rs::update_route_state(alice, "BTC-USD.CC",
                                     {{"max_price_since_entry", 70000.5}, {"entry_date", "2026-03-10"}}, "sim"));
  ASSERT_TRUE(rs::update_route_state(alice, "btc-usd.cc", {{"entry_date", nullptr}}, "sim"));
  EXPECT_EQ((*rs::get_route(alice, "BTC-USD.CC", "sim"))["state"], (Json{{"max_price_since_entry", 70000.5}}));
  EXPECT_FALSE(rs::update_route_state(alice, "BTC-USD.CC", Json::array(), "sim"));
  EXPECT_FALSE(rs::update_route_state(alice, "ETH-USD.CC", {{"a", 1}}, "sim"));
  EXPECT_FALSE(rs::update_route_state(alice, "", {{"a", 1}}, "sim"));
}

struct DamagedCase {
  const char* name;
  const char* content;
  const char* warning;
};
void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.name; }

class DamagedRoutes : public RoutesStore, public ::testing::WithParamInterface<DamagedCase> {};

// After damage, reads return empty and log the cause. Every write path throws RoutesFileDamaged,
// and update_routes throws before running its callback, so the file bytes stay as they were. The
// live file of the same user is still writable.
TEST_P(DamagedRoutes, ReadsServeEmptyAndChangesRefuseKeepingTheFile) {
  const auto& c = GetParam();
  marlo::write_file_atomic(file("sim"), c.content);
  EXPECT_TRUE(rs::list_routes(alice, "sim").empty());
  EXPECT_TRUE(logged(c.warning)) << c.warning;

  try {
    rs::attach_route(alice, "AAPL.US", "", "PriceTarget", "sim");
    FAIL() << "attach over a damaged file must refuse";
  } catch (const rs::RoutesFileDamaged& e) {
    EXPECT_NE(std::string(e.what()).find("拒绝写入"), std::string::npos) << e.what();
  }
  EXPECT_THROW(rs::detach_route(alice, "00700.HK", "sim"), rs::RoutesFileDamaged);
  EXPECT_THROW(rs::update_route_state(alice, "00700.HK", {{"a", 1}}, "sim"), rs::RoutesFileDamaged);
  bool ran = false;
  EXPECT_THROW(rs::update_routes(alice, "sim", [&](Json&) { return ran = true; }), rs::RoutesFileDamaged);
  EXPECT_FALSE(ran);
  EXPECT_EQ(*marlo::read_file(file("sim")), c.content);
  // The other kind's file is untouched by the damage.
  EXPECT_TRUE(rs::attach_route(alice, "AAPL.US", "", "PriceTarget", "live"));
}

// Two kinds of damage: text that does not parse (a trailing comma, an empty file), and JSON that
// parses but has the wrong shape.
INSTANTIATE_TEST_SUITE_P(
    RoutesStore, DamagedRoutes,
    ::testing::Values(
        DamagedCase{"trailing_comma", R"({"schema_version": 2, "routes": {"00700.HK": {"stock_code": "00700.HK"},}})",
                    "JSON 解析失败 (格式错? 多了逗号?)"},
        DamagedCase{"empty_file", "", "JSON 解析失败 (格式错? 多了逗号?)"},
        DamagedCase{"routes_is_a_list", R"({"schema_version": 2, "routes": []})", "schema 不对, 用空骨架"},
        DamagedCase{"top_level_list", R"([1, 2])", "schema 不对, 用空骨架"}),
    [](const auto& info) { return std::string(info.param.name); });

// A document without schema_version is read as it is; the next write adds version 2 and keeps the
// old route beside the new one.
TEST_F(RoutesStore, OldDocumentWithoutVersionIsServedAsIs) {
  marlo::write_file_atomic(file("sim"), R"({"routes": {"00700.HK": {"stock_code": "00700.HK"}}})");
  auto routes = rs::list_routes(alice, "sim");
  EXPECT_EQ(routes, (Json{{"00700.HK", {{"stock_code", "00700.HK"}}}}));
  ASSERT_TRUE(rs::attach_route(alice, "AAPL.US", "", "PriceTarget", "sim"));
  auto doc = Json::parse(*marlo::read_file(file("sim")));
  EXPECT_EQ(doc["schema_version"], 2);
  EXPECT_EQ(doc["routes"].size(), 2u);
}

// 8 threads × 5 codes gives 40 attaches, odd threads writing sim and even threads writing live.
// The sum across both files must reach 40.
TEST_F(RoutesStore, ConcurrentAttachesLoseNothing) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this, i] {
      for (int j = 0; j < 5; ++j) {
        rs::attach_route(alice, "C" + std::to_string(i) + "_" + std::to_string(j) + ".US", "", "PriceTarget",
                         i % 2 ? "sim" : "live");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(rs::list_routes(alice, "sim").size() + rs::list_routes(alice, "live").size(), 40u);
}

// Two kinds of read-modify-write of one file from many threads: attaches of
// distinct codes and a counter bumped through update_routes, each counter
// step also appending a signal to state.json inside the same sequence
// (routes lock first, then state). Nothing may be lost.
TEST_F(RoutesStore, ConcurrentChangesOfOneFileKeepEveryChange) {
  ASSERT_TRUE(rs::attach_route(alice, "SHARED.US", "", "PriceTarget", "sim"));
  constexpr int kThreads = 8, kRounds = 6;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([this, i] {
      for (int j = 0; j < kRounds; ++j) {
        EXPECT_TRUE(rs::attach_route(alice, "T" + std::to_string(i) + "_" + std::to_string(j) + ".US", "",
                                     "PriceTarget", "sim"));
        // The callback's return value decides whether the document is saved: here it is the
        // append_signal result, so a failed append also discards the counter bump.
        EXPECT_TRUE(rs::update_routes(alice, "sim", [&](Json& doc) {
          Json& state = doc["routes"]["SHARED.US"]["state"];
          // The first bump finds no state object and starts at 1. With 8 × 6 rounds, n must end at
          // 48, with 49 routes including SHARED.US and 48 signals.
          state["n"] = state.is_object() ? state.value("n", 0) + 1 : 1;
          return marlo::trading::state_store::append_signal(alice, {{"stock_code", "SHARED.US"}}, "sim");
        }));
      }
    });
  }
  for (auto& t : threads) t.join();
  Json routes = rs::list_routes(alice, "sim");
  EXPECT_EQ(routes.size(), 1u + kThreads * kRounds);
  EXPECT_EQ(routes["SHARED.US"]["state"]["n"], kThreads * kRounds);
  EXPECT_EQ(marlo::trading::state_store::load_state(alice, "sim")["today_signals"].size(),
            std::size_t{kThreads * kRounds});
}

// Returning false leaves the file bytes unchanged even though the in-memory document was edited. A
// get_route nested inside the callback on the same thread must not block, and kind "paper" throws.
TEST_F(RoutesStore, UpdateRoutesSavesOnlyWhenAskedAndIsReentrant) {
  ASSERT_TRUE(rs::attach_route(alice, "00700.HK", "", "PriceTarget", "live"));
  std::string before = *marlo::read_file(file("live"));
  set_now(marlo::testing::beijing(2026, 3, 11));
  EXPECT_TRUE(rs::update_routes(alice, "live", [&](Json& doc) {
    doc["routes"].erase("00700.HK");
    return false;  // looked, changed nothing worth saving
  }));
  EXPECT_EQ(*marlo::read_file(file("live")), before);

  EXPECT_TRUE(rs::update_routes(alice, "live", [&](Json& doc) {
    auto rec = rs::get_route(alice, "00700.HK", "live");  // same file, same thread
    EXPECT_TRUE(rec);
    doc["routes"]["00700.HK"]["strategy_version"] = "v2";
    return true;
  }));
  EXPECT_EQ((*rs::get_route(alice, "00700.HK", "live"))["strategy_version"], "v2");
  EXPECT_THROW(rs::update_routes(alice, "paper", [](Json&) { return true; }), std::invalid_argument);
}

// The lock belongs to one file: a change of the live routes goes ahead while
// a change of the sim routes is in progress on another thread.
TEST_F(RoutesStore, LockIsPerFile) {
  std::future<bool> other;
  EXPECT_TRUE(rs::update_routes(alice, "sim", [&](Json&) {
    other = std::async(std::launch::async,
                       [this] { return rs::attach_route(alice, "AAPL.US", "", "PriceTarget", "live").has_value(); });
    // Only a broken lock makes this wait; the margin is for a loaded machine.
    EXPECT_EQ(other.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return false;
  }));
  // get() runs after the sim callback has returned, and confirms that the live attach succeeded
  // rather than only finishing.
  EXPECT_TRUE(other.get());
}

}  // namespace
