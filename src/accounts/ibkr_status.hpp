#pragma once
// Reading the Interactive Brokers status that the sync worker writes to
// _accounts/ibkr/ibkr_status.json. Nothing here talks to IB: readers get the
// file as the system should show it (live, a stale snapshot, or "no IB set
// up", which is not an error), merged with today's execution log.
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/json.hpp"
#include "core/timeutil.hpp"

namespace marlo::accounts {

// A status not rewritten for this long is a kept snapshot, not a live one.
inline constexpr std::chrono::seconds IBKR_STALE_AFTER{90};

// The status object. Never throws for a missing or broken file (those are
// states of their own); throws only when the data root itself is unusable.
// The parsed file is cached by identity (inode, size, mtime); staleness is
// judged again on every call.
Json load_ibkr_status();

// The status file exists but cannot be read, does not parse, or is no object.
struct IbkrStatusUnreadable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// As load_ibkr_status, but a damaged status file throws IbkrStatusUnreadable
// instead of reading as "not connected, no quotes": for readers that would
// otherwise take a missing quote for "not subscribed".
Json load_ibkr_status_strict();

// _accounts/ibkr/ibkr_today_fills.json
std::filesystem::path ibkr_today_fills_path();

// The calendar date in New York ("YYYY-MM-DD"); US trading days do not turn
// over at Beijing midnight. Throws when the time-zone database is missing.
std::string new_york_date(timeutil::TimePoint t);

// Trades of today's execution log: an empty list when the file is missing,
// unreadable, or dated another New York day.
Json read_today_fills();

// 0 for a close of 0 or less, and for a close equal to a positive last price
// while open, high and low are all unknown (after hours or on delayed data
// IB repeats the last price as the close); otherwise the close.
double trustworthy_close(double close, double last, double open, double high, double low);

// Whether IB was ever reached, judged from a status object's content.
bool ibkr_ever_reached(const Json& status);

// Identity of one execution: its traded_id, or order id, code, side, price
// and time joined with ':' when it has none.
std::string trade_key(const Json& trade);
// `earlier` then `later` by trade_key; a later entry replaces an earlier one
// in place.
Json merge_trades(const Json& earlier, const Json& later);
// Executions grouped by (order_id, side) into filled orders.
Json build_orders(const Json& trades);

// An ISO 8601 date-time with a zone ("2026-03-10T22:30:00.5+08:00", "...Z");
// nullopt without a zone or when unparsable.
std::optional<timeutil::TimePoint> parse_zoned_iso(std::string_view text);

}  // namespace marlo::accounts
