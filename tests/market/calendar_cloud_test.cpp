// The calendar's real source: GET /api/trade/calendar on the cloud backend.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/timeutil.hpp"
#include "market/trading_calendar.hpp"
#include "net/cloud_client.hpp"

namespace marlo::market {
namespace {
using namespace std::chrono;

// One record per backend call, so a test can check the order of exchanges, the date window sent
// and that no Authorization header was sent.
struct SeenRequest {
  std::string exchange, from, to;
  bool has_authorization;
};

class CalendarCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the trailing XXXXXX in place, so the template has to be a writable array
    // and not a string literal.
    char tmpl[] = "/tmp/marlo-calendar-cloud-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("MARLO_DATA_HOME", root_.c_str(), 1);
    // The clock is pinned to 2026-03-06 04:00 UTC. The window the test expects, 2025-09-07 to
    // 2026-06-04, is 180 days before and 90 days after this date.
    timeutil::set_clock_for_tests([] {
      return timeutil::TimePoint(sys_days(year_month_day{year(2026), month(3), day(6)}) + hours(4));
    });
    // The logger name is kept in the "[logger] message" shape because logged() matches substrings
    // such as "[calendar] ...". Lines are added under mu_ in case logging happens on a thread
    // other than the test's.
    log::set_capture([this](log::Level, std::string_view logger, std::string_view message) {
      std::lock_guard<std::mutex> g(mu_);
      logs_.emplace_back(fmt::format("[{}] {}", logger, message));
    });
    // This handler runs on the server thread, so seen_ is written under mu_. Each exchange gets a
    // different outcome: NASDAQ gets a 502, SEHK gets an HTML body that is not JSON, and any other
    // exchange gets two open days.
    server_.Get("/api/trade/calendar", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string exchange = req.get_param_value("exchange");
      {
        std::lock_guard<std::mutex> g(mu_);
        seen_.push_back({exchange, req.get_param_value("from"), req.get_param_value("to"),
                         req.has_header("Authorization")});
      }
      if (exchange == "NASDAQ") {
        res.status = 502;
        res.set_content("bad gateway", "text/plain");
        return;
      }
      if (exchange == "SEHK") {
        res.set_content("<html>not json</html>", "text/html");
        return;
      }
      // The code 0 envelope lists 2026-03-06 as an open day, and the first test then checks that
      // date for US.
      const Json body = {{"code", 0},
                         {"msg", "ok"},
                         {"data", {{"open_days", {"2026-03-05", "2026-03-06"}}, {"from", "2026-03-01"}, {"to", "2026-03-31"}}}};
      res.set_content(dump_json(body), "application/json");
    });
    // Binding port 0 on loopback lets the OS pick a free port, and a failed bind is caught before
    // any thread starts.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(milliseconds(1));
    // The old backend URL is kept so that TearDown can restore it for later tests.
    previous_backend_ = net::backend_url();
    net::set_backend_url("http://127.0.0.1:" + std::to_string(port_));
    set_calendar_fetcher(nullptr);
    reset_calendar_for_tests();
  }

  void TearDown() override {
    // stop() has to come before join(), or else listen_after_bind never returns.
    server_.stop();
    if (thread_.joinable()) thread_.join();
    net::set_backend_url(previous_backend_);
    reset_calendar_for_tests();
    timeutil::set_clock_for_tests(nullptr);
    log::set_capture(nullptr);
    ::unsetenv("MARLO_DATA_HOME");
    // The error_code overload stops a failed cleanup from throwing inside TearDown.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  bool logged(std::string_view text) {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& line : logs_)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  std::filesystem::path root_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::string previous_backend_;
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
  std::vector<std::string> logs_;
};

// Two of the three exchanges fail, but refresh_now still reports success because NYSE returned
// days. Only that data is kept: US is open on 2026-03-06, and HK is not.
TEST_F(CalendarCloudTest, FetchesEachExchangeWithoutTokenAndKeepsWhatArrived) {
  ASSERT_TRUE(refresh_now());
  ASSERT_EQ(seen_.size(), 3u);
  const std::vector<std::string> order = {"NYSE", "NASDAQ", "SEHK"};
  for (std::size_t i = 0; i < seen_.size(); ++i) {
    EXPECT_EQ(seen_[i].exchange, order[i]);
    EXPECT_EQ(seen_[i].from, "2025-09-07");
    EXPECT_EQ(seen_[i].to, "2026-06-04");
    EXPECT_FALSE(seen_[i].has_authorization);
  }
  EXPECT_TRUE(logged("[calendar] NASDAQ HTTP 502"));
  EXPECT_TRUE(logged("[calendar] SEHK 拉取失败"));
  EXPECT_TRUE(logged("[calendar] 已更新交易日历: NYSE=2"));
  EXPECT_TRUE(is_trading_day(year_month_day{year(2026), month(3), day(6)}, "US"));
  EXPECT_FALSE(is_trading_day(year_month_day{year(2026), month(3), day(6)}, "HK"));
}

TEST_F(CalendarCloudTest, ClosedPortIsAFailedRefresh) {
  // Stopping the server first makes every request fail at the connection. With no exchange
  // returning days, refresh_now returns false and nothing is written to trade_calendar.json.
  server_.stop();
  thread_.join();
  EXPECT_FALSE(refresh_now());
  EXPECT_TRUE(logged("[calendar] NYSE 拉取失败"));
  EXPECT_TRUE(logged("[calendar] 纽交所/纳斯达克/港交所都没拉到交易日"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "trade_calendar.json"));
}

}  // namespace
}  // namespace marlo::market
