#pragma once
// The simulated account: one shared cash pool for every simulated strategy,
// with positions, trades and daily values attributed per strategy key. It
// lives in the user's sim local.db whatever mode the caller's login is in;
// only `who.user_id` is used. Every fill and reset is one BEGIN IMMEDIATE
// transaction, so concurrent fills on one account run one after the other.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/identity.hpp"
#include "core/json.hpp"

namespace marlo::trading::sim_state {

inline constexpr double COMMISSION_RATE = 0.0003;
inline constexpr double DEFAULT_MAX_POSITION_PCT = 0.3;

// The outcome of a fill: ok, or the reason it was refused.
struct ApplyResult {
  bool ok = false;
  std::string reason;
  explicit operator bool() const { return ok; }
};

double configured_initial_cash();

// {initial_cash, cash, created_at, updated_at}, or nullopt when the account is
// not opened. Throws std::runtime_error for a damaged row (null cash).
std::optional<Json> get_account(const Identity& who);
// Opens the account when it has none. Throws std::invalid_argument
// ("initial_cash 必须 > 0") for an amount not above 0.
Json ensure_account(const Identity& who, std::optional<double> initial_cash = std::nullopt);
// Cash back to the starting amount; every position, trade and daily value
// deleted; task counters zeroed (task rows stay).
bool reset_account(const Identity& who, std::optional<double> initial_cash = std::nullopt);

// Opens the account if needed and adds the task row; the assembled task.
// Throws std::invalid_argument ("strategy_key 为空") for an empty key.
Json ensure_task(const Identity& who, std::string_view strategy_key);
// The strategy's history and positions deleted, counters zeroed; cash kept.
bool reset_task(const Identity& who, std::string_view strategy_key);
// strategy key -> assembled task, newest start first (repairs orphans first).
Json list_tasks(const Identity& who);
std::optional<Json> get_task(const Identity& who, std::string_view strategy_key);

std::optional<Json> get_position(const Identity& who, std::string_view strategy_key, std::string_view stock_code);
std::int64_t get_sellable_qty(const Identity& who, std::string_view strategy_key, std::string_view stock_code);
Json list_all_positions(const Identity& who);

// What a buy takes from cash and a sale adds to it: the trade's amount and
// commission as the trade records them (each to the cent). Sizing compares
// the same figure with the cash (rounded to the cent) that the fill moves.
double buy_cash_out(std::int64_t qty, double price, double commission);
double sell_cash_in(std::int64_t qty, double price, double commission);

// A buy is refused, and nothing changes, when the account cannot pay
// buy_cash_out(qty, price, commission).
ApplyResult apply_buy(const Identity& who, std::string_view strategy_key, std::string_view stock_code,
                      std::string_view stock_name, std::int64_t qty, double price, double commission,
                      std::string_view reason);
ApplyResult apply_sell(const Identity& who, std::string_view strategy_key, std::string_view stock_code,
                       std::string_view stock_name, std::int64_t qty, double price, double commission,
                       std::string_view reason);

bool update_position_market_value(const Identity& who, std::string_view strategy_key,
                                  std::string_view stock_code, double last_price);
// Writes (or rewrites) the strategy's value row for the date; false when the
// task or the account does not exist.
bool upsert_daily_nav(const Identity& who, std::string_view strategy_key, std::string_view trade_date);

}  // namespace marlo::trading::sim_state
