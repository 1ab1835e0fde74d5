#include "market/trading_calendar.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/timeutil.hpp"
#include "support/scoped.hpp"
#include "support/temp_data_root.hpp"

namespace marlo::market {
namespace {
using namespace std::chrono;
namespace fs = std::filesystem;
using timeutil::TimePoint;

// A Beijing wall time as an instant.
TimePoint bj(int y, unsigned m, unsigned d, int hh = 12, int mm = 0) {
  return TimePoint(sys_days(year_month_day{year(y), month(m), day(d)}) + hours(hh) + minutes(mm) - hours(8));
}
year_month_day ymd(int y, unsigned m, unsigned d) { return year_month_day{year(y), month(m), day(d)}; }
std::string iso(year_month_day d) { return timeutil::date_str(d); }

// The cloud calendar as tests script it: weekdays of the asked window minus
// holidays, per exchange, or a chosen failure.
struct FakeCalendarCloud {
  enum class Fault { none, http_500, throw_error, empty_days };

  std::mutex mu;
  std::vector<std::string> calls;
  std::map<std::string, Fault> faults;  // by exchange
  Fault all = Fault::none;
  std::set<std::string> holidays;
  std::function<void()> on_call;  // runs inside the fetch (blocking tests)

  CalendarFetch fetch(const std::string& exchange, const std::string& from, const std::string& to) {
    std::function<void()> hook;
    Fault fault;
    std::set<std::string> closed;
    {
      std::lock_guard<std::mutex> g(mu);
      calls.push_back(exchange);
      auto it = faults.find(exchange);
      fault = it != faults.end() ? it->second : all;
      closed = holidays;
      hook = on_call;
    }
    if (hook) hook();
    switch (fault) {
      case Fault::http_500: return {500, Json()};
      case Fault::throw_error: throw std::runtime_error("connection refused");
      case Fault::empty_days: return {200, Json{{"open_days", Json::array()}, {"from", from}, {"to", to}}};
      case Fault::none: break;
    }
    Json days = Json::array();
    for (sys_days d = to_days(from); d <= to_days(to); d += days_t(1)) {
      weekday wd{d};
      std::string text = timeutil::date_str(year_month_day{d});
      if (wd != Saturday && wd != Sunday && !closed.count(text)) days.push_back(text);
    }
    return {200, Json{{"open_days", days}, {"from", from}, {"to", to}}};
  }

  std::size_t call_count() {
    std::lock_guard<std::mutex> g(mu);
    return calls.size();
  }

 private:
  using days_t = std::chrono::days;
  static sys_days to_days(const std::string& s) {
    return sys_days(year_month_day{year(std::stoi(s.substr(0, 4))), month(std::stoul(s.substr(5, 2))),
                                   day(std::stoul(s.substr(8, 2)))});
  }
};

class CalendarTest : public ::testing::Test {
 protected:
  CalendarTest() { reset_calendar_for_tests(); }
  ~CalendarTest() override { reset_calendar_for_tests(); }

  void set_now(TimePoint t) { clock_.set(t); }
  void advance(seconds s) { clock_.advance(s); }
  bool logged(std::string_view text) { return log_.contains(text); }

  fs::path cache_file() const { return root_ / "trade_calendar.json"; }

  static std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void write_bytes(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
  }

