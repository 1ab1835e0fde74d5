#pragma once
// Shared fixture of the trading tests: a fresh data root, a fixed business
// clock that tests can move, and the log lines written during the test.
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/identity.hpp"
#include "core/log.hpp"
#include "core/timeutil.hpp"
#include "db/temp_data_root.hpp"

namespace marlo::testing {

// A Beijing wall-clock time as an instant.
inline timeutil::TimePoint beijing(int y, unsigned m, unsigned d, int hh = 10, int mm = 0) {
  using namespace std::chrono;
  auto local = sys_days(year{y} / month{m} / day{d}) + hours{hh} + minutes{mm} - timeutil::BEIJING_OFFSET;
  return time_point_cast<microseconds>(local);
}

class TradingTest : public ::testing::Test {
 protected:
  TradingTest() {
    set_now(beijing(2026, 3, 10));
    log::set_capture([this](log::Level, std::string_view logger, std::string_view msg) {
      std::lock_guard lock(log_mutex_);
      logs_.emplace_back(fmt::format("[{}] {}", logger, msg));
    });
  }
  ~TradingTest() override {
    log::set_capture(nullptr);
    timeutil::set_clock_for_tests(nullptr);
  }

  void set_now(timeutil::TimePoint t) {
    now_ = t;
    timeutil::set_clock_for_tests([this] { return now_; });
  }

  std::vector<std::string> logs() {
    std::lock_guard lock(log_mutex_);
    return logs_;
  }
  bool logged(const std::string& text) {
    for (const auto& l : logs()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  void clear_logs() {
    std::lock_guard lock(log_mutex_);
    logs_.clear();
  }

  TempDataRoot root;
  Identity alice{"alice", "sim", "", ""};

 private:
  timeutil::TimePoint now_;
  std::mutex log_mutex_;
  std::vector<std::string> logs_;
};

}  // namespace marlo::testing
