/*
 * Keeps each user's simulated trading in the user's "sim" database: one account row (id 1) with
 * initial and current cash, one task row per strategy key with trade counters, and per-strategy
 * positions, trades and daily NAV rows. Cash is one pool shared by every strategy key of the user.
 * Opening helpers insert with OR IGNORE, so repeated calls leave existing rows unchanged. Fills
 * run cash check, cash update, counters, position change and trade record in one transaction and
 * turn exceptions into a failed ApplyResult. Readers build JSON views with market value and
 * unrealized P&L derived from each position's last price, and upsert_daily_nav snapshots them per
 * trade date.
 */
#include "trading/sim_state.hpp"

#include <stdexcept>

#include "core/log.hpp"
#include "core/pyfmt.hpp"
#include "core/settings.hpp"
#include "core/timeutil.hpp"
#include "core/utf8.hpp"
#include "db/local_db.hpp"
#include "trading/route_fields.hpp"

namespace marlo::trading::sim_state {

namespace {

constexpr std::string_view LOGGER = "sim_state";
// Trades recorded with exactly this reason are left out of today_events.
constexpr std::string_view FIXTURE_REASON = "fixture seed";

// Each operation takes its own connection to the user's sim database; nothing is held between
// calls.
db::Connection open(const Identity& who) { return db::get_connection(who.user_id, "sim"); }

// Compared against the first 10 characters of trade timestamps when picking today's events.
std::string today() { return timeutil::date_str(timeutil::beijing_today()); }

// No row gives nullopt; a row whose cash fields are not numbers throws, which apply_buy and
// apply_sell report as a failure.
std::optional<Json> read_account(db::Connection& conn) {
  Json row = conn.query_one("SELECT initial_cash, cash, created_at, updated_at FROM sim_account WHERE id = 1");
  if (row.is_null()) return std::nullopt;
  if (!row["initial_cash"].is_number()) throw std::runtime_error("sim_account.initial_cash 为空");
  if (!row["cash"].is_number()) throw std::runtime_error("sim_account.cash 为空");
  return row;
}

// An explicit initial_cash wins over the configured one; zero, negative and NaN amounts throw.
double checked_amount(std::optional<double> initial_cash) {
  double amount = initial_cash ? *initial_cash : configured_initial_cash();
  if (!(amount > 0)) throw std::invalid_argument("initial_cash 必须 > 0");
  return amount;
}

// OR IGNORE: an existing account keeps its cash, so the amount only counts when the row is first
// made.
void open_account(db::Connection& conn, double amount) {
  std::string now = timeutil::now_iso();
  conn.execute(
      "INSERT OR IGNORE INTO sim_account (id, initial_cash, cash, created_at, updated_at) VALUES (1, ?, ?, ?, ?)",
      {amount, amount, now, now});
}

// OR IGNORE keeps an existing task's counters and started_at.
void add_task(db::Connection& conn, const std::string& key) {
  conn.execute("INSERT OR IGNORE INTO sim_tasks (strategy_key, started_at) VALUES (?, ?)", {key, timeutil::now_iso()});
}

// The position values readers show, from a sim_positions row.
void add_position_values(Json& out, const Json& row) {
  // Without a positive last price, last_price is null and both derived values are 0; unrealized
  // P&L also needs a positive avg cost. E.g. 200 shares, avg 10, last 11.5: market value 2300, P&L
  // 300.
  double qty = json_number(row["quantity"]).value_or(0);
  double avg = json_number(row["avg_cost"]).value_or(0);
  double lp = json_number(row["last_price"]).value_or(0);
  out["last_price"] = lp > 0 ? Json(lp) : Json(nullptr);
  out["market_value"] = lp > 0 ? py::round(qty * lp, 2) : 0.0;
  out["unrealized_pnl"] = (lp > 0 && avg > 0) ? py::round((lp - avg) * qty, 2) : 0.0;
}

Json assemble_task(db::Connection& conn, const Json& task) {
  const std::string key = task["strategy_key"].get<std::string>();
  Json out = Json::object();
  out["strategy_key"] = key;
  out["started_at"] = task["started_at"];
  out["last_run_at"] = task["last_run_at"];
  // Null counters read as 0.
  out["total_trades"] = static_cast<std::int64_t>(json_number(task["total_trades"]).value_or(0));
  out["win_trades"] = static_cast<std::int64_t>(json_number(task["win_trades"]).value_or(0));

  Json positions = Json::object();
  // Only open positions (quantity above 0), keyed by stock code, oldest first.
  for (const auto& row : conn.query("SELECT * FROM sim_positions WHERE strategy_key = ? AND quantity > 0 "
                                    "ORDER BY opened_at, stock_code",
                                    {key})) {
    Json p = Json::object();
    p["stock_name"] = row["stock_name"];
    p["quantity"] = row["quantity"];
    p["avg_cost"] = row["avg_cost"];
    add_position_values(p, row);
    p["opened_at"] = row["opened_at"];
    // Keep the documented field order: last_price before the derived values.
    Json ordered = Json::object();
    for (const char* f : {"stock_name", "quantity", "avg_cost", "last_price", "market_value", "unrealized_pnl",
                          "opened_at"}) {
      ordered[f] = p[f];
    }
    positions[row["stock_code"].get<std::string>()] = std::move(ordered);
  }
  out["positions"] = std::move(positions);
  out["daily_nav"] = conn.query(
      "SELECT trade_date, cash, market_value, total_value, nav, daily_return FROM sim_daily_nav "
      "WHERE strategy_key = ? ORDER BY trade_date",
      {key});
  // Today's trades by Beijing date, in time and insertion order; a null reason is kept, and only
  // the fixture reason is excluded.
  out["today_events"] = conn.query(
      "SELECT ts, stock_code, stock_name, side, qty, price, amount, commission, reason FROM sim_trades "
      "WHERE strategy_key = ? AND substr(ts, 1, 10) = ? AND (reason IS NULL OR reason <> ?) ORDER BY ts, id",
      {key, today(), std::string(FIXTURE_REASON)});
  return out;
}

std::optional<Json> read_task(db::Connection& conn, const std::string& key) {
  Json row = conn.query_one("SELECT * FROM sim_tasks WHERE strategy_key = ?", {key});
  if (row.is_null()) return std::nullopt;
  return assemble_task(conn, row);
}

}  // namespace

double configured_initial_cash() { return settings::sim_initial_cash(); }

std::optional<Json> get_account(const Identity& who) {
  auto conn = open(who);
  return read_account(conn);
}

// Idempotent: an existing account comes back unchanged even when a different initial_cash is
// passed; the insert leaves a row for read_account to find.
Json ensure_account(const Identity& who, std::optional<double> initial_cash) {
  double amount = checked_amount(initial_cash);
  auto conn = open(who);
  open_account(conn, amount);
  return *read_account(conn);
}

// One transaction for the whole reset: cash back to the amount, every strategy's positions, trades
// and NAV deleted, counters zeroed while task rows and started_at stay. Returns true or throws.
bool reset_account(const Identity& who, std::optional<double> initial_cash) {
  double amount = checked_amount(initial_cash);
  auto conn = open(who);
  db::Transaction tx(conn);
  std::string now = timeutil::now_iso();
  if (conn.execute("UPDATE sim_account SET initial_cash = ?, cash = ?, updated_at = ? WHERE id = 1",
                   {amount, amount, now}) == 0) {
    open_account(conn, amount);
  }
  conn.execute("DELETE FROM sim_positions");
  conn.execute("DELETE FROM sim_trades");
  conn.execute("DELETE FROM sim_daily_nav");
  conn.execute("UPDATE sim_tasks SET total_trades = 0, win_trades = 0, last_run_at = NULL");
  tx.commit();
  return true;
}

// The account is opened at the configured cash when missing, then the task, in one transaction;
// the task is read back after commit.
Json ensure_task(const Identity& who, std::string_view strategy_key) {
  std::string key = utf8::trim(strategy_key);
  if (key.empty()) throw std::invalid_argument("strategy_key 为空");
  auto conn = open(who);
  {
    db::Transaction tx(conn);
    open_account(conn, checked_amount(std::nullopt));
    add_task(conn, key);
    tx.commit();
  }
  return *read_task(conn, key);
}

bool reset_task(const Identity& who, std::string_view strategy_key) {
  std::string key = utf8::trim(strategy_key);
  if (key.empty()) return false;
  auto conn = open(who);
  db::Transaction tx(conn);
  // Inserting first makes sure the UPDATE below has a row to reset.
  add_task(conn, key);
  // Unlike reset_account this moves started_at to now; only this strategy's rows go, and the
  // shared cash is not restored.
  conn.execute("UPDATE sim_tasks SET started_at = ?, last_run_at = NULL, total_trades = 0, win_trades = 0 "
               "WHERE strategy_key = ?",
               {timeutil::now_iso(), key});
  conn.execute("DELETE FROM sim_positions WHERE strategy_key = ?", {key});
  conn.execute("DELETE FROM sim_trades WHERE strategy_key = ?", {key});
  conn.execute("DELETE FROM sim_daily_nav WHERE strategy_key = ?", {key});
  tx.commit();
  return true;
}

Json list_tasks(const Identity& who) {
  auto conn = open(who);
  // Strategy keys that have positions or trades but no task row get one before listing, so this
  // reader may also write.
  Json orphans = conn.query(
      "SELECT DISTINCT strategy_key FROM (SELECT strategy_key FROM sim_positions UNION "
      "SELECT strategy_key FROM sim_trades) WHERE strategy_key NOT IN (SELECT strategy_key FROM sim_tasks)");
  if (!orphans.empty()) {
    db::Transaction tx(conn);
    for (const auto& row : orphans) {
      std::string key = row["strategy_key"].get<std::string>();
      add_task(conn, key);
      log::info(LOGGER, "补建孤儿持仓的 task 行: {}", key);
    }
    tx.commit();
  }
  Json out = Json::object();
  // Newest started task first, ties by key.
  for (const auto& task : conn.query("SELECT * FROM sim_tasks ORDER BY started_at DESC, strategy_key")) {
    out[task["strategy_key"].get<std::string>()] = assemble_task(conn, task);
  }
  return out;
}

std::optional<Json> get_task(const Identity& who, std::string_view strategy_key) {
  std::string key = utf8::trim(strategy_key);
  if (key.empty()) return std::nullopt;
  auto conn = open(who);
  return read_task(conn, key);
}

std::optional<Json> get_position(const Identity& who, std::string_view strategy_key, std::string_view stock_code) {
  auto conn = open(who);
  Json row = conn.query_one(
      "SELECT * FROM sim_positions WHERE strategy_key = ? AND stock_code = ? AND quantity > 0",
      {std::string(strategy_key), upper_code(stock_code)});
  if (row.is_null()) return std::nullopt;
  Json out = Json::object();
  out["strategy_key"] = row["strategy_key"];
  out["stock_code"] = row["stock_code"];
  out["stock_name"] = row["stock_name"];
  // Sizing reads the held quantity under this name.
  out["volume"] = row["quantity"];
  out["avg_cost"] = row["avg_cost"];
  add_position_values(out, row);
  out["opened_at"] = row["opened_at"];
  return out;
}

std::int64_t get_sellable_qty(const Identity& who, std::string_view strategy_key, std::string_view stock_code) {
  auto pos = get_position(who, strategy_key, stock_code);
  // The whole position counts as sellable; 0 when there is none.
  return pos ? (*pos)["volume"].get<std::int64_t>() : 0;
}

Json list_all_positions(const Identity& who) {
  auto conn = open(who);
  Json out = Json::array();
  for (const auto& row : conn.query("SELECT * FROM sim_positions WHERE quantity > 0 ORDER BY opened_at, rowid")) {
    Json p = Json::object();
    p["strategy_key"] = row["strategy_key"];
    p["stock_code"] = row["stock_code"];
    p["stock_name"] = row["stock_name"];
    p["quantity"] = row["quantity"];
    p["avg_cost"] = row["avg_cost"];
    add_position_values(p, row);
    p["opened_at"] = row["opened_at"];
    // updated_at moves on each fill or price update, so it dates the last price.
    p["price_asof"] = row["updated_at"];
    out.push_back(std::move(p));
  }
  return out;
}

double buy_cash_out(std::int64_t qty, double price, double commission) {
  // Each part is rounded to cents before summing: qty 300 at 12.345 with commission 1.111 gives
  // 3703.50 + 1.11 = 3704.61.
  return py::round(py::round(static_cast<double>(qty) * price, 2) + py::round(commission, 2), 2);
}

double sell_cash_in(std::int64_t qty, double price, double commission) {
  return py::round(py::round(static_cast<double>(qty) * price, 2) - py::round(commission, 2), 2);
}

ApplyResult apply_buy(const Identity& who, std::string_view strategy_key, std::string_view stock_code,
                      std::string_view stock_name, std::int64_t qty, double price, double commission,
                      std::string_view reason) {
  // Refused before any database access; the negated comparison also refuses NaN.
  if (qty <= 0 || !(price > 0)) return {false, "qty/price 非法"};
  const std::string key(strategy_key);
  const std::string code = upper_code(stock_code);
  try {
    auto conn = open(who);
    // The write lock is taken before cash is read: a second buy waits here
    // and then sees the cash this one spent.
    db::Transaction tx(conn);
    auto account = read_account(conn);
    if (!account) {
      log::warn(LOGGER, "sim_account 不存在, 拒绝买入撮合");
      return {false, "sim_account 不存在, 拒绝买入撮合"};
    }
    // The figure compared is the figure debited, so cash never goes below 0.
    const double cash = py::round((*account)["cash"].get<double>(), 2);
    const double cost = buy_cash_out(qty, price, commission);
    if (cost > cash) {
      std::string why = "虚拟现金不够 (需 " + py::format_f(cost, 2) + " 含佣金, 可用 " + py::format_f(cash, 2) + ")";
      log::warn(LOGGER, "apply_buy {} {} x {} 拒绝: {}", key, code, qty, why);
      return {false, why};
    }
    std::string now = timeutil::now_iso();
    // Rounded again so the stored balance stays in whole cents.
    conn.execute("UPDATE sim_account SET cash = ?, updated_at = ? WHERE id = 1", {py::round(cash - cost, 2), now});
    // Creates the task row when missing so the counter update always hits a row.
    add_task(conn, key);
    conn.execute("UPDATE sim_tasks SET total_trades = total_trades + 1, last_run_at = ? WHERE strategy_key = ?",
                 {now, key});
    Json pos = conn.query_one("SELECT quantity, avg_cost FROM sim_positions WHERE strategy_key = ? AND stock_code = ?",
                              {key, code});
    // Adding to an open position averages cost by quantity, rounded to 4 places: 100 at 10 plus
    // 100 at 12 gives 200 at 11; last price becomes the fill price.
    if (!pos.is_null() && json_number(pos["quantity"]).value_or(0) > 0) {
      auto old_qty = pos["quantity"].get<std::int64_t>();
      std::int64_t new_qty = old_qty + qty;
      double old_avg = json_number(pos["avg_cost"]).value_or(0);
      double avg = py::round((old_avg * static_cast<double>(old_qty) + price * static_cast<double>(qty)) /
                                 static_cast<double>(new_qty),
                             4);
      conn.execute(
          "UPDATE sim_positions SET quantity = ?, avg_cost = ?, last_price = ?, updated_at = ?, "
          "stock_name = COALESCE(NULLIF(?, ''), stock_name) WHERE strategy_key = ? AND stock_code = ?",
          {new_qty, avg, price, now, std::string(stock_name), key, code});
    } else {
      // A leftover row without quantity is replaced by the new position.
      conn.execute("DELETE FROM sim_positions WHERE strategy_key = ? AND stock_code = ?", {key, code});
      // A new position starts with the fill price as both avg cost and last price.
      conn.execute(
          "INSERT INTO sim_positions (strategy_key, stock_code, stock_name, quantity, avg_cost, last_price, "
          "opened_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
          {key, code, std::string(stock_name), qty, price, price, now, now});
    }
    // Amount is the gross value in cents; buys record no realized P&L.
    conn.execute(
        "INSERT INTO sim_trades (strategy_key, stock_code, stock_name, side, qty, price, amount, commission, "
        "reason, ts) VALUES (?, ?, ?, 'buy', ?, ?, ?, ?, ?, ?)",
        {key, code, std::string(stock_name), qty, price, py::round(static_cast<double>(qty) * price, 2),
         py::round(commission, 2), std::string(reason), now});
    tx.commit();
    return {true, ""};
  } catch (const std::exception& e) {
    log::error(LOGGER, "apply_buy 异常: {}", e.what());
    return {false, std::string("apply_buy 异常: ") + e.what()};
  }
}

ApplyResult apply_sell(const Identity& who, std::string_view strategy_key, std::string_view stock_code,
                       std::string_view stock_name, std::int64_t qty, double price, double commission,
                       std::string_view reason) {
  if (qty <= 0 || !(price > 0)) return {false, "qty/price 非法"};
  const std::string key(strategy_key);
  const std::string code = upper_code(stock_code);
  try {
    auto conn = open(who);
    db::Transaction tx(conn);
    // The position is checked before the account, so a missing position is reported first.
    Json pos = conn.query_one(
        "SELECT quantity, avg_cost FROM sim_positions WHERE strategy_key = ? AND stock_code = ? AND quantity > 0",
        {key, code});
    if (pos.is_null()) {
      log::warn(LOGGER, "apply_sell {} {} 持仓不存在, 跳过", key, code);
      return {false, "持仓不存在"};
    }
    auto held = pos["quantity"].get<std::int64_t>();
    // No partial fill: a sell above the holding is refused whole.
    if (held < qty) {
      log::warn(LOGGER, "apply_sell qty={} > 持仓 {}, 跳过", qty, held);
      return {false, "卖出数量 " + std::to_string(qty) + " 超过持仓 " + std::to_string(held)};
    }
    // Realized P&L ignores commission: selling 100 at 11 with avg cost 10 gives 100 and counts as
    // a win; exactly break-even is not a win.
    double realized = py::round((price - json_number(pos["avg_cost"]).value_or(0)) * static_cast<double>(qty), 4);
    int win = realized > 0 ? 1 : 0;
    std::string now = timeutil::now_iso();
    auto account = read_account(conn);
    if (!account) {
      log::warn(LOGGER, "sim_account 不存在, 拒绝卖出撮合");
      return {false, "sim_account 不存在, 拒绝卖出撮合"};
    }
    const double cash = py::round((*account)["cash"].get<double>(), 2);
    // Cash rises by the cent-rounded proceeds net of commission.
    conn.execute("UPDATE sim_account SET cash = ?, updated_at = ? WHERE id = 1",
                 {py::round(cash + sell_cash_in(qty, price, commission), 2), now});
    add_task(conn, key);
    conn.execute(
        "UPDATE sim_tasks SET total_trades = total_trades + 1, win_trades = win_trades + ?, last_run_at = ? "
        "WHERE strategy_key = ?",
        {win, now, key});
    // A full sale deletes the row; a partial one keeps avg_cost and only moves quantity and last
    // price.
    if (held == qty) {
      conn.execute("DELETE FROM sim_positions WHERE strategy_key = ? AND stock_code = ?", {key, code});
    } else {
      conn.execute(
          "UPDATE sim_positions SET quantity = ?, last_price = ?, updated_at = ? WHERE strategy_key = ? AND "
          "stock_code = ?",
          {held - qty, price, now, key, code});
    }
    conn.execute(
        "INSERT INTO sim_trades (strategy_key, stock_code, stock_name, side, qty, price, amount, commission, "
        "reason, ts, realized_pnl) VALUES (?, ?, ?, 'sell', ?, ?, ?, ?, ?, ?, ?)",
        {key, code, std::string(stock_name), qty, price, py::round(static_cast<double>(qty) * price, 2),
         py::round(commission, 2), std::string(reason), now, realized});
    tx.commit();
    return {true, ""};
  } catch (const std::exception& e) {
    log::error(LOGGER, "apply_sell 异常: {}", e.what());
    return {false, std::string("apply_sell 异常: ") + e.what()};
  }
}

bool update_position_market_value(const Identity& who, std::string_view strategy_key, std::string_view stock_code,
                                  double last_price) {
  // Returns false for a non-positive or NaN price, and also when no row matches.
  if (!(last_price > 0)) return false;
  auto conn = open(who);
  return conn.execute("UPDATE sim_positions SET last_price = ?, updated_at = ? WHERE strategy_key = ? AND "
                      "stock_code = ?",
                      {last_price, timeutil::now_iso(), std::string(strategy_key), upper_code(stock_code)}) > 0;
}

bool upsert_daily_nav(const Identity& who, std::string_view strategy_key, std::string_view trade_date) {
  const std::string key(strategy_key);
  auto conn = open(who);
  db::Transaction tx(conn);
  // Without a task row nothing is written and false is returned.
  if (conn.query_one("SELECT 1 AS x FROM sim_tasks WHERE strategy_key = ?", {key}).is_null()) return false;
  auto account = read_account(conn);
  if (!account) return false;
  double market_value = 0;
  // Market value uses each position's stored last price, a missing one counting as 0.
  for (const auto& p : conn.query(
           "SELECT quantity, last_price FROM sim_positions WHERE strategy_key = ? AND quantity > 0", {key})) {
    market_value += json_number(p["quantity"]).value_or(0) * json_number(p["last_price"]).value_or(0);
  }
  // The account cash is the whole shared pool, so each strategy's total includes every strategy's
  // cash.
  double cash = (*account)["cash"].get<double>();
  double initial = (*account)["initial_cash"].get<double>();
  double total = cash + market_value;
  // E.g. initial 100000, cash 70000, market value 31500: total 101500, nav 1.015.
  double nav = initial > 0 ? py::round(total / initial, 6) : 1.0;
  // Only strictly earlier dates are taken, so re-running the same date compares with the day
  // before, not with itself.
  Json prev = conn.query_one(
      "SELECT nav FROM sim_daily_nav WHERE strategy_key = ? AND trade_date < ? ORDER BY trade_date DESC LIMIT 1",
      {key, std::string(trade_date)});
  // Stays null on a strategy's first date or when the previous nav is not positive.
  Json daily_return = nullptr;
  if (!prev.is_null() && json_number(prev["nav"]).value_or(0) > 0) {
    double p = json_number(prev["nav"]).value_or(0);
    daily_return = py::round((nav - p) / p, 6);
  }
  // One row per strategy and date; a second run on the same date overwrites it.
  conn.execute(
      "INSERT INTO sim_daily_nav (strategy_key, trade_date, cash, market_value, total_value, nav, daily_return) "
      "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (strategy_key, trade_date) DO UPDATE SET cash = excluded.cash, "
      "market_value = excluded.market_value, total_value = excluded.total_value, nav = excluded.nav, "
      "daily_return = excluded.daily_return",
      {key, std::string(trade_date), py::round(cash, 2), py::round(market_value, 2), py::round(total, 2), nav,
       daily_return});
  tx.commit();
  return true;
}

}  // namespace marlo::trading::sim_state
