#pragma once
// Shared fixture of the trading tests: a fresh data root, a fixed business
// clock that tests can move, and the log lines written during the test.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/identity.hpp"
#include "core/timeutil.hpp"
#include "support/scoped.hpp"
#include "support/temp_data_root.hpp"

namespace marlo::testing {

// A Beijing wall-clock time as an instant.
inline timeutil::TimePoint beijing(int y, unsigned m, unsigned d, int hh = 10, int mm = 0) {
  using namespace std::chrono;
  auto local = sys_days(year{y} / month{m} / day{d}) + hours{hh} + minutes{mm} - timeutil::BEIJING_OFFSET;
  return time_point_cast<microseconds>(local);
}

class TradingTest : public ::testing::Test {
 protected:
  void set_now(timeutil::TimePoint t) { clock_.set(t); }

  std::vector<std::string> logs() {
    std::vector<std::string> out;
    for (const auto& l : log_.lines()) out.push_back(l.printed());
    return out;
  }
  bool logged(const std::string& text) { return log_.contains(text); }
  void clear_logs() { log_.clear(); }

  TempDataRoot root;
  Identity alice{"alice", "sim", "", ""};

 private:
  ScopedClock clock_{beijing(2026, 3, 10)};
  LogCapture log_;
};

}  // namespace marlo::testing
