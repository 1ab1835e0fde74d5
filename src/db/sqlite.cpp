#include "db/sqlite.hpp"

#include <sqlite3.h>

#include <utility>

namespace marlo::db {

Error::Error(int code_, const std::string& what) : std::runtime_error(what), code(code_) {}

bool Error::is_busy() const {
  // Extended codes keep the primary code in the low byte, so masking with 0xff maps e.g.
  // SQLITE_BUSY_SNAPSHOT back to SQLITE_BUSY.
  int primary = code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

bool Error::is_constraint() const { return (code & 0xff) == SQLITE_CONSTRAINT; }

namespace {

[[noreturn]] void fail(sqlite3* db, int rc, std::string_view context) {
  // Without a handle only rc describes the error, so SQLite's generic text for that code is used.
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int code = db ? sqlite3_extended_errcode(db) : rc;
  throw Error(code, std::string(context) + ": " + msg);
}

bool only_space(const char* p, const char* end) {
  for (; p < end; ++p) {
    // Semicolons count as blank, so a single statement with a trailing ';' is accepted.
    if (*p != ' ' && *p != '\n' && *p != '\r' && *p != '\t' && *p != ';') return false;
  }
  return true;
}

// One prepared statement, finalized on every path.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql) : db_(db) {
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, &tail);
    if (rc != SQLITE_OK) fail(db, rc, "prepare");
    // Text left after the first statement is refused because only the first would run. stmt_ is
    // finalized by hand here because the destructor does not run when a constructor throws.
    if (tail && !only_space(tail, sql.data() + sql.size())) {
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
      throw Error(SQLITE_MISUSE, "prepare: one statement per call");
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void bind(const Params& params) {
    // Empty or comment-only SQL leaves stmt_ null, which is treated as taking zero parameters.
    int expected = stmt_ ? sqlite3_bind_parameter_count(stmt_) : 0;
    // The counts must match exactly; e.g. two ? placeholders with three values throw SQLITE_RANGE
    // before anything is bound.
    if (expected != static_cast<int>(params.size())) {
      throw Error(SQLITE_RANGE, "bind: statement takes " + std::to_string(expected) +
                                    " parameters, got " + std::to_string(params.size()));
    }
    for (int i = 0; i < expected; ++i) {
      const Json& v = params[static_cast<std::size_t>(i)];
      int idx = i + 1;
      int rc = SQLITE_OK;
      switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
          rc = sqlite3_bind_null(stmt_, idx);
          break;
        case Json::value_t::boolean:
          rc = sqlite3_bind_int(stmt_, idx, v.get<bool>() ? 1 : 0);
          break;
        case Json::value_t::number_integer:
          rc = sqlite3_bind_int64(stmt_, idx, v.get<std::int64_t>());
          break;
        case Json::value_t::number_unsigned:
          rc = sqlite3_bind_int64(stmt_, idx, static_cast<sqlite3_int64>(v.get<std::uint64_t>()));
          break;
        case Json::value_t::number_float:
          rc = sqlite3_bind_double(stmt_, idx, v.get<double>());
          break;
        case Json::value_t::string: {
          const auto& s = v.get_ref<const std::string&>();
          // SQLITE_TRANSIENT makes SQLite copy the bytes, which matters in the default case, where
          // s is a local destroyed before stepping.
          rc = sqlite3_bind_text(stmt_, idx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
          break;
        }
        default: {
          // Arrays and objects are stored as their JSON text.
          std::string s = dump_json(v);
          rc = sqlite3_bind_text(stmt_, idx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
          break;
        }
      }
      if (rc != SQLITE_OK) fail(db_, rc, "bind");
    }
  }

  // Steps to the end, collecting rows when `rows` is given.
  void run(Json* rows) {
    if (!stmt_) return;  // empty statement text
    int ncol = sqlite3_column_count(stmt_);
    for (;;) {
      int rc = sqlite3_step(stmt_);
      if (rc == SQLITE_DONE) return;
      if (rc != SQLITE_ROW) fail(db_, rc, "step");
      if (!rows) continue;
      Json row = Json::object();
      for (int c = 0; c < ncol; ++c) {
        const char* name = sqlite3_column_name(stmt_, c);
        // Rows are keyed by column name, so when two result columns share a name only the last
        // value is kept.
        Json& cell = row[name ? name : ""];
        switch (sqlite3_column_type(stmt_, c)) {
          case SQLITE_INTEGER: cell = static_cast<std::int64_t>(sqlite3_column_int64(stmt_, c)); break;
          case SQLITE_FLOAT: cell = sqlite3_column_double(stmt_, c); break;
          case SQLITE_TEXT:
          case SQLITE_BLOB: {
            // Text is read through column_blob with an explicit byte count, so embedded NUL bytes
            // survive.
            const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, c));
            int n = sqlite3_column_bytes(stmt_, c);
            cell = std::string(p ? p : "", static_cast<std::size_t>(n));
            break;
          }
          default: cell = nullptr; break;
        }
      }
      rows->push_back(std::move(row));
    }
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

Connection::Connection(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout)
    : path_(path) {
  // NOMUTEX turns off SQLite's per-connection locking, so one Connection must not be used from two
  // threads at once.
  int rc = sqlite3_open_v2(path.string().c_str(), &db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    // sqlite3_open_v2 can hand back a handle even when it fails, and that handle still has to be
    // closed.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw Error(rc, "open " + path.string() + ": " + msg);
  }
  // Extended codes are switched on so that Error carries them; is_busy and is_constraint mask them
  // back to the primary code.
  sqlite3_extended_result_codes(db_, 1);
  // The C library waits 0 ms by default: a second writer would fail at once.
  sqlite3_busy_timeout(db_, static_cast<int>(busy_timeout.count()));
  exec_script("PRAGMA foreign_keys=ON");
}

Connection::~Connection() {
  // close_v2 defers the actual close while statements remain unfinalized, instead of failing.
  if (db_) sqlite3_close_v2(db_);
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), path_(std::move(other.path_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

Json Connection::query(std::string_view sql, const Params& params) {
  Statement st(db_, sql);
  st.bind(params);
  Json rows = Json::array();
  st.run(&rows);
  return rows;
}

Json Connection::query_one(std::string_view sql, const Params& params) {
  Json rows = query(sql, params);
  // No rows gives JSON null. Any extra rows are still fetched and then discarded.
  return rows.empty() ? Json(nullptr) : rows.front();
}

std::int64_t Connection::execute(std::string_view sql, const Params& params) {
  Statement st(db_, sql);
  st.bind(params);
  st.run(nullptr);
  // Reports the rows changed by the most recent completed INSERT, UPDATE or DELETE on this
  // connection.
  return sqlite3_changes64(db_);
}

std::int64_t Connection::insert(std::string_view sql, const Params& params) {
  execute(sql, params);
  // The rowid comes from the connection, so after a statement that inserted nothing it is the
  // rowid of an earlier insert.
  return sqlite3_last_insert_rowid(db_);
}

void Connection::exec_script(std::string_view sql) {
  // Copied into a std::string because sqlite3_exec needs NUL-terminated text and a string_view
  // need not be.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    // err is freed before throwing, once its text has been copied into msg.
    sqlite3_free(err);
    throw Error(sqlite3_extended_errcode(db_), "exec: " + msg);
  }
}

std::vector<std::string> Connection::table_columns(std::string_view table) {
  std::vector<std::string> out;
  for (const auto& row : query("SELECT name FROM pragma_table_info(?)", {std::string(table)})) {
    out.push_back(row["name"].get<std::string>());
  }
  return out;
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// BEGIN IMMEDIATE takes the write lock at once, so a competing writer waits out the busy time-out
// here rather than failing at its first write.
Transaction::Transaction(Connection& conn) : conn_(conn) { conn_.exec_script("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
  // Rolls back only when the transaction was not committed and is still open; SQLite may already
  // have rolled back after some errors.
  if (!done_ && conn_.in_transaction()) {
    try {
      // Errors are swallowed because a destructor that throws during unwinding would terminate the
      // program.
      conn_.exec_script("ROLLBACK");
    } catch (...) {
    }
  }
}

void Transaction::commit() {
  conn_.exec_script("COMMIT");
  // done_ is set only after COMMIT succeeds, so if COMMIT throws, the destructor still attempts a
  // rollback.
  done_ = true;
}

}  // namespace marlo::db
