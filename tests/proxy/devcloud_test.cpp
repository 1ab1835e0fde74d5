#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "agent/session_cloud.hpp"
#include "core/identity.hpp"
#include "core/paths.hpp"
#include "core/timeutil.hpp"
#include "devcloud.hpp"
#include "market/trading_calendar.hpp"
#include "net/cloud_client.hpp"
#include "proxy/auth_api.hpp"
#include "proxy/trade_api.hpp"
#include "proxy/watchlist.hpp"
#include "support/app_runner.hpp"
#include "support/jwt_builder.hpp"
#include "support/temp_data_root.hpp"

namespace marlo {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// A weekday some days ahead (inside the calendar's fetch window).
year_month_day weekday_ahead(int n) {
  sys_days d = sys_days(timeutil::beijing_today()) + days(n);
  while (weekday{d} == Saturday || weekday{d} == Sunday) d += days(1);
  return year_month_day{d};
}

class DevCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devcloud::Options o;
    o.port = 0;
    o.holidays = {timeutil::date_str(holiday)};
    cloud = std::make_unique<devcloud::DevCloud>(o);
    port = cloud->bind();
    thread = std::thread([this] { cloud->serve(); });
    base = "http://127.0.0.1:" + std::to_string(port);
  }
  void TearDown() override {
    cloud->stop();
    thread.join();
    market::reset_calendar_for_tests();
  }
  Json get(const std::string& target) const {
    httplib::Client c("127.0.0.1", port);
    auto r = c.Get(target.c_str());
    return r ? Json::parse(r->body) : Json();
  }

  testing::TempDataRoot root;
  const year_month_day holiday = weekday_ahead(10);
  std::unique_ptr<devcloud::DevCloud> cloud;
  std::thread thread;
  int port = 0;
  std::string base;
};

TEST_F(DevCloudTest, TheTradingCalendarReadsItsCalendar) {
  net::set_backend_url(base);
  market::set_calendar_fetcher(nullptr);
  market::reset_calendar_for_tests();
  ASSERT_TRUE(market::refresh_now());
  const year_month_day other = weekday_ahead(3);
  sys_days sat = sys_days(timeutil::beijing_today());
  while (weekday{sat} != Saturday) sat += days(1);
  EXPECT_TRUE(market::confirmed_trading_day(other, "US"));
  EXPECT_TRUE(market::confirmed_trading_day(other, "HK"));
  EXPECT_FALSE(market::is_trading_day(holiday, "US"));
  EXPECT_FALSE(market::is_trading_day(year_month_day{sat}, "HK"));
}

TEST_F(DevCloudTest, KLinesAreDeterministicTradingDayBars) {
  Json a = get("/api/trade/kestrel/kline?stock_code=700&period=D&limit=30&dividend=back");
  EXPECT_EQ(a["code"], 200);
  ASSERT_EQ(a["data"].size(), 30u);
  EXPECT_EQ(a, get("/api/trade/kestrel/kline?stock_code=00700.HK&period=D&limit=30"));
  std::string prev;
  for (const auto& row : a["data"]) {
    std::string d = row["trade_date"];
    EXPECT_GT(d, prev);
    prev = d;
    EXPECT_NE(d, timeutil::date_str(holiday));
    year_month_day ymd{year(std::stoi(d.substr(0, 4))), month(std::stoi(d.substr(5, 2))), day(std::stoi(d.substr(8, 2)))};
    weekday wd{sys_days(ymd)};
    EXPECT_TRUE(wd != Saturday && wd != Sunday) << d;
    EXPECT_LE(row["low"].get<double>(), std::min(row["open"].get<double>(), row["close"].get<double>()));
    EXPECT_GE(row["high"].get<double>(), std::max(row["open"].get<double>(), row["close"].get<double>()));
  }
  Json weekly = get("/api/trade/kestrel/kline?stock_code=AAPL.US&period=W&limit=8");
  EXPECT_EQ(weekly["data"].size(), 8u);
  EXPECT_EQ(weekly["data"].back()["close"], get("/api/trade/kestrel/kline?stock_code=AAPL.US&limit=1")["data"][0]["close"]);
  EXPECT_EQ(get("/api/trade/kestrel/kline?stock_code=AAPL.US&period=1min")["code"], 400);
  Json crypto = get("/api/trade/crypto/kline?symbol=BTC-USD.CC&limit=10");
  EXPECT_EQ(crypto["data"].size(), 10u);
  Json names = get("/api/trade/stocks/names?codes=700,AAPL.US,ZZZZ.US");
  EXPECT_EQ(names["data"], Json::parse(R"({"00700.HK":{"name":"腾讯控股","is_st":false},"AAPL.US":{"name":"苹果","is_st":false}})"));
}

