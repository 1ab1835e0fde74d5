#pragma once
// Chat sessions on disk: one JSON Lines file per session under the user's
// sessions folder (per trade mode), a metadata line first and then one
// chat-completions message per line. The local file is a write-through cache
// of the cloud's session service and the only copy the agent reads.
//
// The metadata line is padded with spaces to a fixed width, so that an append
// writes its rows at the end of the file and then overwrites the metadata line
// in place (one write of the same length at offset 0): a turn costs the same
// whatever the session's length. When the new metadata no longer fits, or the
// file needs repair, the whole file is rewritten atomically (temporary file,
// rename). Readers see ordinary JSON Lines: trailing spaces are white space.
//
// Every operation takes the identity (user id and mode) explicitly: a chat
// worker writes into the mode of the request that started its turn.
//
// Every operation, reads included, holds the core PathLock of the session's
// file (core/files.hpp) for its whole read or read-modify-write; the lock is
// released (and its registry entry dropped) when the operation ends. Readers
// need it too: the in-place metadata write is not atomic for a concurrent
// reader, which could otherwise see a line half old and half new. The store
// offers no lock of its own; any code that must hold a session file still
// takes PathLock on that file.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/identity.hpp"
#include "core/json.hpp"

namespace marlo::agent::session_store {

// Invalid user id, session key or message rows.
struct SessionValueError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};
// load_session of a session without a file.
struct SessionNotFound : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr std::size_t MAX_KEY_LENGTH = 200;
inline constexpr std::size_t MAX_USER_ID_LENGTH = 64;
inline constexpr std::size_t TITLE_CUT = 30;

// Throw SessionValueError with the user-facing message.
void validate_user_id(std::string_view user_id);
void validate_key(std::string_view key);
// "web:ab12" -> "web%3Aab12.jsonl" (the key must be valid).
std::string file_name_for_key(std::string_view key);
// Stripped, newlines as spaces, the first 30 characters plus "..." when longer.
std::string truncated_title(std::string_view text);

struct AppendOptions {
  std::string auto_title_from;  // placeholder title source when the title is empty
  std::string project_key;      // bound once, when the session has none
  std::string asset;            // "stock" / "options" / "crypto", written once
  bool sync_cloud = true;
};

// Appends one turn (no-op for an empty list). Rows without `ts` get now.
void append_messages(const Identity& id, std::string_view key, const Json& messages, const AppendOptions& options = {});

// Creates the file with only a metadata line (fixed title first, else a
// placeholder from the user's message) unless it exists. True when created.
bool ensure_session_with_placeholder(const Identity& id, std::string_view key, std::string_view user_message = {},
                                     std::string_view fixed_title = {}, bool sync_cloud = true);

// Existence only; invalid ids give false (with a warning).
bool session_jsonl_exists(const Identity& id, std::string_view key);
int count_user_messages(const Identity& id, std::string_view key);

// Summaries {key, title, created_at, updated_at, message_count, project_key,
// asset}, newest first.
Json list_sessions(const Identity& id);

// {key, title, created_at, updated_at, project_key, asset, messages}; the
// messages without `ts`. Throws SessionNotFound when the file is missing.
Json load_session(const Identity& id, std::string_view key);

// The first line as an object, whatever its `_type`; nullopt on invalid ids,
// a missing file or an unreadable first line. Never throws.
std::optional<Json> read_session_metadata(const Identity& id, std::string_view key);

// Sets the title (stripped; empty clears it). With `only_if_source`, refuses
// (false) unless the current source (empty when absent) is one of them.
// Creates an empty session when none existed.
bool rename_session(const Identity& id, std::string_view key, std::string_view title,
                    std::string_view source = "user",
                    const std::optional<std::vector<std::string>>& only_if_source = std::nullopt,
                    bool sync_cloud = true);

// Binds (or with empty text unbinds) the project; false when the file is missing.
bool set_project_key(const Identity& id, std::string_view key, std::string_view project_key, bool sync_cloud = true);

// Removes the file and left-over scratch files; false when there was none.
bool delete_session(const Identity& id, std::string_view key, bool sync_cloud = true);

// A whole session as the cloud gives it.
struct Snapshot {
  std::string title;
  std::string title_source = "auto_truncated";
  Json messages = Json::array();
  std::string project_key, asset, created_at, updated_at;

  // From a cloud session object; the title source is the one it carries when
  // known, else "auto_truncated".
  static Snapshot from_cloud(const Json& data);
};

// Replaces the local file with the snapshot. Never mirrors.
void write_snapshot(const Identity& id, std::string_view key, const Snapshot& snapshot);

// The same, but keeps the local file (false) when it holds more message rows
// than the snapshot or a later `updated_at`: a turn written locally and not
// yet mirrored must never be wiped by an older cloud copy.
bool write_snapshot_unless_behind(const Identity& id, std::string_view key, const Snapshot& snapshot);

// {key, title, title_source, messages (no ts), project_key, asset, created_at,
// updated_at}; nullopt when the file is missing.
std::optional<Json> snapshot_payload(const Identity& id, std::string_view key);

// Number of message lines (non-blank lines after the metadata line).
int count_message_lines(const Identity& id, std::string_view key);

}  // namespace marlo::agent::session_store
