#pragma once
// local.db: one SQLite file per user and trade mode for the data that stays on
// this machine (simulated account, live statistics and trade log, pending
// orders, plan and fill reviews). Every connection names its user and mode
// explicitly, so a worker whose login changes halfway through a pass keeps
// writing into the database it started with.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/identity.hpp"
#include "core/json.hpp"
#include "db/sqlite.hpp"

namespace marlo::db {

// users/<user>/<mode>/data/local.db. `mode` must be "live" or "sim" and the
// user non-empty: nothing is guessed from the current login here. Throws
// std::invalid_argument for a bad mode, auth_local::UnresolvedUserError for a
// missing or unusable user.
std::filesystem::path get_db_path(std::string_view user_id, std::string_view mode);
inline std::filesystem::path get_db_path(const Identity& who) {
  return get_db_path(who.user_id, who.mode);
}

// A new connection (WAL journal, foreign keys on, 5 s busy time-out). Creates
// the folder, and the schema the first time this process opens the file.
Connection get_connection(std::string_view user_id, std::string_view mode);
inline Connection get_connection(const Identity& who) { return get_connection(who.user_id, who.mode); }

// One-shot statements on a connection of their own. SQLite errors propagate.
Json execute_query(const Identity& who, std::string_view sql, const Params& params = {});
std::int64_t execute_update(const Identity& who, std::string_view sql, const Params& params = {});
std::int64_t execute_insert(const Identity& who, std::string_view sql, const Params& params = {});

// Creates whatever tables and indexes are missing and brings older files up
// to date, in one BEGIN IMMEDIATE transaction. Never drops or alters data.
void ensure_local_schema(Connection& conn);

// Adds a nullable column without default when the table lacks it; true when
// it was added.
bool ensure_column(Connection& conn, std::string_view table, std::string_view column,
                   std::string_view decl);

// Opens a file at `path` with the connection settings and schema of local.db
// (tests and tools that work on a file outside the data root).
Connection open_local_db_file(const std::filesystem::path& path);

}  // namespace marlo::db
