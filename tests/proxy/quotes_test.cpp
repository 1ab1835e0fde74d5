/*
 * Checks the quote routes and the forwards that overlay or extend cloud data, driving the app over
 * HTTP with a pinned clock, a synthetic trading calendar and IB status fixtures. beijing() and
 * at() fix the time, use_calendar() swaps the fetcher after clearing any cached calendar, and
 * put_status() installs a status fixture. QuotesTest starts each test connected, with every
 * weekday open, at 12:30 Beijing time. The tests compare the proxy's JSON with what the fake cloud
 * returned and with the query strings the cloud recorded.
 */
#include <set>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "proxy_fixture.hpp"

namespace marlo::proxy_test {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// A Beijing wall time on 2026-03-10 (a Tuesday; New York is on daylight
// time since the 8th).
timeutil::TimePoint beijing(int hour, int minute, int day = 10) {
  // Beijing is UTC+8, so eight hours are subtracted to get UTC. For example, beijing(22, 30) is
  // 14:30 UTC, which is 10:30 in New York on daylight time (UTC-4).
  auto t = sys_days(year(2026) / 3 / day) + hours(hour) + minutes(minute) - hours(8);
  // The test clock works in microseconds, so the system time is converted to that unit before it
  // is wrapped.
  return timeutil::TimePoint(duration_cast<microseconds>(t.time_since_epoch()));
}

void at(timeutil::TimePoint t) {
  // Installs a clock that always returns t. The fixture's clock hook puts back the earlier clock
  // when the test ends.
  timeutil::set_clock_for_tests([t] { return t; });
}

// A calendar of weekdays, minus the given holidays of one exchange; or no
// calendar at all.
void use_calendar(bool available, std::set<std::string> sehk_holidays = {}) {
  std::error_code ec;
  fs::remove(paths::root_shared() / "trade_calendar.json", ec);  // no calendar left from an earlier case
  market::reset_calendar_for_tests();
  // The fetcher captures available and the holiday set by value because it outlives this call.
  // When it is unavailable it throws, and the quote tests expect that to count as a calendar that
  // is not loaded, giving prev_close.
  market::set_calendar_fetcher([=](const std::string& exchange, const std::string& from, const std::string& to) {
    if (!available) throw std::runtime_error("calendar unreachable");
    Json open = Json::array();
    auto parse = [](const std::string& s) {
      // Dates arrive as YYYY-MM-DD, so the year, month and day are read at the fixed offsets 0, 5
      // and 8.
      return sys_days(year(std::stoi(s.substr(0, 4))) / std::stoi(s.substr(5, 2)) / std::stoi(s.substr(8, 2)));
    };
    // Both ends of the range are inclusive. Every weekday is open, and only SEHK drops the listed
    // holidays, so US days are never removed.
    for (sys_days d = parse(from); d <= parse(to); d += std::chrono::days(1)) {
      weekday wd{d};
      std::string text = timeutil::date_str(year_month_day{d});
      if (wd == Saturday || wd == Sunday) continue;
      if (exchange == "SEHK" && sehk_holidays.count(text)) continue;
      open.push_back(text);
    }
    // Answers with status 200 and echoes the requested range next to the open days.
    return market::CalendarFetch{200, Json{{"open_days", open}, {"from", from}, {"to", to}}};
  });
}

// Copies a named file from the MARLO_IBKR_FIXTURES directory to the status path with an atomic
// write.
void put_status(const std::string& fixture_name) {
  write_file_atomic(paths::ibkr_status_path(),
                    testing::read_text(fs::path(MARLO_IBKR_FIXTURES) / fixture_name));
}

class QuotesTest : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    put_status("connected.json");
    use_calendar(true);
    at(beijing(12, 30));
  }
};