TEST_F(DevCloudTest, TheWholeProductRunsAgainstIt) {
  app::AppOptions options;
  options.backend_url = base;
  options.enable_agent = false;
  testing::AppRunner runner(options);
  proxy::register_watchlist_routes(runner.app().router);
  proxy::register_sector_watchlist_routes(runner.app().router);
  proxy::register_trade_routes(runner.app().router);
  proxy::register_auth_proxy_routes(runner.app().router);
  auto client = runner.client();

  auto login = client.post_json("/api/auth/login", Json{{"username", "Ann"}, {"mode", "sim"}});
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string token = login.json()["data"]["token"];
  const Headers auth{{"Authorization", "Bearer " + token}};

  EXPECT_EQ(client.post_json("/api/trade/watchlist", Json{{"stock_code", "aapl.us"}}, auth).status, 200);
  EXPECT_EQ(proxy::load_codes("dev-ann", "sim"), std::vector<std::string>{"AAPL.US"});
  Json listed = client.get("/api/trade/watchlist", auth).json();
  ASSERT_EQ(listed["data"].size(), 1u);
  EXPECT_EQ(listed["data"][0]["stock_name"], "苹果");

  // The watchlist code reaches the cloud's indicator list through injection.
  Json indicators = client.get("/api/trade/indicators?codes=700", auth).json();
  ASSERT_EQ(indicators["data"].size(), 2u);
  EXPECT_EQ(indicators["data"][1]["stock_code"], "AAPL.US");
  EXPECT_EQ(indicators["data"][1]["price_source"], "prev_close");  // no IB here

  EXPECT_EQ(client.get("/api/trade/watchlist").status, 401);
  EXPECT_EQ(client.get("/api/trade/no-such-thing", auth).status, 404);
}

}  // namespace
}  // namespace marlo

namespace marlo {
namespace {

// The session mirror round trip, through the same client the session routes use.
TEST_F(DevCloudTest, MirrorsChatSessionsPerUser) {
  net::set_backend_url(base);
  auto as = [](const std::string& user) {
    return request_context::Data{"Bearer " + testing::user_jwt(user), "zh-CN"};
  };
  {
    request_context::Scope scope(as("alice"));
    using namespace agent::session_cloud;
    ASSERT_TRUE(upsert_remote("web:abc", Json{{"title", "腾讯"}, {"project_key", "stocks/00700.HK-腾讯控股"},
                                              {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}})
                    .ok());
    ASSERT_TRUE(append_remote("web:abc", Json{{"messages", Json::array({Json{{"role", "assistant"}, {"content", "yo"}}})}}).ok());
    ASSERT_TRUE(rename_remote("web:abc", "新标题", "user").ok());
    Outcome got = get_remote("web:abc");
    ASSERT_TRUE(got.ok()) << got.message;
    EXPECT_EQ(got.data["messages"].size(), 2u);
    EXPECT_EQ(got.data["title"], "新标题");
    Outcome list = list_remote("stocks/00700.HK-腾讯控股");
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list.data.size(), 1u);
    EXPECT_EQ(list.data[0]["message_count"], 2);
    EXPECT_TRUE(seed_remote(Json::array({Json{{"key", "web:new"}, {"messages", Json::array()}}})).ok());
  }
  {
    request_context::Scope scope(as("bob"));  // another user sees none of it
    EXPECT_EQ(agent::session_cloud::list_remote().data.size(), 0u);
    EXPECT_FALSE(agent::session_cloud::get_remote("web:abc").ok());
  }
  {
    request_context::Scope scope(as("alice"));
    auto del = agent::session_cloud::delete_remote("web:abc");
    ASSERT_TRUE(del.ok());
    EXPECT_EQ(del.data["deleted"], true);
    EXPECT_EQ(agent::session_cloud::list_remote().data.size(), 1u);
  }
  net::set_backend_url(net::DEFAULT_BACKEND_URL);
}

}  // namespace
}  // namespace marlo
