#pragma once
// Shared fixture of the strategy tests: a fresh data root whose strategy
// store gets the shipped strategies on first use, workers started from this
// source tree, a business clock tests can move, the captured log, and
// helpers that write scripts into the store.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/identity.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/timeutil.hpp"
#include "strategy/signal_runner.hpp"
#include "strategy/strategy_host.hpp"
#include "strategy/strategy_loader.hpp"
#include "support/jwt_builder.hpp"
#include "support/temp_data_root.hpp"

namespace marlo::testing {

namespace fs = std::filesystem;

inline timeutil::TimePoint beijing_time(int y, unsigned m, unsigned d, int hh = 10) {
  using namespace std::chrono;
  auto t = sys_days(year{y} / month{m} / day{d}) + hours{hh} - timeutil::BEIJING_OFFSET;
  return time_point_cast<microseconds>(t);
}

class StrategyTest : public ::testing::Test {
 protected:
  StrategyTest() {
    strategy::HostConfig cfg;
    cfg.program_dir = MARLO_STRATEGIES_DIR;
    strategy::set_host_config(cfg);
    set_now(beijing_time(2026, 3, 10));
    log::set_capture([this](log::Level, std::string_view logger, std::string_view msg) {
      std::lock_guard lock(log_mutex_);
      logs_.emplace_back(fmt::format("[{}] {}", logger, msg));
    });
  }
  ~StrategyTest() override {
    log::set_capture(nullptr);
    timeutil::set_clock_for_tests(nullptr);
    strategy::signal_runner::set_ibkr_status_reader(nullptr);
    strategy::signal_runner::clear_caches();
    strategy::clear_strategy_cache();
    strategy::shutdown_workers();
    strategy::set_host_config(std::nullopt);
  }

  void set_now(timeutil::TimePoint t) {
    now_ = t;
    timeutil::set_clock_for_tests([this] { return now_; });
  }
  void advance(std::chrono::seconds s) { set_now(now_ + s); }

  fs::path store() const { return paths::builtin_strategies_root(); }

  // Writes <store>/<rel>/strategy.py (and meta.json when given).
  fs::path write_strategy(const std::string& rel, const std::string& source, const std::string& meta = "") {
    fs::path dir = store() / rel;
    fs::create_directories(dir);
    if (!meta.empty()) write_text(dir / "meta.json", meta);
    write_text(dir / "strategy.py", source);
    return dir / "strategy.py";
  }

  // Moves a file's modification time by `seconds` from now.
  static void touch(const fs::path& p, int seconds) {
    fs::last_write_time(p, fs::file_time_type::clock::now() + std::chrono::seconds(seconds));
  }

  bool logged(const std::string& text) {
    std::lock_guard lock(log_mutex_);
    for (const auto& l : logs_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  TempDataRoot root;
  Identity alice{"alice", "live", user_jwt("alice"), ""};

 private:
  timeutil::TimePoint now_;
  std::mutex log_mutex_;
  std::vector<std::string> logs_;
};

}  // namespace marlo::testing
