// The calendar's real source: GET /api/trade/calendar on the cloud backend.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/timeutil.hpp"
#include "market/trading_calendar.hpp"
#include "support/fake_cloud.hpp"
#include "support/ports.hpp"
#include "support/scoped.hpp"
#include "support/temp_data_root.hpp"

namespace marlo::market {
namespace {
using namespace std::chrono;
using testing::FakeReply;
using testing::RecordedRequest;

class CalendarCloudTest : public ::testing::Test {
 protected:
  CalendarCloudTest() {
    cloud_.on("GET", "/api/trade/calendar", [](const RecordedRequest& req) {
      const std::string exchange = req.param("exchange");
      if (exchange == "NASDAQ") return FakeReply::text("bad gateway", 502);
      if (exchange == "SEHK") return FakeReply::text("<html>not json</html>");
      return FakeReply::ok({{"open_days", {"2026-03-05", "2026-03-06"}}, {"from", "2026-03-01"}, {"to", "2026-03-31"}});
    });
    reset_calendar_for_tests();
  }
  ~CalendarCloudTest() override { reset_calendar_for_tests(); }

  std::vector<RecordedRequest> seen() const { return cloud_.requests_to("/api/trade/calendar"); }

  testing::TempDataRoot root_;
  testing::ScopedClock clock_{timeutil::TimePoint(sys_days(year_month_day{year(2026), month(3), day(6)}) + hours(4))};
  testing::LogCapture log_;
  testing::FakeCloud cloud_;
  testing::ScopedBackendUrl backend_{cloud_.url()};
  testing::ScopedHook fetcher_{set_calendar_fetcher, nullptr, nullptr};  // the cloud's own source
};

TEST_F(CalendarCloudTest, FetchesEachExchangeWithoutTokenAndKeepsWhatArrived) {
  ASSERT_TRUE(refresh_now());
  const auto requests = seen();
  ASSERT_EQ(requests.size(), 3u);
  const std::vector<std::string> order = {"NYSE", "NASDAQ", "SEHK"};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].param("exchange"), order[i]);
    EXPECT_EQ(requests[i].param("from"), "2025-09-07");
    EXPECT_EQ(requests[i].param("to"), "2026-06-04");
    EXPECT_FALSE(requests[i].headers.has("Authorization"));
  }
  EXPECT_TRUE(log_.contains("[calendar] NASDAQ HTTP 502"));
  EXPECT_TRUE(log_.contains("[calendar] SEHK 拉取失败"));
  EXPECT_TRUE(log_.contains("[calendar] 已更新交易日历: NYSE=2"));
  EXPECT_TRUE(is_trading_day(year_month_day{year(2026), month(3), day(6)}, "US"));
  EXPECT_FALSE(is_trading_day(year_month_day{year(2026), month(3), day(6)}, "HK"));
}

TEST_F(CalendarCloudTest, ClosedPortIsAFailedRefresh) {
  backend_.set("http://127.0.0.1:" + std::to_string(testing::refused_port()));
  EXPECT_FALSE(refresh_now());
  EXPECT_TRUE(log_.contains("[calendar] NYSE 拉取失败"));
  EXPECT_TRUE(log_.contains("[calendar] 纽交所/纳斯达克/港交所都没拉到交易日"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "trade_calendar.json"));
}

}  // namespace
}  // namespace marlo::market
