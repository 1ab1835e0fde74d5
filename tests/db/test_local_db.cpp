#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/auth_local.hpp"
#include "db/local_db.hpp"
#include "support/temp_data_root.hpp"

namespace fs = std::filesystem;
using marlo::Identity;
using marlo::Json;
namespace db = marlo::db;

namespace {

// Kept in name order because it is compared with a query that sorts by name.
const std::vector<std::string> ALL_TABLES = {
    "fill_reviews", "live_daily_pnl", "live_tasks",   "live_trades",  "pending_orders",
    "plan_reviews", "sim_account",    "sim_daily_nav", "sim_positions", "sim_tasks", "sim_trades"};

// Leaves out SQLite's own tables, such as the sequence table that AUTOINCREMENT creates, so only
// the schema's tables are compared.
std::vector<std::string> table_names(db::Connection& c) {
  std::vector<std::string> out;
  for (auto& r : c.query("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' "
                         "ORDER BY name")) {
    out.push_back(r["name"]);
  }
  return out;
}

class LocalDb : public ::testing::Test {
 protected:
  marlo::testing::TempDataRoot root;
  // The Identity overloads of execute_*, get_db_path and get_connection all resolve the database
  // file from this value.
  Identity alice{"alice", "sim", "", ""};
};

TEST_F(LocalDb, LiveAndSimAreSeparateFilesEachWithEveryTableAndIndex) {
  auto live = db::get_connection("alice", "live");
  auto sim = db::get_connection("alice", "sim");
  // One file per user and mode: <root>/users/<user>/<mode>/data/local.db, with live and sim beside
  // each other.
  EXPECT_EQ(live.path(), root.path() / "users" / "alice" / "live" / "data" / "local.db");
  EXPECT_EQ(sim.path(), root.path() / "users" / "alice" / "sim" / "data" / "local.db");
  EXPECT_EQ(table_names(live), ALL_TABLES);
  EXPECT_EQ(table_names(sim), ALL_TABLES);
  auto idx = live.query("SELECT name FROM sqlite_master WHERE type='index' AND name NOT LIKE 'sqlite_%' "
                        "ORDER BY name");
  std::vector<std::string> names;
  for (auto& r : idx) names.push_back(r["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"idx_fill_reviews_code", "idx_live_trades_strategy_ts",
                                             "idx_pending_orders_target", "idx_plan_reviews_date",
                                             "idx_sim_trades_strategy_ts", "uk_fill_reviews_source"}));
  // Each connection must run in WAL mode, enforce foreign keys and wait up to 5000 ms for a lock.
  EXPECT_EQ(live.query_one("PRAGMA journal_mode")["journal_mode"], "wal");
  EXPECT_EQ(live.query_one("PRAGMA foreign_keys")["foreign_keys"], 1);
  EXPECT_EQ(live.query_one("PRAGMA busy_timeout")["timeout"], 5000);
}

TEST_F(LocalDb, ConnectionsNeedAnExplicitUserAndMode) {
  // The mode has to be exactly "live" or "sim". An empty or unknown mode is an argument error
  // rather than a fallback.
  EXPECT_THROW(db::get_connection("alice", ""), std::invalid_argument);
  EXPECT_THROW(db::get_connection("alice", "paper"), std::invalid_argument);
  // An empty user id and ".." are both refused as unresolved users, which keeps the path inside
  // the users folder.
  EXPECT_THROW(db::get_connection("", "sim"), marlo::auth_local::UnresolvedUserError);
  EXPECT_THROW(db::get_connection("..", "sim"), marlo::auth_local::UnresolvedUserError);
  // Two users never share a file.
  db::execute_insert(alice, "INSERT INTO sim_tasks (strategy_key, started_at) VALUES (?, ?)", {"k", "t"});
  // The second user resolves to a separate file, so alice's inserted row is not visible there.
  Identity bob{"bob", "sim", "", ""};
  EXPECT_TRUE(db::execute_query(bob, "SELECT * FROM sim_tasks").empty());
  EXPECT_EQ(db::execute_query(alice, "SELECT * FROM sim_tasks").size(), 1u);
}