  testing::TempDataRoot root_;
  testing::ScopedClock clock_{bj(2026, 3, 6, 12, 0)};  // a Friday
  testing::LogCapture log_;
  std::shared_ptr<FakeCalendarCloud> cloud_ = std::make_shared<FakeCalendarCloud>();
  testing::ScopedHook fetcher_{set_calendar_fetcher,
                               [cloud = cloud_](const std::string& ex, const std::string& from, const std::string& to) {
                                 return cloud->fetch(ex, from, to);
                               },
                               nullptr};
};

// ---- refresh and retry --------------------------------------------------------

TEST_F(CalendarTest, DeadBackendIsRetriedOncePerRetryIntervalNotPerQuery) {
  cloud_->all = FakeCalendarCloud::Fault::throw_error;

  EXPECT_FALSE(is_trading_day(std::nullopt, "HK"));
  const MarketSession s = market_session(std::nullopt, "HK");
  EXPECT_EQ(s.code, "unknown");
  EXPECT_TRUE(s.assumed);
  EXPECT_EQ(s.label, "港股 交易日历未就绪, 不能判断时段");
  EXPECT_EQ(cloud_->call_count(), 3u);  // one attempt: NYSE, NASDAQ, SEHK
  EXPECT_TRUE(logged("[calendar] NYSE 拉取失败: connection refused"));
  EXPECT_TRUE(logged("[calendar] 纽交所/纳斯达克/港交所都没拉到交易日"));

  for (int i = 0; i < 50; ++i) market_session(std::nullopt, "US");
  advance(seconds(599));
  EXPECT_FALSE(is_trading_day(std::nullopt, "HK"));
  EXPECT_EQ(cloud_->call_count(), 3u);

  advance(seconds(1));
  cloud_->all = FakeCalendarCloud::Fault::none;
  EXPECT_TRUE(is_trading_day(std::nullopt, "HK"));  // the retry succeeds
  EXPECT_EQ(cloud_->call_count(), 6u);
}

TEST_F(CalendarTest, FreshCalendarIsNotRefetchedStaleOneIsRefreshedAndKeptWhileRefreshFails) {
  ASSERT_TRUE(refresh_now());
  EXPECT_EQ(cloud_->call_count(), 3u);
  EXPECT_TRUE(logged("[calendar] 已更新交易日历: NYSE="));

  advance(seconds(43199));
  EXPECT_TRUE(is_trading_day(std::nullopt, "US"));
  EXPECT_EQ(cloud_->call_count(), 3u);

  // Twelve hours on, the next query refreshes; a failed refresh keeps the
  // stale calendar answering and is retried only after the retry interval.
  advance(seconds(1));
  cloud_->all = FakeCalendarCloud::Fault::http_500;
  EXPECT_EQ(market_session(bj(2026, 3, 6, 10, 0), "HK").code, "open");
  EXPECT_EQ(cloud_->call_count(), 6u);
  EXPECT_TRUE(logged("[calendar] SEHK HTTP 500"));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(market_session(bj(2026, 3, 6, 10, 0), "HK").code, "open");
  EXPECT_EQ(cloud_->call_count(), 6u);
  advance(seconds(600));
  market_session(std::nullopt, "HK");
  EXPECT_EQ(cloud_->call_count(), 9u);
}

TEST_F(CalendarTest, ExchangeMissingFromARefreshLosesItsCalendar) {
  ASSERT_TRUE(refresh_now());
  EXPECT_EQ(market_session(bj(2026, 3, 6, 10, 0), "HK").code, "open");

  cloud_->faults["SEHK"] = FakeCalendarCloud::Fault::empty_days;
  cloud_->faults["NASDAQ"] = FakeCalendarCloud::Fault::throw_error;
  ASSERT_TRUE(refresh_now());  // NYSE alone is enough
  EXPECT_EQ(market_session(bj(2026, 3, 6, 10, 0), "HK").code, "unknown");
  EXPECT_FALSE(is_trading_day(ymd(2026, 3, 6), "HK"));
  EXPECT_TRUE(is_trading_day(ymd(2026, 3, 6), "US"));
  EXPECT_TRUE(logged("[calendar] 已更新交易日历: NYSE="));
}

TEST_F(CalendarTest, QueriesDoNotWaitForAnotherThreadsFetch) {
  ASSERT_TRUE(refresh_now());
  advance(hours(13));  // stale: the next query refreshes

  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  cloud_->on_call = [&] {
    if (first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
  };
  std::thread refresher([] { market_session(std::nullopt, "US"); });
  if (entered.get_future().wait_for(seconds(30)) != std::future_status::ready) {
    release.set_value();
    refresher.join();
    FAIL() << "a query on a stale calendar did not refresh it";
  }

  // While that fetch hangs, other threads answer from the stale calendar:
  // the answers come before the fetch is let go. A query that waited for the
  // fetch would wait forever, so the test gives up after a while and fails.
  auto answers = std::async(std::launch::async, [] {
    return std::make_pair(std::string(market_session(bj(2026, 3, 6, 10, 0), "HK").code),
                          is_trading_day(ymd(2026, 3, 6), "US"));
  });
  const bool answered_during_fetch = answers.wait_for(seconds(30)) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(answered_during_fetch) << "queries waited for another thread's fetch";
  EXPECT_EQ(answers.get(), std::make_pair(std::string("open"), true));
  refresher.join();
  EXPECT_EQ(cloud_->call_count(), 6u);
}

// ---- cache file ------------------------------------------------------------------

TEST_F(CalendarTest, RefreshWritesTheCacheFileAndANewProcessReadsItWithoutFetching) {
  cloud_->holidays = {"2026-03-09"};
  ASSERT_TRUE(refresh_now());
  const Json doc = parse_json(read_bytes(cache_file()));
  ASSERT_TRUE(doc.contains("by_exchange"));
  EXPECT_EQ(doc["fetched_at"].get<std::int64_t>(), duration_cast<seconds>(bj(2026, 3, 6).time_since_epoch()).count());
  const Json& nyse = doc["by_exchange"]["NYSE"];
  EXPECT_EQ(nyse["from"], "2025-09-07");  // 180 days before
  EXPECT_EQ(nyse["to"], "2026-06-04");    // 90 days after
  std::vector<std::string> days = nyse["open_days"].get<std::vector<std::string>>();
  EXPECT_TRUE(std::is_sorted(days.begin(), days.end()));
  EXPECT_EQ(std::count(days.begin(), days.end(), "2026-03-09"), 0);
  EXPECT_EQ(std::vector<std::string>({"NYSE", "NASDAQ", "SEHK"}),
            [&] {
              std::vector<std::string> keys;
              for (const auto& [k, v] : doc["by_exchange"].items()) keys.push_back(k);
              return keys;
            }());

  reset_calendar_for_tests();  // as a fresh process
  cloud_->all = FakeCalendarCloud::Fault::throw_error;
  EXPECT_FALSE(is_trading_day(ymd(2026, 3, 9), "HK"));  // the holiday, confirmed closed
  EXPECT_EQ(market_session(bj(2026, 3, 9, 10, 0), "HK").code, "holiday");
  EXPECT_TRUE(is_trading_day(ymd(2026, 3, 10), "HK"));
  EXPECT_EQ(cloud_->call_count(), 3u);  // only the refresh above
}

TEST_F(CalendarTest, StaleCacheFileAnswersWhileTheCloudIsDown) {
  ASSERT_TRUE(refresh_now());
  reset_calendar_for_tests();
  advance(hours(24));
  cloud_->all = FakeCalendarCloud::Fault::http_500;
  EXPECT_TRUE(is_trading_day(ymd(2026, 3, 6), "US"));
  EXPECT_EQ(cloud_->call_count(), 6u);  // loaded the file, tried once, kept the file's calendar
}

// A start-up whose refresh found the cloud down still answers from a fresh
// cache file at the first query, not only after the retry interval.
TEST_F(CalendarTest, FreshCacheFileAnswersAtOnceAfterAFailedStartUpRefresh) {
  ASSERT_TRUE(refresh_now());
  reset_calendar_for_tests();  // the next start
  advance(hours(1));
  cloud_->all = FakeCalendarCloud::Fault::throw_error;
  ASSERT_FALSE(refresh_now());

  EXPECT_EQ(market_session(bj(2026, 3, 6, 13, 30), "HK").code, "open");
  EXPECT_TRUE(is_trading_day(ymd(2026, 3, 6), "US"));
  EXPECT_EQ(next_trading_day(ymd(2026, 3, 6), "HK"), ymd(2026, 3, 9));
  EXPECT_EQ(cloud_->call_count(), 6u);  // the two refreshes, nothing more: the file is fresh
}

TEST_F(CalendarTest, CorruptCacheFileIsReportedAndLeftAsItIs) {
  const std::string corrupt = "{\"by_exchange\": {\"NYSE\": ";
  write_bytes(cache_file(), corrupt);
  cloud_->all = FakeCalendarCloud::Fault::throw_error;

  EXPECT_EQ(market_session(std::nullopt, "US").code, "unknown");
  EXPECT_TRUE(logged("[calendar] 读本地缓存失败"));
  // Read again only once it changes, not on every query.
  for (int i = 0; i < 20; ++i) market_session(std::nullopt, "US");
  EXPECT_EQ(log_.count("读本地缓存失败"), 1);
  advance(seconds(700));
  EXPECT_FALSE(is_trading_day(std::nullopt, "US"));
  EXPECT_EQ(read_bytes(cache_file()), corrupt);

  // A real calendar from the cloud replaces it.
  cloud_->all = FakeCalendarCloud::Fault::none;
  advance(seconds(700));
  EXPECT_TRUE(is_trading_day(std::nullopt, "US"));
  EXPECT_NO_THROW(parse_json(read_bytes(cache_file())));
}

TEST_F(CalendarTest, CacheFileBlocksWithoutOpenDaysAreIgnored) {
  const Json doc = {
      {"by_exchange",
       {{"SEHK", {{"open_days", Json::array()}, {"from", "2026-01-01"}, {"to", "2026-12-31"}}},
        {"KRX", {{"open_days", {"2026-03-06"}}, {"from", "2026-01-01"}, {"to", nullptr}}},
        {"TWSE", "garbage"}}},
      {"fetched_at", duration_cast<seconds>(bj(2026, 3, 6).time_since_epoch()).count()},
  };
  write_json_file(cache_file(), doc);
  EXPECT_TRUE(is_trading_day(ymd(2026, 3, 6), "KR"));
  EXPECT_FALSE(is_trading_day(ymd(2026, 3, 5), "KR"));     // in range, not open
  EXPECT_EQ(market_session(bj(2026, 3, 6, 10, 0), "HK").code, "unknown");
  EXPECT_EQ(market_session(bj(2026, 3, 6, 10, 0), "TW").code, "unknown");
  EXPECT_EQ(cloud_->call_count(), 0u);
}

// ---- sessions --------------------------------------------------------------------

struct SessionCase {
  TimePoint at;
  std::string market, code;
  std::string want_code, want_label;
};

void expect_sessions(const std::vector<SessionCase>& cases) {
  for (const auto& c : cases) {
    const MarketSession s = market_session(c.at, c.market, c.code);
    SCOPED_TRACE(timeutil::to_iso(c.at) + " " + c.market + c.code);
    EXPECT_EQ(s.code, c.want_code);
    if (!c.want_label.empty()) {
      EXPECT_EQ(s.label, c.want_label);
    }
    EXPECT_EQ(s.assumed, c.want_code == "unknown");
  }
}

TEST_F(CalendarTest, HongKongWindowsWithLunch) {
  cloud_->holidays = {"2026-03-09"};
  ASSERT_TRUE(refresh_now());
  expect_sessions({
      {bj(2026, 3, 6, 9, 29), "HK", "", "pre_open", "港股 开盘前 (未开盘)"},
      {bj(2026, 3, 6, 9, 30), "HK", "", "open", "港股 盘中 (上午, 未收盘)"},
      {bj(2026, 3, 6, 11, 59), "HK", "", "open", "港股 盘中 (上午, 未收盘)"},
      {bj(2026, 3, 6, 12, 0), "HK", "", "lunch", "港股 午间休市 (未收盘, 13:00 复牌)"},
      {bj(2026, 3, 6, 12, 30), "HK", "", "lunch", ""},
      {bj(2026, 3, 6, 13, 0), "HK", "", "open", "港股 盘中 (下午, 未收盘)"},
      {bj(2026, 3, 6, 15, 59), "HK", "", "open", ""},
      {bj(2026, 3, 6, 16, 0), "HK", "", "closed", "港股 已收盘"},
      {bj(2026, 3, 6, 10, 0), "", "00700.HK", "open", ""},
      {bj(2026, 3, 6, 10, 0), " hk ", "", "open", ""},
      {bj(2026, 3, 7, 10, 0), "HK", "", "holiday", "港股 非交易日 (休市)"},   // Saturday
      {bj(2026, 3, 9, 10, 0), "HK", "", "holiday", ""},                      // scripted holiday
      {bj(2026, 7, 1, 10, 0), "HK", "", "unknown", ""},                      // beyond the fetched range
  });
}

TEST_F(CalendarTest, UsSessionsFollowNewYorkDaylightSaving) {
  // Daylight saving starts on Sunday 2026-03-08: the open moves from 22:30
  // to 21:30 Beijing time, the close from 05:00 to 04:00.
  ASSERT_TRUE(refresh_now());
  expect_sessions({
      {bj(2026, 3, 6, 22, 29), "US", "", "pre_open", "美股 开盘前 (未开盘)"},
      {bj(2026, 3, 6, 22, 30), "US", "", "open", "美股 盘中 (未收盘)"},
      {bj(2026, 3, 7, 4, 59), "US", "", "open", ""},   // still Friday in New York
      {bj(2026, 3, 7, 5, 0), "US", "", "closed", "美股 已收盘"},
      {bj(2026, 3, 9, 21, 29), "US", "", "pre_open", ""},
      {bj(2026, 3, 9, 21, 30), "US", "", "open", ""},
      {bj(2026, 3, 10, 3, 59), "US", "", "open", ""},
      {bj(2026, 3, 10, 4, 0), "US", "", "closed", ""},
      // 10:00 Beijing on a Tuesday is Monday evening in New York.
      {bj(2026, 3, 10, 10, 0), "US", "", "closed", ""},
      {bj(2026, 3, 9, 10, 0), "", "AAPL.US", "holiday", "美股 非交易日 (休市)"},  // Sunday evening there
  });

  // Back to standard time on Sunday 2026-11-01.
  set_now(bj(2026, 11, 2, 12, 0));
  cloud_->holidays = {"2026-11-02"};
  expect_sessions({
      {bj(2026, 10, 30, 21, 30), "US", "", "open", ""},
      {bj(2026, 11, 3, 10, 0), "US", "", "holiday", ""},  // Monday the 2nd, closed in New York
      {bj(2026, 11, 3, 22, 29), "US", "", "pre_open", ""},
      {bj(2026, 11, 3, 22, 30), "US", "", "open", ""},
      {bj(2026, 11, 4, 4, 59), "US", "", "open", ""},
      {bj(2026, 11, 4, 5, 0), "US", "", "closed", ""},
  });
}

TEST_F(CalendarTest, TaiwanAndKoreaNeedCachedCalendarsAndUseTheirOwnZones) {
  ASSERT_TRUE(refresh_now());
  // Not fetched from the cloud: unconfirmed.
  EXPECT_EQ(market_session(bj(2026, 3, 6, 10, 0), "TW").code, "unknown");
  EXPECT_EQ(market_session(bj(2026, 3, 6, 10, 0), "KR").code, "unknown");

  // A cache file written earlier that still holds them.
  auto block = [](std::vector<std::string> open) {
    return Json{{"open_days", open}, {"from", "2026-03-01"}, {"to", "2026-03-31"}};
  };
  const Json doc = {
      {"by_exchange",
       {{"TWSE", block({"2026-03-05", "2026-03-06"})},
        {"TPEX", block({"2026-03-05"})},
        {"KRX", block({"2026-03-06"})}}},
      {"fetched_at", duration_cast<seconds>(bj(2026, 3, 6).time_since_epoch()).count()},
  };
  write_json_file(cache_file(), doc);
  reset_calendar_for_tests();
  expect_sessions({
      // Taipei is Beijing time: 09:00 to 13:30.
      {bj(2026, 3, 6, 8, 59), "TW", "", "pre_open", "台股 开盘前 (未开盘)"},
      {bj(2026, 3, 6, 9, 0), "TW", "", "open", "台股 盘中 (未收盘)"},
      {bj(2026, 3, 6, 13, 29), "TWO", "", "open", ""},
      {bj(2026, 3, 6, 13, 30), "", "2330.TW", "closed", "台股 已收盘"},
      // .TWO codes use the over-the-counter calendar.
      {bj(2026, 3, 6, 10, 0), "", "6488.TWO", "holiday", ""},
      {bj(2026, 3, 5, 10, 0), "", "6488.two", "open", ""},
      // Seoul is one hour ahead: 09:00 to 15:30 there is 08:00 to 14:30 here.
      {bj(2026, 3, 6, 7, 59), "KR", "", "pre_open", "韩股 开盘前 (未开盘)"},
      {bj(2026, 3, 6, 8, 0), "KR", "", "open", "韩股 盘中 (未收盘)"},
      {bj(2026, 3, 6, 14, 29), "", "005930.KO", "open", ""},
      {bj(2026, 3, 6, 14, 30), "", "035720.KQ", "closed", ""},
      {bj(2026, 3, 5, 10, 0), "KR", "", "holiday", ""},
      {bj(2026, 3, 6, 23, 30), "KR", "", "holiday", ""},  // already Saturday the 7th in Seoul
  });
  EXPECT_EQ(cloud_->call_count(), 3u);
}

TEST_F(CalendarTest, MarketMustBeNamedOrTold) {
  ASSERT_TRUE(refresh_now());
  const std::string message = "market_session / is_trading_day 必须带 market 或可识别的 code";
  for (auto [market, code] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"", "BTC-USD.CC"}, {"", "GC.COMEX"}, {"", "600519"}, {"CN", ""}, {"CC", ""}, {"", "AAPL"}}) {
    SCOPED_TRACE(market + "|" + code);
    try {
      market_session(std::nullopt, market, code);
      ADD_FAILURE() << "no error";
    } catch (const MarketResolutionError& e) {
      EXPECT_EQ(e.what(), message);
    }
    EXPECT_THROW(is_trading_day(std::nullopt, market, code), MarketResolutionError);
  }
  // The market argument wins over the code.
  EXPECT_EQ(market_session(bj(2026, 3, 6, 10, 0), "HK", "AAPL.US").market, "HK");
}

TEST_F(CalendarTest, SessionRecordAsJson) {
  ASSERT_TRUE(refresh_now());
  EXPECT_EQ(dump_json(market_session(bj(2026, 3, 6, 12, 30), "HK").to_json()),
            R"J({"code":"lunch","label":"港股 午间休市 (未收盘, 13:00 复牌)","assumed":false,"market":"HK"})J");
}

TEST_F(CalendarTest, FormatAllSessionsNamesTheUsSession) {
  cloud_->all = FakeCalendarCloud::Fault::throw_error;
  EXPECT_EQ(format_all_sessions(bj(2026, 3, 6, 23, 0)), "美股 交易日历未就绪, 不能判断时段");
  cloud_->all = FakeCalendarCloud::Fault::none;
  ASSERT_TRUE(refresh_now());
  EXPECT_EQ(format_all_sessions(bj(2026, 3, 6, 23, 0)), "美股 盘中 (未收盘)");
}

// ---- trading days ----------------------------------------------------------------

TEST_F(CalendarTest, NextTradingDay) {
  cloud_->holidays = {"2026-03-09"};
  ASSERT_TRUE(refresh_now());
  EXPECT_EQ(next_trading_day(ymd(2026, 3, 6), "HK"), ymd(2026, 3, 10));  // weekend and holiday skipped
  EXPECT_EQ(next_trading_day(std::nullopt, "", "AAPL.US"), ymd(2026, 3, 10));
  EXPECT_EQ(next_trading_day(ymd(2026, 3, 7), "US"), ymd(2026, 3, 10));

  // 2026-06-04 is the last covered day (a Thursday); its successor is unknown.
  EXPECT_EQ(next_trading_day(ymd(2026, 6, 3), "US"), ymd(2026, 6, 4));
  try {
    next_trading_day(ymd(2026, 6, 4), "US");
    ADD_FAILURE() << "no error";
  } catch (const CalendarError& e) {
    EXPECT_STREQ(e.what(), "交易日历未覆盖 2026-06-04 之后 (NYSE 2025-09-07~2026-06-04)");
  }
  try {
    next_trading_day(ymd(2026, 3, 6), "KR");
    ADD_FAILURE() << "no error";
  } catch (const CalendarError& e) {
    EXPECT_STREQ(e.what(), "交易日历未加载 (KRX), 不能推下一日");
  }
}

TEST_F(CalendarTest, TradingDaysOnlyWhereTheCalendarConfirmsThem) {
  cloud_->holidays = {"2026-03-09"};
  ASSERT_TRUE(refresh_now());
  struct Row {
    year_month_day d;
    std::string market;
    bool want;
  };
  const std::vector<Row> rows = {
      {ymd(2026, 3, 6), "HK", true},   {ymd(2026, 3, 7), "HK", false},  {ymd(2026, 3, 9), "US", false},
      {ymd(2025, 9, 8), "US", true},   {ymd(2025, 9, 5), "US", false},  // before the range: not confirmed
      {ymd(2026, 6, 4), "HK", true},   {ymd(2026, 6, 5), "HK", false},  // after the range
      {ymd(2026, 3, 6), "TW", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(is_trading_day(r.d, r.market), r.want) << iso(r.d) << " " << r.market;
    EXPECT_EQ(confirmed_trading_day(r.d, r.market), r.want) << iso(r.d) << " " << r.market;
  }
}

}  // namespace
}  // namespace marlo::market
