#pragma once
// One route in, one signal out: loads the route's strategy at its locked
// version, lays the route's parameters over the strategy's defaults, and
// runs it with a context through which the script reads market data and the
// account. Never throws: every failure is a hold signal with a reason.
#include <functional>
#include <optional>
#include <string>

#include "core/identity.hpp"
#include "core/json.hpp"

namespace marlo::strategy::signal_runner {

// Seconds a moving average or ATR stays cached, and a crypto quote.
inline constexpr int INDICATOR_CACHE_SECONDS = 60;
inline constexpr int QUOTE_CACHE_SECONDS = 10;

// The signal for a route, on behalf of `who` (account reads, the login
// token for the cloud; an empty token falls back to the daemon login).
Json evaluate(const Json& route, const Identity& who);
// The same for the current request's user, or the daemon login.
Json evaluate(const Json& route);

std::string strategy_timeframe(const std::string& strategy_key);
Json list_intraday_strategies();

// {side: "hold", price: null, reason}
Json hold(const std::string& reason);

// The route as a strategy's context sees it.
struct ContextRoute {
  std::string target_kind;  // "live", "sim" or ""
  std::string strategy_key;
  Json state = Json::object();
};

// What a strategy reads through `ctx`, bound to one normalised code.
class Context {
 public:
  Context(std::string stock_code, std::optional<ContextRoute> route, Identity who);

  // {open, high, low, close, volume, amount, trade_date} arrays, or null.
  Json get_kline(const std::string& period = "1d", int count = 80, const std::string& adjust = "back") const;
  std::optional<double> get_latest_price() const;
  std::optional<double> get_position_qty() const;
  std::optional<double> get_position_cost() const;
  std::optional<double> get_max_price_since_entry() const;
  std::optional<long> get_held_days() const;
  std::optional<double> get_ma(const Json& period) const;
  std::optional<double> get_atr(const Json& period = 20) const;

  // A call from the script: method name and arguments; unknown methods and
  // failures answer null.
  Json call(const std::string& method, const Json& args) const;

 private:
  std::string token() const;
  bool is_crypto() const;
  std::string code_;
  std::optional<ContextRoute> route_;
  Identity who_;
};

// The Interactive Brokers status reader (default: accounts::load_ibkr_status).
void set_ibkr_status_reader(std::function<Json()> reader);
// Forgets cached moving averages, ATRs and quotes.
void clear_caches();

}  // namespace marlo::strategy::signal_runner
