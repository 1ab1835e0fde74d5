/*
 * Gives the program its notion of now and turns instants into Beijing wall-clock time by adding a
 * fixed eight-hour offset, with no time-zone database. now() uses a test-supplied clock when one
 * is set, otherwise the system clock truncated to microseconds. The formatting helpers build ISO
 * and zone-less strings from those instants.
 */
#include "core/timeutil.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace marlo::timeutil {
using namespace std::chrono;

namespace {
std::mutex g_mu;
std::function<TimePoint()> g_clock;
std::atomic<bool> g_has_clock{false};  // keeps the real clock free of the lock
}  // namespace

TimePoint now() {
  // The flag is checked before locking, so with no test clock now() never takes the mutex. The
  // function is checked again under the lock because it may have been cleared in between.
  if (g_has_clock.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> g(g_mu);
    if (g_clock) return g_clock();
  }
  return time_point_cast<microseconds>(Clock::now());
}

void set_clock_for_tests(std::function<TimePoint()> clock) {
  std::lock_guard<std::mutex> g(g_mu);
  g_clock = std::move(clock);
  // The flag is stored after the function, under the same lock, and its release order pairs with
  // the acquire load in now().
  g_has_clock.store(static_cast<bool>(g_clock), std::memory_order_release);
}

LocalTime to_beijing(TimePoint t) { return LocalTime{t.time_since_epoch() + BEIJING_OFFSET}; }
LocalTime beijing_now_naive() { return to_beijing(now()); }
// floor rather than truncation, so instants before the epoch still land on the right day.
year_month_day beijing_date(TimePoint t) { return year_month_day{floor<days>(to_beijing(t))}; }
year_month_day beijing_today() { return beijing_date(now()); }

std::string naive_str(LocalTime t) {
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<seconds> hms{floor<seconds>(t - day)};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02ld:%02ld:%02ld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                static_cast<long>(hms.seconds().count()));
  return buf;
}

std::string to_iso(TimePoint t) {
  std::string s = naive_str(to_beijing(t));
  // Index 10 is the space between date and time in naive_str's layout; e.g. "2026-05-17 15:30:45"
  // becomes "2026-05-17T15:30:45+08:00".
  s[10] = 'T';
  return s + "+08:00";
}

std::string now_iso() { return to_iso(now()); }

std::string date_str(year_month_day d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

// TimePoint counts microseconds, so dividing by 1e6 gives seconds; e.g. 1500000 gives 1.5.
double epoch_seconds(TimePoint t) { return static_cast<double>(t.time_since_epoch().count()) / 1e6; }

}  // namespace marlo::timeutil
