/*
 * Opens per-user SQLite databases for local trading data and makes sure each file has the expected
 * tables before handing out a connection. get_db_path checks the mode and user id and maps them to
 * a path. get_connection and open_local_db_file create the folder and then call open_with_schema.
 * open_with_schema applies the WAL settings and runs ensure_local_schema the first time this
 * process sees a path, or whenever the file did not exist before opening. That first open also
 * parks a second connection in a mutex-guarded process-wide map, where it stays open. Each
 * execute_* helper opens a fresh connection for one statement.
 */
#include "db/local_db.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "core/auth_local.hpp"
#include "core/paths.hpp"

namespace marlo::db {
namespace fs = std::filesystem;

namespace {

// Every statement uses IF NOT EXISTS, so the script can run on an up-to-date file without error or
// change. Columns added to older tables are not covered here and go through ensure_column.
constexpr std::string_view SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS live_tasks (
  strategy_key TEXT PRIMARY KEY,
  started_at   TEXT NOT NULL,
  last_eval_at TEXT,
  total_trades INTEGER DEFAULT 0,
  win_trades   INTEGER DEFAULT 0,
  realized_pnl REAL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS live_trades (
  id            INTEGER PRIMARY KEY AUTOINCREMENT,
  strategy_key  TEXT NOT NULL,
  stock_code    TEXT NOT NULL,
  stock_name    TEXT,
  side          TEXT NOT NULL,
  qty           INTEGER NOT NULL,
  signal_price  REAL NOT NULL,
  fill_price    REAL,
  signal_at     TEXT NOT NULL,
  placed_at     TEXT NOT NULL,
  filled_at     TEXT,
  qmt_order_id  INTEGER,
  status        TEXT DEFAULT 'submitted',
  commission    REAL DEFAULT 0,
  realized_pnl  REAL
);
CREATE TABLE IF NOT EXISTS live_daily_pnl (
  strategy_key   TEXT NOT NULL,
  trade_date     TEXT NOT NULL,
  realized_pnl   REAL DEFAULT 0,
  unrealized_pnl REAL DEFAULT 0,
  day_return     REAL,
  cumulative_pnl REAL DEFAULT 0,
  PRIMARY KEY (strategy_key, trade_date)
);
CREATE TABLE IF NOT EXISTS sim_account (
  id           INTEGER PRIMARY KEY CHECK (id = 1),
  initial_cash REAL NOT NULL DEFAULT 1000000,
  cash         REAL NOT NULL DEFAULT 1000000,
  created_at   TEXT NOT NULL,
  updated_at   TEXT
);
CREATE TABLE IF NOT EXISTS sim_tasks (
  strategy_key TEXT PRIMARY KEY,
  started_at   TEXT NOT NULL,
  last_run_at  TEXT,
  total_trades INTEGER DEFAULT 0,
  win_trades   INTEGER DEFAULT 0
);
CREATE TABLE IF NOT EXISTS sim_positions (
  strategy_key TEXT NOT NULL,
  stock_code   TEXT NOT NULL,
  stock_name   TEXT,
  quantity     INTEGER NOT NULL,
  avg_cost     REAL NOT NULL,
  last_price   REAL,
  opened_at    TEXT NOT NULL,
  updated_at   TEXT,
  PRIMARY KEY (strategy_key, stock_code)
);
CREATE TABLE IF NOT EXISTS sim_trades (
  id           INTEGER PRIMARY KEY AUTOINCREMENT,
  strategy_key TEXT NOT NULL,
  stock_code   TEXT NOT NULL,
  stock_name   TEXT,
  side         TEXT NOT NULL,
  qty          INTEGER NOT NULL,
  price        REAL NOT NULL,
  amount       REAL NOT NULL,
  commission   REAL DEFAULT 0,
  reason       TEXT,
  ts           TEXT NOT NULL,
  realized_pnl REAL
);
CREATE TABLE IF NOT EXISTS sim_daily_nav (
  strategy_key TEXT NOT NULL,
  trade_date   TEXT NOT NULL,
  cash         REAL NOT NULL,
  market_value REAL NOT NULL,
  total_value  REAL NOT NULL,
  nav          REAL NOT NULL,
  daily_return REAL,
  PRIMARY KEY (strategy_key, trade_date)
);
CREATE TABLE IF NOT EXISTS pending_orders (
  id            INTEGER PRIMARY KEY AUTOINCREMENT,
  target_kind   TEXT NOT NULL,
  strategy_key  TEXT NOT NULL,
  stock_code    TEXT NOT NULL,
  stock_name    TEXT,
  side          TEXT NOT NULL,
  qty           INTEGER,
  qty_pct       REAL,
  signal_price  REAL NOT NULL,
  signal_at     TEXT NOT NULL,
  target_at     TEXT NOT NULL,
  reason        TEXT,
  status        TEXT DEFAULT 'pending',
  placed_at     TEXT,
  qmt_order_id  INTEGER,
  failed_reason TEXT
);
CREATE TABLE IF NOT EXISTS plan_reviews (
  id               INTEGER PRIMARY KEY AUTOINCREMENT,
  review_date      TEXT NOT NULL,
  stock_code       TEXT NOT NULL,
  stock_name       TEXT,
  verdict          TEXT NOT NULL,
  summary          TEXT,
  reasons_json     TEXT,
  suggested_action TEXT,
  snapshot_json    TEXT,
  created_at       TEXT NOT NULL,
  seen             INTEGER DEFAULT 0,
  UNIQUE (review_date, stock_code)
);
CREATE TABLE IF NOT EXISTS fill_reviews (
  id              INTEGER PRIMARY KEY AUTOINCREMENT,
  created_at      TEXT NOT NULL,
  stock_code      TEXT NOT NULL,
  stock_name      TEXT,
  side            TEXT NOT NULL,
  fill_price      REAL NOT NULL,
  fill_qty        REAL,
  fill_date       TEXT NOT NULL,
  source          TEXT NOT NULL,
  source_id       TEXT,
  has_plan        INTEGER DEFAULT 0,
  kind            TEXT NOT NULL,
  kind_label      TEXT,
  kind_count      INTEGER DEFAULT 1,
  plan_said_json  TEXT,
  actual_did_json TEXT,
  gaps_json       TEXT
);
CREATE INDEX IF NOT EXISTS idx_live_trades_strategy_ts ON live_trades (strategy_key, placed_at DESC);
CREATE INDEX IF NOT EXISTS idx_sim_trades_strategy_ts ON sim_trades (strategy_key, ts DESC);
CREATE INDEX IF NOT EXISTS idx_pending_orders_target ON pending_orders (target_at, status);
CREATE INDEX IF NOT EXISTS idx_plan_reviews_date ON plan_reviews (review_date, verdict);
CREATE INDEX IF NOT EXISTS idx_fill_reviews_code ON fill_reviews (stock_code, fill_date);
CREATE UNIQUE INDEX IF NOT EXISTS uk_fill_reviews_source ON fill_reviews (source, source_id)
  WHERE source_id IS NOT NULL AND source_id <> '';
)sql";

// Paths whose schema this process has already brought up to date, each with
// one idle connection that stays open. Operations still open and close their
// own connections; the idle one only keeps the file's WAL index alive, so a
// close is never the last one (which would checkpoint and fsync) and an open
// never has to rebuild the index by reading the whole WAL.
std::mutex g_init_mutex;
// Keyed by the absolute, lexically normalised path, so two spellings of the same path share one
// entry; symlinks are not resolved.
std::map<std::string, std::unique_ptr<Connection>> g_initialised;

bool is_identifier(std::string_view s) {
  // Only ASCII letters, digits and underscore pass, which lets table and column names be spliced
  // into the ALTER TABLE text without quoting.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

void apply_settings(Connection& conn) {
  // Runs on every new connection, not only the first, because synchronous is a per-connection
  // setting.
  conn.exec_script("PRAGMA journal_mode=WAL");
  // With WAL, NORMAL keeps the file consistent after a crash and only the
  // last commits can be lost on power failure; FULL would fsync every fill.
  conn.exec_script("PRAGMA synchronous=NORMAL");
}

Connection open_with_schema(const fs::path& path) {
  // The key is built before opening, so lookups match however the caller spelled the path.
  std::string key = fs::absolute(path).lexically_normal().string();
  // A file removed behind our back is created again from scratch.
  bool existed = fs::exists(path);
  Connection conn(path);
  apply_settings(conn);
  bool known;
  {
    std::lock_guard lock(g_init_mutex);
    // The lock covers only the map lookup. The schema work below runs outside it and is guarded by
    // the transaction in ensure_local_schema.
    known = g_initialised.count(key) > 0;
  }
  // Schema work runs when the path is new to this process or the file had to be created. A later
  // open of an existing, known file skips straight to returning conn.
  if (!known || !existed) {
    ensure_local_schema(conn);
    auto keeper = std::make_unique<Connection>(path);
    apply_settings(*keeper);  // a first read opens the WAL and its index
    std::lock_guard lock(g_init_mutex);
    // Assigning replaces and closes any earlier keeper for the same key; the new keeper stays open
    // for the life of the process.
    g_initialised[key] = std::move(keeper);
  }
  return conn;
}

}  // namespace

fs::path get_db_path(std::string_view user_id, std::string_view mode) {
  if (!auth_local::is_valid_mode(mode)) {
    throw std::invalid_argument("local_db: mode 必须是 'live' 或 'sim', 收到: '" + std::string(mode) + "'");
  }
  // An empty user id is rejected before is_safe_user_id is consulted.
  if (user_id.empty() || !auth_local::is_safe_user_id(user_id)) throw auth_local::UnresolvedUserError();
  return paths::local_db_path(user_id, mode);
}

Connection get_connection(std::string_view user_id, std::string_view mode) {
  fs::path path = get_db_path(user_id, mode);
  // The folder is created on demand, so the first connection for a new user or mode succeeds.
  fs::create_directories(path.parent_path());
  return open_with_schema(path);
}

Connection open_local_db_file(const fs::path& path) {
  // The folder is created only for a path that has a folder part; a bare file name opens relative
  // to the current directory.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  return open_with_schema(path);
}

Json execute_query(const Identity& who, std::string_view sql, const Params& params) {
  Connection conn = get_connection(who);
  // The connection closes when conn leaves scope, after the rows have been collected.
  return conn.query(sql, params);
}

std::int64_t execute_update(const Identity& who, std::string_view sql, const Params& params) {
  Connection conn = get_connection(who);
  return conn.execute(sql, params);
}

std::int64_t execute_insert(const Identity& who, std::string_view sql, const Params& params) {
  Connection conn = get_connection(who);
  // Returns the rowid of the inserted row, read on the same connection before it closes.
  return conn.insert(sql, params);
}

bool ensure_column(Connection& conn, std::string_view table, std::string_view column,
                   std::string_view decl) {
  if (!is_identifier(table) || !is_identifier(column)) {
    throw std::invalid_argument("ensure_column: bad identifier");
  }
  auto cols = conn.table_columns(table);
  if (std::find(cols.begin(), cols.end(), column) != cols.end()) return false;
  // decl is appended as given and is not checked; only the table and column names were checked
  // above.
  conn.exec_script("ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) + " " +
                   std::string(decl));
  return true;
}

void ensure_local_schema(Connection& conn) {
  // Under the write lock, so two processes (or threads) opening an old file
  // at the same time cannot both add the same column.
  Transaction tx(conn);
  // exec_script runs the whole multi-statement script. Inside the transaction, table creation and
  // column additions commit together or not at all.
  conn.exec_script(SCHEMA);
  ensure_column(conn, "pending_orders", "qty_pct", "REAL");
  // If anything above throws, tx is destroyed without a commit and its destructor rolls back.
  tx.commit();
}

}  // namespace marlo::db
