#pragma once
// The business clock: Beijing time, a fixed UTC+08:00, whatever the machine's
// time zone. The wall clock can be replaced in tests.
#include <chrono>
#include <functional>
#include <string>

namespace marlo::timeutil {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::microseconds>;
using LocalTime = std::chrono::local_time<std::chrono::microseconds>;

inline constexpr std::chrono::hours BEIJING_OFFSET{8};

// The current instant (replaceable for tests).
TimePoint now();
void set_clock_for_tests(std::function<TimePoint()> clock);  // nullptr restores the real clock

// Beijing wall-clock time of an instant.
LocalTime to_beijing(TimePoint t);
LocalTime beijing_now_naive();
std::chrono::year_month_day beijing_today();
std::chrono::year_month_day beijing_date(TimePoint t);

// "2026-05-17T15:30:45+08:00"
std::string now_iso();
std::string to_iso(TimePoint t);
// "2026-05-17 15:30:45" (zone-less Beijing time, database columns)
std::string naive_str(LocalTime t);
// "2026-05-17"
std::string date_str(std::chrono::year_month_day d);
// Seconds since the epoch with fractions.
double epoch_seconds(TimePoint t);

}  // namespace marlo::timeutil