TEST_F(LocalDb, OldFileGainsMissingTablesAndColumnKeepingRows) {
  fs::path path = db::get_db_path(alice);
  {
    // A file with an older pending_orders layout and one row in it, written without the schema.
    db::Connection old(path);  // raw connection: no schema
    old.exec_script(
        "CREATE TABLE pending_orders (id INTEGER PRIMARY KEY AUTOINCREMENT, target_kind TEXT NOT NULL,"
        " strategy_key TEXT NOT NULL, stock_code TEXT NOT NULL, stock_name TEXT, side TEXT NOT NULL,"
        " qty INTEGER, signal_price REAL NOT NULL, signal_at TEXT NOT NULL, target_at TEXT NOT NULL,"
        " reason TEXT, status TEXT DEFAULT 'pending', placed_at TEXT, qmt_order_id INTEGER,"
        " failed_reason TEXT);"
        "INSERT INTO pending_orders (target_kind, strategy_key, stock_code, side, qty, signal_price,"
        " signal_at, target_at) VALUES ('sim', 'PriceTarget', '00700.HK', 'buy', 100, 300.5, 'a', 'b');");
  }
  // Opening through get_connection must create the missing tables and append qty_pct as the last
  // column. The existing row keeps its values and reads NULL for the new column.
  auto conn = db::get_connection(alice);
  auto cols = conn.table_columns("pending_orders");
  ASSERT_FALSE(cols.empty());
  EXPECT_EQ(cols.back(), "qty_pct");
  auto rows = conn.query("SELECT stock_code, qty, qty_pct FROM pending_orders");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], Json::parse(R"({"stock_code":"00700.HK","qty":100,"qty_pct":null})"));
  EXPECT_EQ(table_names(conn), ALL_TABLES);
  // ensure_column returns false when the column already exists, so running the migration again
  // changes nothing.
  EXPECT_FALSE(db::ensure_column(conn, "pending_orders", "qty_pct", "REAL"));
}

