#pragma once
// A small RAII layer over SQLite. Values go in only as bound parameters and
// rows come back as insertion-ordered JSON objects keyed by column name.
// sqlite3.h stays out of this header.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

struct sqlite3;

namespace marlo::db {

// Positional parameters for the `?` placeholders of one statement. null,
// booleans (as 0/1), integers, floats and strings bind as themselves; arrays
// and objects bind as their compact JSON text.
using Params = std::vector<Json>;

// Any failure reported by SQLite. `code` is the extended result code
// (SQLITE_BUSY, SQLITE_CONSTRAINT_CHECK, ...).
struct Error : std::runtime_error {
  Error(int code, const std::string& what);
  int code;
  // True for the primary codes SQLITE_BUSY and SQLITE_LOCKED.
  bool is_busy() const;
  // True for any SQLITE_CONSTRAINT_* code.
  bool is_constraint() const;
};

inline constexpr std::chrono::milliseconds DEFAULT_BUSY_TIMEOUT{5000};

class Connection {
 public:
  // Opens (creating when missing) the file read-write, with foreign keys on
  // and the given busy time-out. The folder must exist.
  explicit Connection(const std::filesystem::path& path,
                      std::chrono::milliseconds busy_timeout = DEFAULT_BUSY_TIMEOUT);
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Every row of the statement as objects keyed by column name; an empty
  // array for a statement without result columns.
  Json query(std::string_view sql, const Params& params = {});
  // The first row, or null when there is none.
  Json query_one(std::string_view sql, const Params& params = {});
  // Runs one statement; returns the number of rows it changed.
  std::int64_t execute(std::string_view sql, const Params& params = {});
  // Runs one INSERT; returns the id of the inserted row.
  std::int64_t insert(std::string_view sql, const Params& params = {});
  // Runs a script of several statements without parameters (schema only).
  void exec_script(std::string_view sql);

  // Column names of a table, in table order (empty when the table is missing).
  std::vector<std::string> table_columns(std::string_view table);
  bool in_transaction() const;
  const std::filesystem::path& path() const { return path_; }
  sqlite3* handle() { return db_; }

 private:
  sqlite3* db_ = nullptr;
  std::filesystem::path path_;
};

// BEGIN IMMEDIATE on construction: the write lock is taken at once, so two
// read-modify-write transactions on one file run one after the other instead
// of both reading the same state. Rolled back on destruction unless committed.
class Transaction {
 public:
  explicit Transaction(Connection& conn);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Connection& conn_;
  bool done_ = false;
};

}  // namespace marlo::db
