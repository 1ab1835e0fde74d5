#pragma once
// Trading days and market sessions for the Hong Kong, US, Taiwan and Korean
// markets. Trading days come only from the cloud calendar (cached in memory
// and in trade_calendar.json at the data root); nothing is guessed from
// weekdays: without a calendar a day is not a trading day and the session is
// "unknown".
//
// Queries are lock-free on the fast path: the cache is an immutable snapshot
// replaced as a whole. A stale or missing cache is refreshed inside a query at
// most once per retry interval, by one thread at a time; other threads answer
// from the snapshot they have instead of waiting for that fetch.
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/timeutil.hpp"

namespace marlo::market {

// The market cannot be told from the arguments (none given, crypto, futures...).
struct MarketResolutionError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// next_trading_day without a calendar or past its end.
struct CalendarError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct MarketSession {
  std::string_view code;    // unknown, holiday, pre_open, open, lunch, closed
  std::string_view label;   // Chinese text for display and the assistant's time anchor
  bool assumed = true;      // the calendar could not confirm the day (code == "unknown")
  std::string_view market;  // HK, US, TW, KR
  // The views point at static text: they stay valid for the whole process.

  Json to_json() const;  // {code, label, assumed, market}
};

// `d` defaults to today's business date (Beijing). The market comes from
// `market` when given, else from `code`; throws MarketResolutionError.
bool is_trading_day(std::optional<std::chrono::year_month_day> d = std::nullopt, std::string_view market = {},
                    std::string_view code = {});
bool confirmed_trading_day(std::optional<std::chrono::year_month_day> d = std::nullopt,
                           std::string_view market = {}, std::string_view code = {});

// The first open day strictly after `d`; throws CalendarError when the
// exchange has no calendar or none after `d`, MarketResolutionError as above.
std::chrono::year_month_day next_trading_day(std::optional<std::chrono::year_month_day> d = std::nullopt,
                                             std::string_view market = {}, std::string_view code = {});

// The session of a market at an instant (default: now). A zone-less Beijing
// wall time converts with `LocalTime - timeutil::BEIJING_OFFSET`.
MarketSession market_session(std::optional<timeutil::TimePoint> now = std::nullopt, std::string_view market = {},
                             std::string_view code = {});

// One line of session labels for the assistant's time anchor.
std::string format_all_sessions(std::optional<timeutil::TimePoint> now = std::nullopt);

// Fetches the calendar at once (start-up); true on success.
bool refresh_now();

// ---- calendar source -------------------------------------------------------

// One exchange's answer. `status` is the HTTP status (only 200 carries a
// calendar); `data` is the answer's data object {open_days, from, to}. A
// fetcher throws std::exception for a network failure or a malformed answer.
struct CalendarFetch {
  int status = 200;
  Json data;
};
using CalendarFetcher =
    std::function<CalendarFetch(const std::string& exchange, const std::string& from, const std::string& to)>;

// Replaces the calendar source (tests); nullptr restores the cloud.
void set_calendar_fetcher(CalendarFetcher fetcher);

// Forgets the in-memory calendar and the last attempt time (tests).
void reset_calendar_for_tests();

}  // namespace marlo::market