// Each case sets the status file, the calendar and the clock, then asks for one quote.
// price_source is "realtime" only when IB is connected and the code's market is in session on a
// day the calendar confirms. Otherwise it is "prev_close", and the summary's price label follows
// the same choice. For example, the holiday case lists the test day for SEHK, so 10:00 in the
// morning session still gives prev_close.
TEST_F(QuotesTest, PriceSourceRule) {
  struct Case {
    const char* name;
    const char* status;
    timeutil::TimePoint now;
    bool calendar;
    std::set<std::string> holidays;
    std::string code;
    std::string source;
    std::string summary;
  } cases[] = {
      {"HK lunch on a confirmed day, IB connected", "connected.json", beijing(12, 30), true, {}, "700", "realtime",
       "00700.HK 现价10.15 +1.50%"},
      {"HK lunch, IB disconnected", "stale_book.json", beijing(12, 30), true, {}, "00700.HK", "prev_close",
       "00700.HK 收盘10.15 +1.50%"},
      {"HK morning session", "connected.json", beijing(10, 0), true, {}, "00700.HK", "realtime",
       "00700.HK 现价10.15 +1.50%"},
      {"HK before the open", "connected.json", beijing(9, 0), true, {}, "00700.HK", "prev_close",
       "00700.HK 收盘10.15 +1.50%"},
      {"HK after the close", "connected.json", beijing(16, 30), true, {}, "00700.HK", "prev_close",
       "00700.HK 收盘10.15 +1.50%"},
      {"HK holiday", "connected.json", beijing(10, 0), true, {"2026-03-10"}, "00700.HK", "prev_close",
       "00700.HK 收盘10.15 +1.50%"},
      {"calendar not loaded: the day is only assumed", "connected.json", beijing(10, 0), false, {}, "00700.HK",
       "prev_close", "00700.HK 收盘10.15 +1.50%"},
      {"US open, 10:30 New York", "connected.json", beijing(22, 30), true, {}, "AAPL.US", "realtime",
       "AAPL.US 现价190.5 +1.33%"},
      {"US 09:45 New York on daylight time (08:45 on standard time)", "connected.json", beijing(21, 45), true, {},
       "AAPL.US", "realtime", "AAPL.US 现价190.5 +1.33%"},
      {"US before the open", "connected.json", beijing(21, 0), true, {}, "AAPL.US", "prev_close",
       "AAPL.US 收盘190.5 +1.33%"},
      {"untrustworthy close", "connected.json", beijing(22, 30), true, {}, "MSFT.US", "realtime",
       "MSFT.US 现价410 +0.00%"},
  };
  // The helpers are reapplied for every case because SetUp runs only once for the whole table, and
  // each case may change the status, calendar or clock.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_status(c.status);
    use_calendar(c.calendar, c.holidays);
    at(c.now);
    // Codes are normalized before lookup, so "700" is answered as 00700.HK.
    auto r = client().get("/api/trade/realtime-quote?stock_code=" + c.code, auth());
    ASSERT_EQ(r.status, 200) << r.body;
    Json j = r.json();
    EXPECT_EQ(j["data"]["price_source"], c.source);
    EXPECT_EQ(j["summary"], c.summary);
  }
}

TEST_F(QuotesTest, SingleQuoteRecord) {
  auto r = client().get("/api/trade/realtime-quote?stock_code=00700.HK", auth());
  ASSERT_EQ(r.status, 200);
  // change is 10.15 minus the prev_close of 10.0, and change_pct is in percent: 0.15 / 10.0 * 100
  // = 1.5. amount is null in this fixture.
  EXPECT_EQ(r.json()["data"], Json::parse(R"({"stock_code":"00700.HK","current_price":10.15,
      "price_source":"realtime","open":10.0,"high":10.2,"low":9.9,"prev_close":10.0,"volume":5000.0,
      "amount":null,"change":0.15,"change_pct":1.5})"));

  Json msft = client().get("/api/trade/realtime-quote?stock_code=MSFT.US", auth()).json()["data"];
  EXPECT_EQ(msft["prev_close"], nullptr);  // the close only repeated the last price
  // With no usable close, change is reported as 0 rather than null, even though prev_close and
  // open are null.
  EXPECT_EQ(msft["change"], 0.0);
  EXPECT_EQ(msft["open"], nullptr);

  // Blank codes, including a URL-encoded space, are rejected with 400. An unknown code is a 200
  // with null data and a message pointing to the daily close.
  struct Case {
    std::string query;
    int status;
    std::string msg;
  } cases[] = {
      {"", 400, "stock_code 不能为空"},
      {"?stock_code=%20", 400, "stock_code 不能为空"},
      {"?stock_code=ZZZZ.US", 200, "暂无该股实时行情 (IBKR 未订阅到报价). 请看日 K 收盘价."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto e = client().get("/api/trade/realtime-quote" + c.query, auth());
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.json()["msg"], c.msg);
    EXPECT_EQ(e.json()["data"], nullptr);
  }
  // No status file: no quote, not an error.
  fs::remove(paths::ibkr_status_path());
  EXPECT_EQ(client().get("/api/trade/realtime-quote?stock_code=700", auth()).json()["data"], nullptr);
}

