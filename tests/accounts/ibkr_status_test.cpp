/*
 * Tests load_ibkr_status and its helpers against fixture files in a temporary data root, with a
 * scoped clock set five seconds after the fixtures' write time. Each test writes the status file,
 * and sometimes the fills file, then moves the clock with at and checks the JSON a reader gets.
 * The checks cover the connection state, staleness after 90 seconds, trades and orders merged from
 * the fills log, close prices, time parsing, and reads racing with rewrites.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "accounts/ibkr_status.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/timeutil.hpp"
#include "support/scoped.hpp"
#include "support/temp_data_root.hpp"

namespace marlo {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;
using accounts::load_ibkr_status;

// 2026-03-10 22:30:00.25 Beijing: the write time of every fixture.
const timeutil::TimePoint WRITTEN =
    timeutil::TimePoint(duration_cast<microseconds>((sys_days(year(2026) / 3 / 10) + hours(14) + minutes(30) +
                                                     milliseconds(250))
                                                        .time_since_epoch()));

std::string fixture(const std::string& name) {
  return testing::read_text(fs::path(MARLO_IBKR_FIXTURES) / name);
}

// Each test gets a fresh data root and clock; root is declared first, so it is built before the
// clock and destroyed after it.
class IbkrStatusTest : public ::testing::Test {
 protected:
  void at(timeutil::TimePoint t) { clock_.set(t); }
  // The concurrent test relies on these writes never being seen half done by a reader.
  static void put_status(const std::string& text) { write_file_atomic(paths::ibkr_status_path(), text); }
  static void put_fills(const std::string& text) { write_file_atomic(accounts::ibkr_today_fills_path(), text); }

  testing::TempDataRoot root;
  testing::ScopedClock clock_{WRITTEN + seconds(5)};
};

TEST_F(IbkrStatusTest, StatusStatesAsReadersSeeThem) {
  // Each case compares only the listed fields and checks that the listed ones are absent, so extra
  // fields never fail it.
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no status file
    seconds age;                      // clock minus the write time
    Json expected;                    // fields that must match exactly
    std::vector<std::string> absent;  // fields that must not be there
  } cases[] = {
      {"no file yet", std::nullopt, seconds(5),
       {{"connected", false}, {"unused", true}, {"ever_connected", false}, {"message", "IB 同步未启动"}},
       {"stale", "quotes"}},
      {"file cut short", fixture("corrupt.json"), seconds(5),
       {{"connected", false}, {"message", "IB 状态文件读失败"}}, {"quotes", "unused"}},
      {"file holds a list", std::string("[1, 2]"), seconds(5),
       {{"connected", false}, {"message", "IB 状态文件读失败"}}, {}},
      {"live session", fixture("connected.json"), seconds(5),
       {{"connected", true}, {"unused", false}, {"ever_connected", true}, {"message", "IB Gateway 已连接"}},
       {"stale", "snapshot_time"}},
      {"exactly 90 s old is still live", fixture("connected.json"), seconds(90),
       {{"connected", true}, {"message", "IB Gateway 已连接"}}, {"stale"}},
      {"worker stopped writing 91 s ago", fixture("connected.json"), seconds(91),
       {{"connected", false},
        {"stale", true},
        {"unused", false},
        {"ever_connected", true},
        {"snapshot_time", "2026-03-10T22:30:00.250000+08:00"},
        {"message", "IB 同步已停止 (展示快照)"}},
       {}},
      {"written before the clock (skew) counts as fresh", fixture("connected.json"), seconds(-600),
       {{"connected", true}}, {}},
      {"gateway closed after a session keeps its book", fixture("stale_book.json"), seconds(5),
       {{"connected", false},
        {"stale", true},
        {"unused", false},
        {"ever_connected", true},
        {"snapshot_time", "2026-03-10T21:00:05.100000+08:00"},
        {"message", "本机 IB Gateway 未打开"}},
       {}},
      {"an old stale book keeps its own snapshot time", fixture("stale_book.json"), seconds(3600),
       {{"stale", true}, {"snapshot_time", "2026-03-10T21:00:05.100000+08:00"}, {"message", "IB 同步已停止 (展示快照)"}},
       {}},
      {"never reached: not an error", fixture("never_reached.json"), seconds(5),
       {{"connected", false}, {"unused", true}, {"ever_connected", false}, {"stale", false},
        {"message", "未配置 IB Gateway"}},
       {}},
      {"never reached and old: still unused, not stale", fixture("never_reached.json"), seconds(600),
       {{"connected", false}, {"unused", true}, {"stale", false}, {"message", "未配置 IB Gateway"}}, {}},
      {"never reached with another message keeps it",
       std::string(R"({"connected": false, "message": "IB Gateway 已打开, 但账户同步超时"})"), seconds(5),
       {{"unused", true}, {"message", "IB Gateway 已打开, 但账户同步超时"}}, {}},
      {"empty message of an unused state", std::string(R"({"connected": false})"), seconds(5),
       {{"unused", true}, {"message", "未配置 IB Gateway"}}, {}},
      {"a zone-less update time is not judged",
       std::string(R"({"connected": true, "update_time": "2026-03-10T22:30:00"})"), seconds(3600),
       {{"connected", true}}, {"stale"}},
      {"an unparsable update time is not judged",
       std::string(R"({"connected": true, "update_time": "yesterday"})"), seconds(3600), {{"connected", true}}, {}},
      {"an asset with money counts as reached",
       std::string(R"({"connected": false, "asset": {"total_asset": 5}, "message": "本机 IB Gateway 未打开"})"),
       seconds(5), {{"unused", false}, {"ever_connected", true}, {"message", "本机 IB Gateway 未打开"}}, {}},
  };
  // The cases pin the staleness cut-off: at 90 s the fixture still reads as connected, and at 91 s
  // it is stale with the write time as snapshot_time. A write time 600 s in the future counts as
  // fresh.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Removing the file first gives a case without a file a real empty start; ec keeps a missing
    // file from throwing.
    fs::remove(paths::ibkr_status_path(), ec);
    if (c.file) put_status(*c.file);
    at(WRITTEN + c.age);
    Json st = load_ibkr_status();
    // value(key, Json()) yields null for a missing key, so an absent expected field fails with its
    // key printed.
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(st.value(key, Json()), value) << key;
    for (const auto& key : c.absent) EXPECT_FALSE(st.contains(key)) << key;
  }
}

TEST_F(IbkrStatusTest, ReReadsARewrittenFileAndJudgesStalenessOnEveryRead) {
  put_status(fixture("connected.json"));
  // Five seconds after the write the file is live; the next read, 120 s after it, must judge the
  // same file stale.
  EXPECT_TRUE(load_ibkr_status()["connected"].get<bool>());
  at(WRITTEN + seconds(120));  // same file, later clock
  EXPECT_FALSE(load_ibkr_status()["connected"].get<bool>());

  // A rewrite of the same size within the same instant must not be served
  // from the cache.
  std::string text = fixture("connected.json");
  auto pos = text.find("IB Gateway 已连接");
  ASSERT_NE(pos, std::string::npos);
  std::string other = text;
  other.replace(pos, std::string("IB Gateway 已连接").size(), "IB Gateway 已连X");
  // The replaced character takes three bytes in UTF-8 and X takes one, so other ends two bytes
  // short until the space padding restores the length.
  other.resize(text.size(), ' ');
  // Back to five seconds after the write, so the file is live again and the message is not
  // replaced by the stale one.
  at(WRITTEN + seconds(5));
  put_status(text);
  EXPECT_EQ(load_ibkr_status()["message"], "IB Gateway 已连接");
  put_status(other);
  EXPECT_EQ(load_ibkr_status()["message"], "IB Gateway 已连X");
}

TEST_F(IbkrStatusTest, TodaysExecutionLogFillsInTradesAndOrders) {
  // The file's own trade 0001.02 differs from the log's: the file wins.
  std::string status = R"({"connected": true, "update_time": "2026-03-10T22:30:00.250000+08:00",
    "trades": [{"traded_id": "0001.02", "order_id": "900001", "stock_code": "AAPL.US", "side": "BUY",
                "traded_price": 10.4, "traded_volume": 300, "order_time": 1773153060.0, "sec_type": "STK"},
               {"traded_id": "", "order_id": "900003", "stock_code": "NVDA.US", "side": "BUY",
                "traded_price": 100.0, "traded_volume": 1, "order_time": 1773153200.0}],
    "orders": []})";
  put_status(status);
  put_fills(fixture("today_fills.json"));

  Json st = load_ibkr_status();
  // The log's three fills and the file's two trades share id 0001.02, which leaves four trades,
  // with the file's copy of the shared one kept.
  ASSERT_EQ(st["trades"].size(), 4u);
  EXPECT_EQ(st["trades"][0]["traded_id"], "0001.01");
  EXPECT_EQ(st["trades"][3]["order_id"], "900003");
  ASSERT_EQ(st["orders"].size(), 3u);
  const Json& o = st["orders"][0];
  EXPECT_EQ(o["order_id"], "900001");
  EXPECT_EQ(o["side"], "BUY");
  EXPECT_DOUBLE_EQ(o["order_volume"].get<double>(), 400);
  EXPECT_DOUBLE_EQ(o["traded_volume"].get<double>(), 400);
  EXPECT_DOUBLE_EQ(o["price"].get<double>(), 10.0);
  // The traded price is computed from several fills, so it is compared with a tolerance.
  EXPECT_NEAR(o["traded_price"].get<double>(), 10.3, 1e-9);
  EXPECT_EQ(o["order_status"], 55);
  EXPECT_EQ(o["status_label"], "已成");
  EXPECT_DOUBLE_EQ(o["order_time"].get<double>(), 1773153060.0);
  EXPECT_EQ(st["orders"][2]["sec_type"], "STK");

  // Beijing has already turned to the 11th; New York is still on the 10th.
  at(sys_days(year(2026) / 3 / 11) + hours(1));  // 09:00 Beijing, 21:00 New York on the 10th
  EXPECT_EQ(accounts::read_today_fills().size(), 3u);
  // New York's next day: yesterday's buys must not count as today's.
  at(sys_days(year(2026) / 3 / 11) + hours(14));
  EXPECT_TRUE(accounts::read_today_fills().empty());
  // Fourteen hours into the UTC day, New York has reached the same date, so the log no longer
  // counts: only the file's two trades remain and no orders are built.
  Json later = load_ibkr_status();
  EXPECT_EQ(later["trades"].size(), 2u);
  EXPECT_TRUE(later["orders"].empty());
}

TEST_F(IbkrStatusTest, TrustworthyClose) {
  struct Case {
    double close, last, open, high, low, expected;
  } cases[] = {
      {12.5, 12.5, 0, 0, 0, 0},             // close repeats the last with no day range: untrustworthy
      {12.5, 12.5, 12.0, 0, 0, 12.5},       // a real open makes it a real close
      {12.5, 12.5, 0, 0, 12.1, 12.5},
      {12.5, 12.5000005, 0, 0, 0, 0},       // within 1e-6
      {12.5, 12.6, 0, 0, 0, 12.5},
      {12.5, 0, 0, 0, 0, 12.5},             // no last price: keep
      {0, 12.5, 12, 13, 12, 0},
      {-3, 12.5, 12, 13, 12, 0},
  };
  // A close within 1e-6 of the last price with open, high and low all zero reads as a repeated
  // last price and gives 0. A non-zero open or low keeps the close, and closes of 0 and -3 give 0
  // even with a full day range.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.close << " / " << c.last << " / " << c.open);
    EXPECT_DOUBLE_EQ(accounts::trustworthy_close(c.close, c.last, c.open, c.high, c.low), c.expected);
  }
  put_status(fixture("connected.json"));
  Json st = load_ibkr_status();
  // The same rule applied to the quotes of the connected fixture zeroes one lastClose and keeps
  // the other at 188.
  EXPECT_EQ(st["quotes"]["MSFT.US"]["lastClose"], 0.0);
  EXPECT_EQ(st["quotes"]["AAPL.US"]["lastClose"], 188.0);
}

TEST_F(IbkrStatusTest, ZonedIsoParsing) {
  // 22:30 at +08:00, 14:30Z and 10:30 at -04:00 are all one instant, so every accepted text is
  // measured from base, and .123456789 is cut to 123456 microseconds.
  const auto base = sys_days(year(2026) / 3 / 10) + hours(14) + minutes(30);
  struct Case {
    const char* text;
    std::optional<microseconds> since_base;
  } cases[] = {
      {"2026-03-10T22:30:00+08:00", microseconds(0)},
      {"2026-03-10T22:30:00.25+08:00", milliseconds(250)},
      {"2026-03-10T22:30:00.123456789+08:00", microseconds(123456)},
      {"2026-03-10 14:30:00Z", microseconds(0)},
      {"2026-03-10T10:30:00-04:00", microseconds(0)},
      {"2026-03-10T22:30+0800", microseconds(0)},
      {"2026-03-10T22:30:00", std::nullopt},
      {"2026-03-10", std::nullopt},
      {"2026-02-30T22:30:00+08:00", std::nullopt},
      {"2026-03-10T22:30:00+08:00 ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = accounts::parse_zoned_iso(c.text);
    // Texts without a zone, a date alone, an impossible day and a trailing space must all yield no
    // value.
    ASSERT_EQ(t.has_value(), c.since_base.has_value());
    if (t) {
      EXPECT_EQ(t->time_since_epoch() - duration_cast<microseconds>(base.time_since_epoch()), *c.since_base);
    }
  }
}

TEST_F(IbkrStatusTest, ConcurrentReadersDuringRewrites) {
  put_status(fixture("connected.json"));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      // Four readers load in a loop while the file is rewritten 50 times, alternating two
      // fixtures; a read without a message, or reporting a read failure, counts as bad.
      while (!stop) {
        Json st = load_ibkr_status();
        if (!st.contains("message") || st["message"] == "IB 状态文件读失败") ++bad;
      }
    });
  for (int i = 0; i < 50; ++i) put_status(fixture(i % 2 ? "connected.json" : "stale_book.json"));
  stop = true;
  // Joining every reader before the check makes the count of bad reads final.
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace marlo
