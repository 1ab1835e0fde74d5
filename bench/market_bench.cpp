// Per-call cost of the market reference functions on the quote path:
// normalize_stock_code (target under 1 µs) and market_session (under 200 ns).
#include <stdlib.h>

#include <array>
#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "core/log.hpp"
#include "core/timeutil.hpp"
#include "market/stock_codes.hpp"
#include "market/trading_calendar.hpp"

namespace {
using namespace std::chrono;
using namespace marlo;

// Twelve codes in different spellings and suffixes; the mix benchmark takes one per iteration.
const std::array<std::string, 12> CODES = {
    "700",        "hk0700",     "00700.HK", "aapl.us",  "brk-b.us", "2330.tw",
    "6488.TWO",   "005930.KO",  "spx",      "btc.crypto", "600519", "GC.COMEX",
};

void BM_normalize_stock_code_mix(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(market::normalize_stock_code(CODES[i]));
    // Wraps after the twelfth code, so a long run visits each code equally often.
    i = (i + 1) % CODES.size();
  }
}
BENCHMARK(BM_normalize_stock_code_mix);

void BM_normalize_stock_code_canonical(benchmark::State& state) {
  const std::string code = "00700.HK";
  for (auto _ : state) benchmark::DoNotOptimize(market::normalize_stock_code(code));
}
BENCHMARK(BM_normalize_stock_code_canonical);

void BM_normalize_stock_code_fallthrough(benchmark::State& state) {
  const std::string code = "600519";  // every rule tried, returned as typed
  for (auto _ : state) benchmark::DoNotOptimize(market::normalize_stock_code(code));
}
BENCHMARK(BM_normalize_stock_code_fallthrough);

void BM_lot_size(benchmark::State& state) {
  // A single fixed code, so every iteration takes the same lookup path.
  const std::string code = "09626.HK";
  for (auto _ : state) benchmark::DoNotOptimize(market::lot_size(code));
}
BENCHMARK(BM_lot_size);

// A loaded calendar: every weekday of the fetch window, from a local source.
bool load_calendar_once() {
  char tmpl[] = "/tmp/marlo-bench-XXXXXX";
  // mkdtemp fills in the X characters in place; the resulting folder becomes the data home for the
  // calendar.
  if (!mkdtemp(tmpl)) abort();
  ::setenv("MARLO_DATA_HOME", tmpl, 1);
  log::set_level(log::Level::warn);
  // The stub fetcher ignores its first argument and reports every Monday to Friday from `from` to
  // `to` inclusive as open; parse reads the year, month and day at offsets 0, 5 and 8 of a
  // YYYY-MM-DD string.
  market::set_calendar_fetcher([](const std::string&, const std::string& from, const std::string& to) {
    auto parse = [](const std::string& s) {
      return sys_days(year_month_day{year(std::stoi(s.substr(0, 4))), month(std::stoul(s.substr(5, 2))),
                                     day(std::stoul(s.substr(8, 2)))});
    };
    Json open = Json::array();
    for (sys_days d = parse(from); d <= parse(to); d += days(1))
      if (weekday{d} != Saturday && weekday{d} != Sunday) open.push_back(timeutil::date_str(year_month_day{d}));
    return market::CalendarFetch{200, Json{{"open_days", open}, {"from", from}, {"to", to}}};
  });
  // Aborts if the calendar cannot be loaded, since every session benchmark depends on it.
  if (!market::refresh_now()) abort();
  return true;
}

void load_calendar() {
  static const bool loaded = load_calendar_once();  // once, whichever thread comes first
  (void)loaded;
}

void BM_market_session_hk(benchmark::State& state) {
  load_calendar();
  // The instant is fixed before the loop, so every call judges the same moment; the US benchmark
  // passes nullopt and reads the clock on each call.
  const auto t = timeutil::now();
  for (auto _ : state) benchmark::DoNotOptimize(market::market_session(t, "HK"));
}
BENCHMARK(BM_market_session_hk);

void BM_market_session_us_now(benchmark::State& state) {
  load_calendar();
  for (auto _ : state) benchmark::DoNotOptimize(market::market_session(std::nullopt, "US"));
}
BENCHMARK(BM_market_session_us_now);

void BM_market_session_by_code(benchmark::State& state) {
  load_calendar();
  const std::string code = "00700.HK";
  // Market left empty, so the session is looked up through the stock code.
  for (auto _ : state) benchmark::DoNotOptimize(market::market_session(std::nullopt, {}, code));
}
BENCHMARK(BM_market_session_by_code);

void BM_market_session_hk_threads(benchmark::State& state) {
  load_calendar();
  for (auto _ : state) benchmark::DoNotOptimize(market::market_session(std::nullopt, "HK"));
}
// Two threads call market_session at once; the static in load_calendar runs the loading only once.
BENCHMARK(BM_market_session_hk_threads)->Threads(2);

}  // namespace

BENCHMARK_MAIN();