// The batch route takes a CSV list in codes. A list that is empty only after splitting and
// trimming gets a different 400 message from a missing or empty parameter.
TEST_F(QuotesTest, BatchQuotes) {
  struct Case {
    std::string query;
    int status;
    std::string msg;
  } bad[] = {
      {"", 400, "codes 不能为空 (CSV 格式)"},
      {"?codes=", 400, "codes 不能为空 (CSV 格式)"},
      {"?codes=,%20,%20,", 400, "codes 解析为空"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.query);
    auto r = client().get("/api/trade/realtime-quotes" + c.query, auth());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json()["msg"], c.msg);
  }

  // The answer is keyed by normalized code: 700 and 00700.HK collapse into one entry, the empty
  // item is dropped, an unknown code maps to null, and the untrusted MSFT close becomes null with
  // change_pct 0.
  auto r = client().get("/api/trade/realtime-quotes?codes=700,%20AAPL.US,00700.HK,ZZZZ.US,,MSFT.US", auth());
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.json();
  // Batch change_pct is a percent rounded to two places. For AAPL, (190.5 - 188) / 188 * 100 =
  // 1.3298, which becomes 1.33.
  EXPECT_EQ(j["data"], Json::parse(R"({"00700.HK":{"price":10.15,"prev_close":10.0,"change_pct":1.5},
      "AAPL.US":{"price":190.5,"prev_close":188.0,"change_pct":1.33},"ZZZZ.US":null,
      "MSFT.US":{"price":410.0,"prev_close":null,"change_pct":0.0}})"));
  // The snapshot time is rendered with the +08:00 offset and microsecond fraction.
  EXPECT_EQ(j["snapshot_update_time"], "2026-03-10T22:30:00.250000+08:00");
  EXPECT_EQ(j["snapshot_stale"], false);

  // Installing the stale_book fixture is enough to flip snapshot_stale to true.
  put_status("stale_book.json");
  EXPECT_EQ(client().get("/api/trade/realtime-quotes?codes=700", auth()).json()["snapshot_stale"], true);
}

// A status file that cannot be read is an error, never "not subscribed" or
// "checked, no quotes"; the overlays only go without IB prices.
TEST_F(QuotesTest, ADamagedStatusFileIsAnErrorNotAnEmptyBook) {
  // This cloud row lets the test see the indicator overlay keep the cloud price when the status
  // file cannot be read.
  cloud.on("GET", "/api/trade/indicators",
           FakeReply::ok(Json::array({Json{{"stock_code", "00700.HK"}, {"price", 9.0}}})));
  // Two kinds of damage are tried: JSON cut off mid-object, and valid JSON that is an array where
  // an object is needed.
  for (const char* damaged : {R"({"connected": true, "quotes": {"00700.HK": )", "[1, 2]"}) {
    SCOPED_TRACE(damaged);
    write_file_atomic(paths::ibkr_status_path(), damaged);
    auto single = client().get("/api/trade/realtime-quote?stock_code=00700.HK", auth());
    EXPECT_EQ(single.status, 500);
    EXPECT_EQ(single.json()["msg"], "实时行情读取失败, 不能按未订阅理解");
    auto batch = client().get("/api/trade/realtime-quotes?codes=700,AAPL.US", auth());
    EXPECT_EQ(batch.status, 500);
    EXPECT_EQ(batch.json()["msg"], "实时行情状态读取失败, 不能按已核对理解");
    auto overlay = client().get("/api/trade/indicators", auth());
    ASSERT_EQ(overlay.status, 200);
    EXPECT_EQ(overlay.json()["data"][0]["price"], 9.0);
    // The cloud's 9.0 is kept and labelled as a close, rather than the request failing.
    EXPECT_EQ(overlay.json()["data"][0]["price_source"], "prev_close");
  }
}

