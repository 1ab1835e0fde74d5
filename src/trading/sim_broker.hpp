#pragma once
// Sizing and virtual fills of simulated orders on top of the simulated
// account. Fills happen exactly at the signal's price with a fixed commission.
#include <cstdint>
#include <string_view>

#include "core/identity.hpp"
#include "core/json.hpp"

namespace marlo::trading::sim_broker {

// The largest quantity of one simulated order; a strategy asking for more is
// refused rather than cut to an integer that means something else.
inline constexpr std::int64_t MAX_ORDER_QTY = 1'000'000'000'000;

// {ok, qty, reason} for a route and a signal {side, price, qty?, qty_pct?}.
// A buy is never sized above what the cash can pay, commission included.
Json calc_sim_qty(const Identity& who, const Json& route, const Json& signal);

// {ok, outcome ("filled" / "blocked"), reason, ts}. The trade's reason is the
// route's `_signal_reason`, its name the route's `stock_name`.
Json virtual_fill(const Identity& who, std::string_view stock_code, std::string_view side, const Json& qty,
                  const Json& price, const Json& route);

bool append_daily_nav(const Identity& who, std::string_view strategy_key, std::string_view trade_date);

}  // namespace marlo::trading::sim_broker