// Eight threads open the same old file at once, and each must see qty_pct. A migration step that
// collided with another thread, through a duplicate column or an unhandled busy error, would throw
// and be counted.
TEST_F(LocalDb, OldFileOpenedByManyThreadsAtOnceIsMigratedOnce) {
  fs::path path = db::get_db_path(alice);
  {
    db::Connection old(path);
    old.exec_script("CREATE TABLE pending_orders (id INTEGER PRIMARY KEY, target_kind TEXT NOT NULL,"
                    " strategy_key TEXT NOT NULL, stock_code TEXT NOT NULL, side TEXT NOT NULL,"
                    " signal_price REAL NOT NULL, signal_at TEXT NOT NULL, target_at TEXT NOT NULL,"
                    " status TEXT DEFAULT 'pending')");
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      try {
        db::execute_query(alice, "SELECT qty_pct FROM pending_orders");
      } catch (const std::exception&) {
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(LocalDb, RemovedFileIsCreatedAgainWithSchema) {
  db::execute_query(alice, "SELECT 1");
  fs::path path = db::get_db_path(alice);
  // The WAL and shared-memory side files are removed as well, so no leftover piece of the old
  // database remains when the file is recreated.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
  EXPECT_NO_THROW(db::execute_query(alice, "SELECT * FROM sim_account"));
}

struct ConstraintCase {
  const char* name;
  std::vector<std::string> statements;  // all but the last succeed
  bool last_fails;
};
// Makes gtest print the case name, not raw bytes, when a parameterised case fails.
void PrintTo(const ConstraintCase& c, std::ostream* os) { *os << c.name; }

class Constraints : public LocalDb, public ::testing::WithParamInterface<ConstraintCase> {};

TEST_P(Constraints, LastStatementOutcome) {
  const auto& c = GetParam();
  auto conn = db::get_connection(alice);
  // Every statement before the last must succeed; a throw here fails the test outright.
  for (std::size_t i = 0; i + 1 < c.statements.size(); ++i) conn.execute(c.statements[i]);
  if (c.last_fails) {
    try {
      conn.execute(c.statements.back());
      FAIL() << "expected a constraint failure";
    } catch (const db::Error& e) {
      EXPECT_TRUE(e.is_constraint()) << e.what();
    }
  } else {
    // execute returns the number of rows changed, so a successful single-row insert gives 1.
    EXPECT_EQ(conn.execute(c.statements.back()), 1);
  }
}

// The source and id are pasted in as SQL text, so NULL and '' reach the table as real NULL and
// empty values.
#define FILL(src, id) \
  "INSERT INTO fill_reviews (created_at, stock_code, side, fill_price, fill_date, source, source_id, kind)" \
  " VALUES ('t', 'AAPL.US', 'buy', 1, 'd', " src ", " id ", 'k')"
#define REVIEW(date, code, verb)                                                                  \
  verb " INTO plan_reviews (review_date, stock_code, verdict, created_at) VALUES (" date ", " code \
       ", 'still_valid', 't')"

INSTANTIATE_TEST_SUITE_P(
    LocalDb, Constraints,
    ::testing::Values(
        ConstraintCase{"second_account_row",
                       {"INSERT INTO sim_account (id, created_at) VALUES (1, 't')",
                        "INSERT INTO sim_account (id, created_at) VALUES (2, 't')"},
                       true},
        ConstraintCase{"fill_same_source_and_id", {FILL("'ibkr'", "'x1'"), FILL("'ibkr'", "'x1'")}, true},
        ConstraintCase{"fill_same_id_other_source", {FILL("'ibkr'", "'x1'"), FILL("'sim'", "'x1'")}, false},
        ConstraintCase{"fill_empty_id_twice", {FILL("'ibkr'", "''"), FILL("'ibkr'", "''")}, false},
        ConstraintCase{"fill_null_id_twice", {FILL("'ibkr'", "NULL"), FILL("'ibkr'", "NULL")}, false},
        ConstraintCase{"review_same_day_and_code",
                       {REVIEW("'2026-01-05'", "'00700.HK'", "INSERT"),
                        REVIEW("'2026-01-05'", "'00700.HK'", "INSERT")},
                       true},
        ConstraintCase{"review_replaced",
                       {REVIEW("'2026-01-05'", "'00700.HK'", "INSERT"),
                        REVIEW("'2026-01-05'", "'00700.HK'", "INSERT OR REPLACE")},
                       false},
        ConstraintCase{"review_next_day",
                       {REVIEW("'2026-01-05'", "'00700.HK'", "INSERT"),
                        REVIEW("'2026-01-06'", "'00700.HK'", "INSERT")},
                       false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LocalDb, RowsAreOrderedObjectsAndValuesAreBound) {
  // A statement that returns no rows gives an empty JSON array, not null.
  EXPECT_EQ(db::execute_query(alice, "PRAGMA user_version = 3"), Json::array());
  // Text shaped like SQL is bound as a value, so it is stored verbatim and the table it names is
  // left intact.
  std::string hostile = "x'); DROP TABLE sim_trades; --";
  auto id = db::execute_insert(alice,
                               "INSERT INTO sim_trades (strategy_key, stock_code, stock_name, side, qty, price,"
                               " amount, ts, realized_pnl) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                               {"k", "AAPL.US", hostile, "buy", 3, 1.5, 4.5, "t", nullptr});
  // The returned id is the new rowid, which is 1 in a fresh table.
  EXPECT_EQ(id, 1);
  auto rows = db::execute_query(alice, "SELECT stock_name, qty, price, realized_pnl, side FROM sim_trades");
  ASSERT_EQ(rows.size(), 1u);
  // The dump is compared as a string, so the keys must appear in the order of the SELECT columns,
  // and a bound nullptr comes back as null.
  EXPECT_EQ(rows[0].dump(), R"({"stock_name":"x'); DROP TABLE sim_trades; --","qty":3,"price":1.5,)"
                            R"("realized_pnl":null,"side":"buy"})");
  // execute_update returns the count of rows changed: 1 for the matching side and 0 when nothing
  // matches.
  EXPECT_EQ(db::execute_update(alice, "UPDATE sim_trades SET qty = qty + 1 WHERE side = ?", {"buy"}), 1);
  EXPECT_EQ(db::execute_update(alice, "UPDATE sim_trades SET qty = 0 WHERE side = ?", {"sell"}), 0);
}

TEST_F(LocalDb, MisusedStatementsAreRefused) {
  auto conn = db::get_connection(alice);
  // Each kind of misuse throws db::Error: several statements in one call, a placeholder without a
  // value, a value without a placeholder, and an unknown table.
  EXPECT_THROW(conn.query("SELECT 1; SELECT 2"), db::Error);
  EXPECT_THROW(conn.query("SELECT ?", {}), db::Error);
  EXPECT_THROW(conn.query("SELECT 1", {1}), db::Error);
  EXPECT_THROW(conn.query("SELECT * FROM no_such_table"), db::Error);
}

TEST_F(LocalDb, TransactionRollsBackUnlessCommitted) {
  auto conn = db::get_connection(alice);
  try {
    // The Transaction is destroyed during unwinding without a commit, so the insert is rolled back
    // and the connection leaves transaction state.
    db::Transaction tx(conn);
    conn.execute("INSERT INTO sim_tasks (strategy_key, started_at) VALUES ('a', 't')");
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_TRUE(conn.query("SELECT * FROM sim_tasks").empty());
}

TEST_F(LocalDb, SecondWriterWaitsForTheFirstInsteadOfFailing) {
  auto first = db::get_connection(alice);
  // Held in a unique_ptr so that another thread can commit it later while this connection keeps
  // the write lock.
  auto tx = std::make_unique<db::Transaction>(first);
  first.execute("INSERT INTO sim_tasks (strategy_key, started_at) VALUES ('a', 't')");

  // A writer with no patience fails at once: this is what the C default does.
  db::Connection impatient(db::get_db_path(alice), std::chrono::milliseconds(0));
  try {
    // The constructor already fails with busy, so beginning a Transaction takes the write lock at
    // once rather than at the first write.
    db::Transaction t(impatient);
    FAIL() << "expected busy";
  } catch (const db::Error& e) {
    EXPECT_TRUE(e.is_busy()) << e.what();
  }

  // The first commits only once the second is on its way; the second's
  // transaction can begin only after that commit, however the threads are
  // scheduled.
  std::atomic<bool> second_started{false}, committed{false};
  std::thread release([&] {
    while (!second_started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // lets the second reach the lock
    // Set before the commit, so any transaction that begins after the commit releases the lock is
    // sure to read true.
    committed = true;
    tx->commit();
  });
  // This connection has the default 5000 ms wait, which covers the 50 ms sleep before the first
  // commit.
  auto second = db::get_connection(alice);
  bool began_after_commit = false;
  EXPECT_NO_THROW({
    second_started = true;
    db::Transaction t(second);
    began_after_commit = committed;
    second.execute("INSERT INTO sim_tasks (strategy_key, started_at) VALUES ('b', 't')");
    t.commit();
  });
  release.join();
  EXPECT_TRUE(began_after_commit) << "the second transaction began while the first held the database";
  // Both inserts are present, so neither writer lost its row.
  EXPECT_EQ(second.query("SELECT * FROM sim_tasks").size(), 2u);
}

}  // namespace
