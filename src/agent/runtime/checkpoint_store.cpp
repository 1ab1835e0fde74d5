/*
 * Stores each conversation thread as an ordered list of JSON-encoded messages in one SQLite file,
 * with a threads row holding creation and last-update times. The constructor fixes file
 * permissions, opens a single connection and applies the schema. Each method then takes mu_ before
 * using that connection, so calls run one at a time. Order comes from the per-thread seq column,
 * which append extends and load reads back.
 */
#include "agent/runtime/checkpoint_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/timeutil.hpp"
#include "db/sqlite.hpp"

namespace marlo::agent::runtime {

namespace {
constexpr const char* SCHEMA = R"(
PRAGMA journal_mode=WAL;
PRAGMA synchronous=NORMAL;
CREATE TABLE IF NOT EXISTS threads (
  thread_id TEXT PRIMARY KEY,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS messages (
  thread_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  message TEXT NOT NULL,
  PRIMARY KEY (thread_id, seq)
);
)";
// The database holds every conversation: owner-only. The file is created
// that way before SQLite opens it (its journal files take the database's
// mode), and an older file or journal readable by others is tightened.
void make_owner_only(const std::filesystem::path& path) {
  // The 0600 mode applies only when the file is new, and O_NOFOLLOW refuses a symbolic link; the
  // descriptor is closed at once because only the creation matters.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;  // SQLite reports what is wrong when it opens it
  ::close(fd);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::filesystem::path p = path;
    p += suffix;
    struct stat st {};
    // Regular files that grant any group or other bit lose those bits, so 0644 becomes 0600; a
    // journal that does not exist fails lstat and is skipped.
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
      ::chmod(p.c_str(), st.st_mode & 0700);
  }
}

}  // namespace

CheckpointStore::CheckpointStore(const std::filesystem::path& path) : path_(path) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  make_owner_only(path);
  conn_ = std::make_unique<db::Connection>(path);
  conn_->exec_script(SCHEMA);
}

CheckpointStore::~CheckpointStore() = default;

std::size_t CheckpointStore::count(const std::string& thread_id) {
  std::lock_guard<std::mutex> g(mu_);
  Json row = conn_->query_one("SELECT COUNT(*) AS n FROM messages WHERE thread_id = ?", {thread_id});
  return row.is_object() ? row["n"].get<std::size_t>() : 0;
}

std::vector<Message> CheckpointStore::load(const std::string& thread_id) {
  std::lock_guard<std::mutex> g(mu_);
  Json rows = conn_->query("SELECT message FROM messages WHERE thread_id = ? ORDER BY seq", {thread_id});
  std::vector<Message> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    // A stored message that does not parse is skipped instead of failing the whole load.
    std::optional<Json> j = try_parse_json(row["message"].get<std::string>());
    if (j) out.push_back(from_json(*j));
  }
  return out;
}

void CheckpointStore::append(const std::string& thread_id, const std::vector<Message>& messages) {
  if (messages.empty()) return;
  std::lock_guard<std::mutex> g(mu_);
  db::Transaction tx(*conn_);
  const std::string now = timeutil::now_iso();
  conn_->execute(
      "INSERT INTO threads(thread_id, created_at, updated_at) VALUES(?, ?, ?) "
      "ON CONFLICT(thread_id) DO UPDATE SET updated_at = excluded.updated_at",
      {thread_id, now, now});
  // seq continues after the thread's highest value, with COALESCE giving 0 for a new thread: with
  // seqs 1 to 3 stored, two new messages get 4 and 5.
  Json row = conn_->query_one("SELECT COALESCE(MAX(seq), 0) AS s FROM messages WHERE thread_id = ?", {thread_id});
  std::int64_t seq = row["s"].get<std::int64_t>();
  for (const auto& m : messages) {
    conn_->execute("INSERT INTO messages(thread_id, seq, message) VALUES(?, ?, ?)",
                   {thread_id, ++seq, dump_json(to_json(m))});
  }
  tx.commit();
}

void CheckpointStore::clear(const std::string& thread_id) {
  std::lock_guard<std::mutex> g(mu_);
  db::Transaction tx(*conn_);
  conn_->execute("DELETE FROM messages WHERE thread_id = ?", {thread_id});
  // Both deletions share one transaction, so the threads row and its messages go together.
  conn_->execute("DELETE FROM threads WHERE thread_id = ?", {thread_id});
  tx.commit();
}

}  // namespace marlo::agent::runtime
