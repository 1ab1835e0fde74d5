/*
 * Turns a strategy signal into a simulated order size, then books the fill on the simulated
 * account through sim_state. calc_sim_qty checks the side, the price and the route's strategy key,
 * requires an existing sim task, fixes the lot size for the code and hands off to size_buy or
 * size_sell, which return {ok, qty, reason}. virtual_fill checks quantity and price on its own,
 * computes the commission at sim_state's rate and calls apply_buy or apply_sell, answering filled
 * or blocked with a timestamp. Buy sizing uses buy_cash_out and cent-rounded cash exactly as
 * apply_buy does, so with unchanged cash a sized buy passes the fill's cash check.
 */
#include "trading/sim_broker.hpp"

#include <cmath>

#include "core/log.hpp"
#include "core/pyfmt.hpp"
#include "core/timeutil.hpp"
#include "market/stock_codes.hpp"
#include "trading/route_fields.hpp"
#include "trading/sim_state.hpp"

namespace marlo::trading::sim_broker {

namespace {

constexpr std::string_view LOGGER = "sim_broker";

// Every sizing answer has this shape; refuse always carries qty 0, so a refused result never names
// a quantity.
Json sizing(bool ok, std::int64_t qty, std::string reason) {
  return Json{{"ok", ok}, {"qty", qty}, {"reason", std::move(reason)}};
}
Json refuse(std::string reason) { return sizing(false, 0, std::move(reason)); }

// virtual_fill's failure shape, with the same keys as its filled answer, so callers read outcome
// and ts the same way either way.
Json blocked(std::string reason) {
  return Json{{"ok", false}, {"outcome", "blocked"}, {"reason", std::move(reason)}, {"ts", timeutil::now_iso()}};
}

std::string f2(double x) { return py::format_f(x, 2); }
std::string pct0(double x) { return py::percent(x, 0); }

// A fraction in (0, 1], when the field holds one.
std::optional<double> fraction(const Json& obj, const char* key) {
  // Zero, negatives, values above 1, NaN and non-numbers all give nullopt, so a qty_pct of 1.5 or
  // 0 acts as if absent; 0.5 and 1 pass.
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  double x = it->get<double>();
  if (x > 0 && x <= 1) return x;
  return std::nullopt;
}

// Rounds down to whole lots: 250 shares with lot 100 gives 200, and anything under one lot gives
// 0.
std::int64_t floor_lots(double shares, std::int64_t lot) {
  return static_cast<std::int64_t>(std::floor(shares / static_cast<double>(lot))) * lot;
}

// Unrounded; cent rounding happens in buy_cash_out and sell_cash_in and when sim_state writes the
// trade row.
double commission_of(std::int64_t qty, double price) {
  return static_cast<double>(qty) * price * sim_state::COMMISSION_RATE;
}

std::string qty_range_refusal(const char* what, const Json& qty) {
  return std::string("策略指定") + what + "超出范围 (qty=" + py::str(qty) + ", 应在 1~" +
         std::to_string(MAX_ORDER_QTY) + " 股之间)";
}

// What both sides of a sizing need, already checked.
struct Order {
  std::string key;   // strategy key
  std::string code;  // upper-cased stock code
  // Shares per lot for the code, at least 1, so floor_lots never divides by zero.
  std::int64_t lot;
  // The signal price, already checked to be positive.
  double price;
};

// A buy of the strategy's own share count: taken as is when the cash pays
// for it, commission included.
Json size_buy_of_qty(const Order& o, const Json& sig_qty, double cash) {
  // The range check comes before the int64 cast so an oversized double never reaches the
  // conversion; a fractional count is then truncated, e.g. 150.7 becomes 150, and the count is not
  // rounded to lots.
  if (sig_qty.get<double>() > static_cast<double>(MAX_ORDER_QTY)) return refuse(qty_range_refusal("股数", sig_qty));
  auto qty = static_cast<std::int64_t>(sig_qty.get<double>());
  // What the fill will take from cash: the shares and their commission.
  double need = sim_state::buy_cash_out(qty, o.price, commission_of(qty, o.price));
  // Cash is cent-rounded the way apply_buy rounds it, so this refusal and the fill's refusal
  // agree.
  if (need > py::round(cash, 2)) {
    return refuse("虚拟现金不够买指定股数 (需 " + f2(need) + "=" + std::to_string(qty) + "股@" + f2(o.price) +
                  ", 可用 " + f2(cash) + ")");
  }
  return sizing(true, qty, "策略指定 " + std::to_string(qty) + " 股 @ " + f2(o.price));
}

Json size_buy(const Identity& who, const Json& route, const Json& signal, const Order& o) {
  auto account = sim_state::get_account(who);
  if (!account) return refuse("模拟账户尚未开户");
  const double cash = (*account)["cash"].get<double>();
  // Zero or negative cash is refused before any sizing; the negated comparison also refuses NaN.
  if (!(cash > 0)) return refuse("虚拟现金已用完");
  // A missing, non-numeric or zero max_position_pct falls back to the default. The target is a
  // share of initial cash, not current cash: initial 100000 at 0.3 targets 30000.
  double max_pct = route.contains("max_position_pct") && route["max_position_pct"].is_number()
                       ? route["max_position_pct"].get<double>()
                       : 0.0;
  if (max_pct == 0) max_pct = sim_state::DEFAULT_MAX_POSITION_PCT;
  double target = (*account)["initial_cash"].get<double>() * max_pct;
  const Json sig_qty = signal.value("qty", Json());
  // Any non-null qty_pct, even an invalid one, sends the buy down the percentage path; an invalid
  // one then leaves the full target unchanged.
  const bool has_qty_pct = signal.contains("qty_pct") && !signal["qty_pct"].is_null();
  if (sig_qty.is_number() && sig_qty.get<double>() >= 1 && !has_qty_pct) return size_buy_of_qty(o, sig_qty, cash);
  // qty_pct scales the target: 0.5 of a 30000 target buys up to 15000.
  if (const auto qty_pct = fraction(signal, "qty_pct")) target *= *qty_pct;
  // Leave room for the commission so the fill can always be paid.
  double amount = std::min(target, cash / (1 + sim_state::COMMISSION_RATE));
  // E.g. amount 15000 at price 12.34 with lot 100: 1215.5 shares floors to 1200.
  std::int64_t qty = floor_lots(amount / o.price, o.lot);
  // Cent rounding of amount and commission can cost a cent more than the
  // estimate: never size what the fill would refuse.
  while (qty >= o.lot && sim_state::buy_cash_out(qty, o.price, commission_of(qty, o.price)) > py::round(cash, 2)) {
    qty -= o.lot;
  }
  if (qty < o.lot) {
    return refuse("虚拟现金不足 1 手 (cash=" + f2(cash) + " 价=" + f2(o.price) + " 手数=" + std::to_string(o.lot) +
                  ")");
  }
  return sizing(true, qty,
                "虚拟买入 " + std::to_string(qty) + " 股 @ " + f2(o.price) + " (按 " + pct0(max_pct) + " 仓位)");
}

// Sells are sized from the whole position: the simulated account has no
// same-day hold, so everything held is sellable.
Json size_sell(const Identity& who, const Json& signal, const Order& o) {
  // Only rows with quantity above 0 are returned, so an emptied row reads as no position.
  auto pos = sim_state::get_position(who, o.key, o.code);
  if (!pos) return refuse("虚拟账户无持仓 (" + o.code + ")");
  const auto held = (*pos)["volume"].get<std::int64_t>();
  const std::int64_t sellable = held;
  const auto pct = fraction(signal, "qty_pct");
  const Json sig_qty = signal.value("qty", Json());
  // A valid qty_pct overrides qty; a qty that is zero, negative or not a number counts as not
  // given, which sells everything.
  const bool explicit_qty = !pct && sig_qty.is_number() && sig_qty.get<double>() > 0;
  if (explicit_qty && sig_qty.get<double>() > static_cast<double>(MAX_ORDER_QTY)) {
    return refuse(qty_range_refusal("卖出量", sig_qty));
  }
  // Selling the whole position may sell an odd lot: otherwise a position
  // below one lot could never be closed, not even by its stop-loss.
  const bool whole = pct ? *pct >= 1 : !explicit_qty || sig_qty.get<double>() >= static_cast<double>(sellable);
  // A partial sell of a position under one lot is refused because it would floor to zero lots.
  if (!whole && held < o.lot) return refuse("虚拟持仓 " + std::to_string(held) + " 股不足 1 手 (" + o.code + ")");
  if (pct) {
    if (*pct >= 1) {
      return sizing(true, sellable, "虚拟清仓 " + std::to_string(sellable) + " 股 @ " + f2(o.price));
    }
    // E.g. 1000 held at 0.33 gives 330, floored to 300; 250 held at 0.3 gives 75, which is 0 lots
    // and refused.
    std::int64_t qty = floor_lots(std::floor(static_cast<double>(sellable) * *pct), o.lot);
    if (qty < o.lot) {
      return refuse("按 " + pct0(*pct) + " 卖出量不足 1 手 (可卖 " + std::to_string(sellable) + " 股)");
    }
    return sizing(true, qty,
                  "虚拟卖出 " + std::to_string(qty) + " 股 @ " + f2(o.price) + " (可卖 " + std::to_string(sellable) +
                      " × " + pct0(*pct) + ")");
  }
  if (explicit_qty) {
    if (whole) {
      return sizing(true, sellable, "虚拟卖出 " + std::to_string(sellable) + " 股 @ " + f2(o.price) + " (策略指定)");
    }
    auto wanted = static_cast<std::int64_t>(sig_qty.get<double>());
    // The asked count is capped at the position and floored to lots: asking 350 of 1000 held sells
    // 300.
    std::int64_t qty = floor_lots(static_cast<double>(std::min(wanted, sellable)), o.lot);
    if (qty < o.lot) {
      return refuse("指定卖出量折算后不足 1 手 (指定 " + py::str(sig_qty) + " 股, 可卖 " + std::to_string(sellable) +
                    " 股)");
    }
    return sizing(true, qty, "虚拟卖出 " + std::to_string(qty) + " 股 @ " + f2(o.price) + " (策略指定)");
  }
  // Neither qty nor qty_pct given: the whole position is sold.
  return sizing(true, sellable,
                "虚拟卖出 " + std::to_string(sellable) + " 股 @ " + f2(o.price) + " (持仓 " + std::to_string(held) +
                    " 股, 可卖 " + std::to_string(sellable) + " 股)");
}

}  // namespace

Json calc_sim_qty(const Identity& who, const Json& route_in, const Json& signal_in) {
  // Non-object inputs become empty objects, so the field lookups below find missing fields instead
  // of failing on the wrong JSON type.
  const Json route = route_in.is_object() ? route_in : Json::object();
  const Json signal = signal_in.is_object() ? signal_in : Json::object();
  const Json side_value = signal.value("side", Json());
  const std::string side = side_value.is_string() ? side_value.get<std::string>() : "";
  // Only the exact lower-case strings are accepted.
  if (side != "buy" && side != "sell") return refuse("不支持的 side: " + py::str(side_value));
  const Json price_value = signal.value("price", Json());
  // The negated comparison also refuses NaN prices.
  if (!price_value.is_number() || !(price_value.get<double>() > 0)) {
    return refuse("信号价格非法 (策略未给有效 price)");
  }
  Order o;
  o.price = price_value.get<double>();
  o.key = trimmed_string(route.value("strategy_key", Json()));
  if (o.key.empty()) return refuse("route 缺 strategy_key");
  // Sizing never creates a task; the strategy must already have one.
  if (!sim_state::get_task(who, o.key)) return refuse("虚拟账户不存在 (task 未挂载?)");
  o.code = upper_code(trimmed_string(route.value("stock_code", Json())));
  o.lot = std::max(1, market::lot_size(o.code));
  return side == "buy" ? size_buy(who, route, signal, o) : size_sell(who, signal, o);
}

// Validates its own inputs rather than trusting a prior calc_sim_qty, so a caller-supplied qty is
// bounded here too.
Json virtual_fill(const Identity& who, std::string_view stock_code, std::string_view side, const Json& qty_value,
                  const Json& price_value, const Json& route_in) {
  const Json route = route_in.is_object() ? route_in : Json::object();
  if (side != "buy" && side != "sell") return blocked("不支持的 side: " + std::string(side));
  const std::string code = upper_code(stock_code);
  if (code.empty()) return blocked("stock_code 为空");
  const std::string key = trimmed_string(route.value("strategy_key", Json()));
  if (key.empty()) return blocked("route 缺 strategy_key");
  // Quantities are whole shares (units for crypto).
  bool qty_ok = qty_value.is_number() && qty_value.get<double>() > 0 &&
                qty_value.get<double>() <= static_cast<double>(MAX_ORDER_QTY) &&
                qty_value.get<double>() == std::floor(qty_value.get<double>());
  // E.g. qty 100.0 passes while 100.5 or 0 is blocked; the MAX_ORDER_QTY bound keeps the int64
  // cast below in range.
  bool price_ok = price_value.is_number() && price_value.get<double>() > 0;
  if (!qty_ok || !price_ok) {
    return blocked("qty/price 非法: qty=" + py::str(qty_value) + " price=" + py::str(price_value));
  }
  const auto qty = static_cast<std::int64_t>(qty_value.get<double>());
  const double price = price_value.get<double>();
  const double commission = commission_of(qty, price);
  // Reason and name fall back to empty strings when absent or not strings; an empty name leaves an
  // existing position's name as it is.
  const Json reason_value = route.value("_signal_reason", Json());
  const std::string reason = reason_value.is_string() ? reason_value.get<std::string>() : "";
  const Json name_value = route.value("stock_name", Json());
  const std::string name = name_value.is_string() ? name_value.get<std::string>() : "";

  // Both sides use the commission computed at the trade price.
  auto result = side == "buy" ? sim_state::apply_buy(who, key, code, name, qty, price, commission, reason)
                              : sim_state::apply_sell(who, key, code, name, qty, price, commission, reason);
  if (!result) {
    // A refusal with a reason the user can act on (cash) is passed on as is.
    bool cash = result.reason.rfind("虚拟现金不够", 0) == 0;
    // Every other failure, including caught exceptions, gets a fixed text instead of sim_state's
    // reason.
    return blocked(cash ? result.reason : "虚拟撮合写库失败 (持仓不足 / DB 异常?)");
  }
  log::info(LOGGER, "FILLED {} {} {} x {} @ {}", key, side, code, qty, f2(price));
  return Json{{"ok", true},
              {"outcome", "filled"},
              {"reason", "虚拟成交 " + std::string(side) + " " + std::to_string(qty) + " 股 @ " + f2(price)},
              {"ts", timeutil::now_iso()}};
}

// Passes straight through; false when the task or account is missing.
bool append_daily_nav(const Identity& who, std::string_view strategy_key, std::string_view trade_date) {
  return sim_state::upsert_daily_nav(who, strategy_key, trade_date);
}

}  // namespace marlo::trading::sim_broker