TEST_F(QuotesTest, InjectedCodes) {
  // The cloud list holds a duplicate, an inactive entry, a code that needs trimming and escaping,
  // an empty code and a non-object. Only 00700.HK and X&Y survive, uppercased and without the
  // duplicate. The live positions B, A, A become the sorted, deduplicated A.US,B.US.
  cloud.on("GET", "/api/trade/watchlist",
           FakeReply::ok(Json::parse(R"([{"stock_code":"00700.HK"},{"stock_code":"tsla.us","is_active":false},
               {"stock_code":" x&y "},{"stock_code":""},"junk",{"stock_code":"00700.HK"}])")));
  // Every other cloud path answers an empty list, so each forward succeeds and only the recorded
  // query matters.
  cloud.fallback([](const RecordedRequest&) { return FakeReply::ok(Json::array()); });
  proxy::set_position_codes_reader("live", [] { return std::vector<std::string>{"B.US", "A.US", "A.US"}; });
  proxy::set_position_codes_reader("sim", [] { return std::vector<std::string>{"S.HK"}; });

  // cloud_query is the exact query the fake cloud records, with commas sent as %2C and & as %26.
  // Injected parameters are appended after the caller's own, even when the caller already sent
  // watchlist_codes. Without a login, the live position reader is still used but no watchlist is
  // added.
  struct Case {
    const char* name;
    std::string path;
    Headers headers;
    std::string cloud_query;
  } cases[] = {
      {"positions and watchlist appended, even beside the caller's own", "/api/trade/indicators?codes=x&watchlist_codes=mine",
       auth(), "codes=x&watchlist_codes=mine&position_codes=A.US%2CB.US&watchlist_codes=00700.HK%2CX%26Y"},
      {"sim positions", "/api/trade/available-stocks", auth("u1", "sim"),
       "position_codes=S.HK&watchlist_codes=00700.HK%2CX%26Y"},
      {"no login: no watchlist", "/api/trade/stock-data?limit=5", {}, "limit=5&position_codes=A.US%2CB.US"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.clear_requests();
    // Recorded requests are looked up by path alone, so the query part is cut off first.
    std::string path = c.path.substr(0, c.path.find('?'));
    auto r = client().get(c.path, c.headers);
    EXPECT_EQ(r.status, 200) << r.body;
    auto sent = cloud.requests_to(path);
    // Each call must forward exactly once, with no second request to the same path.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].query, c.cloud_query);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].body, "");
  }

  // Unknown positions add nothing.
  proxy::set_position_codes_reader("live", [] { return std::optional<std::vector<std::string>>(); });
  cloud.clear_requests();
  client().get("/api/trade/available-stocks", {});
  // An empty optional from the reader adds no position_codes, and without a login no watchlist is
  // added either, so the query stays empty.
  EXPECT_EQ(cloud.requests_to("/api/trade/available-stocks").at(0).query, "");

  // A token without a mode claim cannot resolve its positions.
  auto r = client().get("/api/trade/stock-data",
                        {{"Authorization", testing::bearer(testing::make_jwt(Json{{"sub", "u1"}}))}});
  // This is a 500 rather than a 401: the token names a user, but it lacks the mode needed to
  // choose a position reader.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json()["msg"], "解不出 trade mode (JWT 没有 live/sim)");
}

// The local live watchlist is valid JSON of the wrong shape. Each injecting route answers 500
// before forwarding anything, even though the cloud's watchlist route would answer.
TEST_F(QuotesTest, ABrokenWatchlistBlocksTheInjectedForwards) {
  write_file_atomic(paths::watchlist_path("u1", "live"), "[1, 2]");
  cloud.on("GET", "/api/trade/watchlist", FakeReply::ok(Json::array({Json{{"stock_code", "AAPL.US"}}})));
  for (const char* path : {"/api/trade/stock-data", "/api/trade/indicators", "/api/trade/available-stocks"}) {
    SCOPED_TRACE(path);
    cloud.clear_requests();
    auto r = client().get(path, auth());
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json()["msg"], "自选股读取失败, 文件损坏, 拒绝注入空 watchlist_codes");
    EXPECT_TRUE(cloud.requests_to(path).empty());
  }
  // The damaged file is left exactly as it was written.
  EXPECT_EQ(testing::read_text(paths::watchlist_path("u1", "live")), "[1, 2]");
}

TEST_F(QuotesTest, IndicatorAndStockDataOverlays) {
  // At 22:30 Beijing time the US market is in session and Hong Kong is closed.
  at(beijing(22, 30));
  cloud.on("GET", "/api/trade/watchlist", FakeReply::ok(Json::array()));
  // Matching trims and uppercases the row's code, but the row keeps its original text. Rows
  // without an IB quote keep the cloud price and are labelled prev_close. Non-objects and rows
  // without a code pass through untouched.
  cloud.on("GET", "/api/trade/indicators", FakeReply::ok(Json::parse(R"([
      {"stock_code":" aapl.us ","price":1.0,"change_pct":0.5,"ma5":3},
      {"stock_code":"NVDA.US","price":2.0},
      {"stock_code":"00700.HK","price":3.0},
      {"stock_code":"MSFT.US","price":4.0,"change_pct":0.1},
      "junk", {"price":5}])")));
  auto r = client().get("/api/trade/indicators", auth());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.value_or("Content-Type"), "application/json; charset=utf-8");
  Json d = r.json()["data"];
  // In indicator rows, change_pct is a fraction, not a percent: (190.5 - 188) / 188 = 0.013298.
  // Unrelated fields such as ma5 are kept.
  EXPECT_EQ(d[0], Json::parse(R"({"stock_code":" aapl.us ","price":190.5,"change_pct":0.013298,"ma5":3,
      "price_source":"realtime"})"));
  EXPECT_EQ(d[1], Json::parse(R"({"stock_code":"NVDA.US","price":2.0,"price_source":"prev_close"})"));
  // Hong Kong is closed at 22:30 Beijing: the IB price is a close.
  EXPECT_EQ(d[2], Json::parse(R"({"stock_code":"00700.HK","price":10.15,"price_source":"prev_close","change_pct":0.015})"));
  // An untrustworthy close leaves the cloud's change alone.
  EXPECT_EQ(d[3], Json::parse(R"({"stock_code":"MSFT.US","price":410.0,"change_pct":0.1,"price_source":"realtime"})"));
  // Entries that are not objects, or that have no stock_code, come back unchanged and get no
  // price_source.
  EXPECT_EQ(d[4], "junk");
  EXPECT_EQ(d[5], Json::parse(R"({"price":5})"));

  // In stock-data rows the price field is latest_price. A pending row is left alone, while a later
  // non-pending row with the same code gets the overlay.
  cloud.on("GET", "/api/trade/stock-data", FakeReply::ok(Json::parse(R"([
      {"stock_code":"AAPL.US","pending":true,"latest_price":1},
      {"stock_code":"AAPL.US","latest_price":1,"prev_close":188},
      {"stock_code":"NVDA.US","latest_price":2}])")));
  d = client().get("/api/trade/stock-data", auth()).json()["data"];
  EXPECT_EQ(d[0], Json::parse(R"({"stock_code":"AAPL.US","pending":true,"latest_price":1})"));
  EXPECT_EQ(d[1], Json::parse(R"({"stock_code":"AAPL.US","latest_price":190.5,"prev_close":188,"price_source":"realtime"})"));
  EXPECT_EQ(d[2], Json::parse(R"({"stock_code":"NVDA.US","latest_price":2,"price_source":"prev_close"})"));

  // Anything but a 200 JSON answer with a non-empty data list passes unchanged.
  struct Case {
    const char* name;
    FakeReply reply;
  } passes[] = {
      {"empty list", FakeReply::ok(Json::array())},
      {"data is an object", FakeReply::ok(Json{{"stock_code", "AAPL.US"}})},
      {"error page", FakeReply::text("<html>oops</html>", 500)},
      {"refusal", FakeReply::json(Json{{"code", 403}, {"msg", "no"}, {"data", Json::array({Json{{"stock_code", "AAPL.US"}}})}}, 403)},
      {"not JSON with 200", FakeReply::text("[{\"stock_code\":", 200)},
  };
  // Each reply is installed on the same route in turn, and the proxy's status and body must match
  // the cloud's byte for byte.
  for (const auto& c : passes) {
    SCOPED_TRACE(c.name);
    cloud.on("GET", "/api/trade/indicators", c.reply);
    auto p = client().get("/api/trade/indicators", auth());
    EXPECT_EQ(p.status, c.reply.status);
    EXPECT_EQ(p.body, c.reply.body);
  }
}

}  // namespace
}  // namespace marlo::proxy_test
