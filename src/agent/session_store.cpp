#include "agent/session_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "agent/session_cloud.hpp"
#include "core/files.hpp"
#include "core/identity.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/timeutil.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"

namespace marlo::agent::session_store {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view LOGGER = "session_store";

// Width of a new metadata line (without its newline): room for titles, a
// project key and the asset to change many times without moving any row.
constexpr std::size_t META_SLOT = 512;
// This is extra room added to the current metadata text before rounding up to a multiple of
// META_ROUND; see new_slot.
constexpr std::size_t META_SLACK = 128;
constexpr std::size_t META_ROUND = 256;

// These are the only asset values an append will set; any other value leaves the asset unset.
const char* const KNOWN_ASSETS[] = {"stock", "options", "crypto"};
// These are the only title sources accepted from a cloud snapshot; anything else is dropped in
// from_cloud.
const char* const TITLE_SOURCES[] = {"auto_truncated", "ai", "user", "fixed"};

// These are the characters allowed in a session key. '/' is not among them, so a key maps to a
// single file name inside the sessions directory.
bool is_key_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == ':' || c == '-';
}
bool is_user_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// Takes the next line (without its '\n') off the front of `rest`.
std::string_view next_line(std::string_view& rest) {
  std::size_t e = rest.find('\n');
  std::string_view line = rest.substr(0, e);
  rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 1);
  return line;
}

// Message rows of a session file's text: non-blank lines after the metadata line.
int count_rows(std::string_view text) {
  int lines = 0;
  while (!text.empty())
    if (!is_blank(next_line(text))) ++lines;
  // The first non-blank line is assumed to be metadata and is not counted, whether or not it is.
  // Example: 3 non-blank lines give 2, and an empty file gives 0.
  return std::max(0, lines - 1);
}

std::string sys_error(const std::string& what, const fs::path& p) {
  // errno is read as it stands, so this must be called right after the failing system call.
  return what + " " + p.string() + ": " + std::strerror(errno);
}

fs::path session_path(const Identity& id, std::string_view key) {
  // Any ':' in the key is encoded in the file name by file_name_for_key.
  return paths::sessions_root(id.user_id, id.mode) / file_name_for_key(key);
}

void check_ids(const Identity& id, std::string_view key) {
  validate_user_id(id.user_id);
  validate_key(key);
}

// ---- reading ------------------------------------------------------------------

// The head of a session file: whether it exists, its metadata (the first
// non-blank line when that is a metadata object) and whether that line is
// line 1, whose width (`slot`, without the newline) an in-place rewrite keeps.
struct Head {
  bool exists = false;
  bool has_meta = false;
  bool meta_on_first_line = false;
  std::size_t slot = 0;
  Json meta;
};

bool is_meta_row(const Json& row) {
  return row.is_object() && row.contains("_type") && row["_type"].is_string() && row["_type"] == "metadata";
}

// The file is read in 4096-byte chunks only up to the first newline, so even a long session costs
// a small read. A missing file gives a Head with exists false; any other open or read error
// throws.
Head read_head_once(const fs::path& path) {
  Head h;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return h;
    throw std::runtime_error(sys_error("无法读取", path));
  }
  h.exists = true;
  std::string buf;
  char chunk[4096];
  std::size_t nl = std::string::npos;
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(sys_error("读取失败", path));
    }
    if (n == 0) break;
    std::size_t old = buf.size();
    buf.append(chunk, static_cast<std::size_t>(n));
    nl = buf.find('\n', old);
    // Only the newly appended part of the buffer is searched for the newline.
    if (nl != std::string::npos) break;
  }
  fd.reset();
  std::string_view first = nl == std::string::npos ? std::string_view(buf) : std::string_view(buf).substr(0, nl);
  if (!is_blank(first)) {
    auto parsed = try_parse_json(first);
    if (parsed && is_meta_row(*parsed)) {
      h.has_meta = true;
      // A file holding only a metadata line with no newline has metadata but no fixed slot, so
      // store_meta will rewrite that file whole.
      h.meta_on_first_line = nl != std::string::npos;
      h.slot = first.size();
      h.meta = std::move(*parsed);
    }
    // A first line that is not metadata still returns here, with has_meta left false.
    return h;
  }
  // Leading blank lines: look for the first non-blank line in the whole file.
  auto all = read_file(path);
  // The file vanished between the two reads, so it is treated as missing.
  if (!all) return Head{};
  std::string_view rest(*all);
  while (!rest.empty()) {
    std::string_view line = next_line(rest);
    if (is_blank(line)) continue;
    auto parsed = try_parse_json(line);
    if (parsed && is_meta_row(*parsed)) {
      h.has_meta = true;
      h.meta = std::move(*parsed);
    }
    // Only the first non-blank line is examined. The slot stays 0 and meta_on_first_line stays
    // false, so the next metadata change rewrites the whole file and drops the leading blank
    // lines.
    break;
  }
  return h;
}

// An in-place metadata rewrite by another thread is one small write at offset
// 0; a reader that caught it half-way simply reads again.
Head read_head(const fs::path& path) {
  Head h = read_head_once(path);
  // There is exactly one retry when the file exists but its head did not parse as metadata.
  if (h.exists && !h.has_meta) h = read_head_once(path);
  return h;
}

struct Rows {
  std::vector<Json> rows;  // every line that parsed, in file order
};

// All parsed lines; nullopt when the file is missing. Bad lines are logged
// and skipped.
std::optional<Rows> read_rows(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  Rows out;
  std::string_view rest(*text);
  while (!rest.empty()) {
    std::string_view line = next_line(rest);
    if (is_blank(line)) continue;
    auto parsed = try_parse_json(line);
    if (!parsed) {
      log::warn(LOGGER, "jsonl 坏行跳过: {}", path.string());
      continue;
    }
    out.rows.push_back(std::move(*parsed));
  }
  return out;
}

const Json* find_meta(const Rows& r) {
  for (const Json& row : r.rows)
    if (is_meta_row(row)) return &row;
  return nullptr;
}

// ts is stored on each row but left out of loaded messages and snapshot payloads.
Json message_without_ts(Json row) {
  if (row.is_object()) row.erase("ts");
  return row;
}

std::string inner_field(const Json& meta, std::string_view name) {
  return json_string(json_field(meta, "metadata"), name);
}

// ---- writing ------------------------------------------------------------------

Json fresh_meta(std::string_view key, const std::string& now) {
  return Json{{"_type", "metadata"},
              {"key", std::string(key)},
              {"created_at", now},
              {"updated_at", now},
              {"metadata", Json{{"title", ""}}}};
}

Json& inner(Json& meta) {
  // A missing or non-object inner metadata is replaced by an empty object, so callers can write
  // into the reference returned.
  if (!meta.contains("metadata") || !meta["metadata"].is_object()) meta["metadata"] = Json::object();
  return meta["metadata"];
}

std::string padded_meta_line(const Json& meta, std::size_t width) {
  std::string line = dump_json(meta);
  // Space padding keeps the line valid JSON while reserving room for growth. A line already wider
  // than width is left as it is.
  if (line.size() < width) line.append(width - line.size(), ' ');
  line.push_back('\n');
  return line;
}

// The slot is the JSON size plus 128, rounded up to a multiple of 256 and never below 512.
// Example: 300 bytes of JSON need 428, which rounds to 512; 700 bytes need 828, which rounds to
// 1024.
std::size_t new_slot(const Json& meta) {
  std::size_t need = dump_json(meta).size() + META_SLACK;
  need = (need + META_ROUND - 1) / META_ROUND * META_ROUND;
  return std::max(META_SLOT, need);
}

// The whole file anew: the metadata line, then every row that is not
// metadata (re-serialised); bad lines are dropped. Atomic.
void rewrite_whole(const fs::path& path, const Json& meta) {
  // The new metadata gets a fresh slot, so content that outgrew the old slot has room again.
  std::string out = padded_meta_line(meta, new_slot(meta));
  if (auto rows = read_rows(path)) {
    for (const Json& row : rows->rows) {
      // Every old metadata row is dropped, including any beyond the first, and only the new one
      // leads the file.
      if (is_meta_row(row)) continue;
      out += dump_json(row);
      out.push_back('\n');
    }
  }
  write_file_atomic(path, out, 0600);
}

void write_all_fd(int fd, std::string_view bytes, const fs::path& path, off_t offset = -1) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // With an offset, pwrite places the bytes at that position whatever the descriptor's file
    // offset is; without one, plain write follows the descriptor, which is O_APPEND when called
    // from append_rows.
    ssize_t n = offset < 0 ? ::write(fd, bytes.data() + done, bytes.size() - done)
                           : ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                      offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      // A partial write continues from where it stopped, and EINTR is retried.
      throw std::runtime_error(sys_error("写入失败", path));
    }
    done += static_cast<std::size_t>(n);
  }
}

// Writes the metadata: in place when line 1 is the metadata line and the new
// text fits its width, else by rewriting the whole file.
void store_meta(const fs::path& path, const Head& head, const Json& meta) {
  std::string text = dump_json(meta);
  // The new text must fit the old width. Example: with a slot of 512, a 520-byte text forces a
  // whole-file rewrite.
  if (!head.meta_on_first_line || text.size() > head.slot) {
    rewrite_whole(path, meta);
    return;
  }
  std::string line = padded_meta_line(meta, head.slot);
  // Exactly slot bytes are written at offset 0, overwriting the old text and its padding without
  // touching the newline or any later row.
  line.pop_back();  // the newline stays where it is
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) throw std::runtime_error(sys_error("无法打开", path));
  write_all_fd(fd.get(), line, path, 0);
}

// Appends rows in one write; a last line left without its newline (an
// interrupted earlier write) is closed first so the rows stay lines of their own.
void append_rows(const fs::path& path, std::string rows) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
  if (!fd) throw std::runtime_error(sys_error("无法打开", path));
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    char last = '\n';
    // If the last byte cannot be read, no newline is inserted.
    if (::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n') rows.insert(rows.begin(), '\n');
  }
  // O_APPEND places the write at the current end of the file.
  write_all_fd(fd.get(), rows, path);
}

// Step 1 of every metadata change: a file with a metadata line. Returns the
// head as it now is.
Head ensure_file(const fs::path& path, std::string_view key, const std::string& now) {
  Head head = read_head(path);
  if (head.exists && head.has_meta) return head;
  Json meta = fresh_meta(key, now);
  // A missing file gets a fresh file holding only metadata; an existing file without metadata is
  // rewritten with its rows kept.
  if (!head.exists) write_file_atomic(path, padded_meta_line(meta, new_slot(meta)), 0600);
  else rewrite_whole(path, meta);
  // The head is read again so the returned slot and meta match the file just written.
  return read_head(path);
}

// ---- cloud mirror ---------------------------------------------------------------

void mirror(const Identity& id, std::string_view key, bool deleted, bool sync_cloud) {
  // Nothing is mirrored without sync_cloud or outside a request, because the cloud calls need the
  // request's credentials.
  if (!sync_cloud || !request_context::current()) return;
  try {
    session_cloud::Outcome out;
    if (deleted) {
      out = session_cloud::delete_remote(key);
    } else {
      // The payload is read fresh from disk, so it carries everything written so far.
      auto payload = snapshot_payload(id, key);
      if (!payload) return;
      out = session_cloud::upsert_remote(key, *payload);
    }
    if (!out.ok())
      log::warn(LOGGER, "同步云端失败 user={} key={}: {}", id.user_id, key, out.message);
  } catch (const std::exception& e) {
    // Cloud failures and exceptions are only logged, and the local change stands.
    log::warn(LOGGER, "同步云端失败 user={} key={}: {}", id.user_id, key, e.what());
  }
}

std::string source_of(const Json& meta) { return inner_field(meta, "title_source"); }

}  // namespace

// ---- validation -----------------------------------------------------------------

void validate_user_id(std::string_view user_id) {
  if (user_id.empty()) throw SessionValueError("user_id empty or not str");
  // Length is counted in bytes here, while validate_key counts UTF-8 characters.
  if (user_id.size() > MAX_USER_ID_LENGTH) throw SessionValueError("user_id too long");
  for (unsigned char c : user_id)
    if (!is_user_char(c)) throw SessionValueError("user_id has illegal chars: " + std::string(user_id));
}

void validate_key(std::string_view key) {
  if (key.empty()) throw SessionValueError("session key empty or not str");
  if (utf8::length(key) > MAX_KEY_LENGTH) throw SessionValueError("session key too long (>200)");
  for (unsigned char c : key)
    if (!is_key_char(c)) throw SessionValueError("session key has illegal chars: " + std::string(key));
}

std::string file_name_for_key(std::string_view key) {
  std::string out;
  out.reserve(key.size() + 12);
  for (char c : key) {
    // Only ':' is encoded; every other allowed key character is kept as it is. Example: "web:abc"
    // becomes "web%3Aabc.jsonl".
    if (c == ':') out += "%3A";
    else out.push_back(c);
  }
  return out + ".jsonl";
}

std::string truncated_title(std::string_view text) {
  std::string t = utf8::trim(text);
  std::string flat;
  flat.reserve(t.size());
  // Newlines become spaces so the title stays on one line; '\r' is kept.
  for (char c : t) flat.push_back(c == '\n' ? ' ' : c);
  if (utf8::length(flat) <= TITLE_CUT) return flat;
  // Longer texts are cut to TITLE_CUT characters and marked with "..."; a text exactly TITLE_CUT
  // characters long is kept whole.
  return utf8::cut(flat, TITLE_CUT) + "...";
}

// ---- operations -------------------------------------------------------------------

void append_messages(const Identity& id, std::string_view key, const Json& messages, const AppendOptions& options) {
  check_ids(id, key);
  if (!messages.is_array()) throw SessionValueError("messages must be a list");
  // An empty list writes nothing, not even a new file, and mirrors nothing.
  if (messages.empty()) return;
  for (const Json& m : messages)
    if (!m.is_object()) throw SessionValueError("message must be an object");
  const fs::path path = session_path(id, key);
  {
    // The lock is held from reading the head until the metadata is stored, so for other holders of
    // the lock the new rows and the metadata update happen as one step.
    PathLock lock(path);
    const std::string now = timeutil::now_iso();
    Head head = ensure_file(path, key, now);
    Json meta = head.meta;
    Json& md = inner(meta);
    const std::string title = json_string(md, "title");
    const std::string source = json_string(md, "title_source");
    const std::string project = json_string(md, "project_key");
    const std::string asset = json_string(md, "asset");

    std::string new_asset = asset;
    // Project key, asset and title are set only while they are still empty, and an append never
    // overwrites them. The asset must also be one of KNOWN_ASSETS.
    if (asset.empty() && std::find(std::begin(KNOWN_ASSETS), std::end(KNOWN_ASSETS), options.asset) !=
                             std::end(KNOWN_ASSETS))
      new_asset = options.asset;
    std::string new_project = project.empty() && !options.project_key.empty() ? options.project_key : project;
    std::string new_title = title, new_source = source;
    if (title.empty() && !options.auto_title_from.empty()) {
      new_title = truncated_title(options.auto_title_from);
      new_source = "auto_truncated";
    }

    std::string rows;
    for (const Json& m : messages) {
      Json row = m;
      // A row keeps any ts the caller gave it; the others get the same now that becomes the
      // metadata's updated_at.
      if (!row.contains("ts")) row["ts"] = now;
      rows += dump_json(row);
      rows.push_back('\n');
    }
    append_rows(path, std::move(rows));

    bool changed = new_title != title || new_source != source || new_project != project || new_asset != asset;
    // updated_at usually differs from now, so the metadata is normally stored on every append; the
    // write is skipped only when nothing changed and the two are equal.
    if (changed || json_string(meta, "updated_at") != now) {
      meta["updated_at"] = now;
      // Title and source are always written as a pair.
      if (new_title != title || new_source != source) {
        md["title"] = new_title;
        md["title_source"] = new_source;
      }
      if (new_project != project) md["project_key"] = new_project;
      if (new_asset != asset) md["asset"] = new_asset;
      // Rows are appended before the metadata is stored, so a failing metadata write leaves the
      // appended rows in place.
      store_meta(path, head, meta);
    }
  }
  // Mirroring runs after the lock is released, and snapshot_payload takes the lock again.
  mirror(id, key, false, options.sync_cloud);
}

bool ensure_session_with_placeholder(const Identity& id, std::string_view key, std::string_view user_message,
                                     std::string_view fixed_title, bool sync_cloud) {
  check_ids(id, key);
  const fs::path path = session_path(id, key);
  {
    PathLock lock(path);
    std::error_code ec;
    // An existing file makes this a no-op that returns false, so an existing title is never
    // replaced.
    if (fs::exists(path, ec)) return false;
    const std::string now = timeutil::now_iso();
    Json meta = fresh_meta(key, now);
    std::string fixed = utf8::trim(fixed_title);
    // A non-blank fixed title wins over one derived from the user message; with neither, the title
    // stays empty.
    if (!fixed.empty()) {
      inner(meta)["title"] = fixed;
      inner(meta)["title_source"] = "fixed";
    } else if (!user_message.empty()) {
      inner(meta)["title"] = truncated_title(user_message);
      inner(meta)["title_source"] = "auto_truncated";
    }
    write_file_atomic(path, padded_meta_line(meta, new_slot(meta)), 0600);
  }
  mirror(id, key, false, sync_cloud);
  return true;
}

bool session_jsonl_exists(const Identity& id, std::string_view key) {
  try {
    // Invalid ids are logged and reported as absent instead of throwing.
    check_ids(id, key);
  } catch (const SessionValueError& e) {
    log::warn(LOGGER, "session_jsonl_exists: {}", e.what());
    return false;
  }
  std::error_code ec;
  return fs::exists(session_path(id, key), ec);
}

int count_user_messages(const Identity& id, std::string_view key) {
  check_ids(id, key);
  const fs::path path = session_path(id, key);
  PathLock lock(path);
  auto rows = read_rows(path);
  if (!rows) return 0;
  int n = 0;
  // Counts rows whose role is "user"; lines that failed to parse were already skipped by
  // read_rows.
  for (const Json& r : rows->rows)
    if (r.is_object() && r.contains("role") && r["role"] == "user") ++n;
  return n;
}

int count_message_lines(const Identity& id, std::string_view key) {
  check_ids(id, key);
  const fs::path path = session_path(id, key);
  PathLock lock(path);
  auto text = read_file(path);
  if (!text) return 0;
  // Counts non-blank lines, including ones that do not parse, minus one for the metadata line.
  return count_rows(*text);
}

Json list_sessions(const Identity& id) {
  validate_user_id(id.user_id);
  const fs::path dir = paths::sessions_root(id.user_id, id.mode);
  Json out = Json::array();
  std::error_code ec;
  // A missing or unreadable directory yields an empty list, because the error code is collected
  // but never checked.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::error_code e2;
    if (!entry.is_regular_file(e2) || entry.path().extension() != ".jsonl") continue;
    // Each file is locked while its head and row count are read. A file whose head fails to read
    // is left out, and one whose text fails to read shows 0 messages.
    PathLock lock(entry.path());
    Head head;
    try {
      head = read_head(entry.path());
    } catch (const std::exception&) {
      continue;
    }
    // Files without a metadata line are not listed.
    if (!head.has_meta) continue;
    std::string key = json_string(head.meta, "key");
    // A metadata row without a key falls back to the file name stem, where ':' is still encoded as
    // %3A.
    if (key.empty()) key = entry.path().stem().string();
    std::string title = inner_field(head.meta, "title");
    int count = 0;
    try {
      auto text = read_file(entry.path());
      count = text ? count_rows(*text) : 0;
    } catch (const std::exception&) {
      count = 0;
    }
    out.push_back(Json{{"key", key},
                       {"title", title.empty() ? key : title},
                       {"created_at", json_string(head.meta, "created_at")},
                       {"updated_at", json_string(head.meta, "updated_at")},
                       {"message_count", count},
                       {"project_key", inner_field(head.meta, "project_key")},
                       {"asset", inner_field(head.meta, "asset")}});
  }
  // The list is sorted newest first by updated_at compared as strings, and stable_sort keeps
  // directory order among equal values.
  std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
    return a["updated_at"].get<std::string>() > b["updated_at"].get<std::string>();
  });
  return out;
}

namespace {
struct Loaded {
  Json meta;  // the metadata row, or {}
  Json messages = Json::array();
};
std::optional<Loaded> load_internal(const fs::path& path) {
  auto rows = read_rows(path);
  if (!rows) return std::nullopt;
  Loaded l;
  const Json* meta = find_meta(*rows);
  // A file without metadata still loads, with empty meta.
  l.meta = meta ? *meta : Json::object();
  for (Json& row : rows->rows)
    if (!is_meta_row(row)) l.messages.push_back(message_without_ts(std::move(row)));
  return l;
}
}  // namespace

Json load_session(const Identity& id, std::string_view key) {
  check_ids(id, key);
  const fs::path path = session_path(id, key);
  PathLock lock(path);
  auto l = load_internal(path);
  // Only a missing file throws; a file with no valid rows loads as an empty session.
  if (!l) throw SessionNotFound("session not found: user=" + id.user_id + " key=" + std::string(key));
  std::string title = inner_field(l->meta, "title");
  return Json{{"key", std::string(key)},
              {"title", title.empty() ? std::string(key) : title},
              {"created_at", json_string(l->meta, "created_at")},
              {"updated_at", json_string(l->meta, "updated_at")},
              {"project_key", inner_field(l->meta, "project_key")},
              {"asset", inner_field(l->meta, "asset")},
              {"messages", std::move(l->messages)}};
}

std::optional<Json> read_session_metadata(const Identity& id, std::string_view key) {
  try {
    check_ids(id, key);
    const fs::path path = session_path(id, key);
    PathLock lock(path);
    // Unlike read_head, only the very first line is looked at, so a file whose first line is blank
    // gives nullopt even if metadata follows.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      if (buf.find('\n') != std::string::npos) break;
    }
    fd.reset();
    std::string_view first = std::string_view(buf).substr(0, buf.find('\n'));
    if (is_blank(first)) return std::nullopt;
    auto parsed = try_parse_json(first);
    // Any JSON object on the first line is returned, whether or not its _type is metadata.
    if (!parsed || !parsed->is_object()) {
      log::warn(LOGGER, "metadata 行无法解析: {}", path.string());
      return std::nullopt;
    }
    return parsed;
  } catch (const std::exception& e) {
    log::warn(LOGGER, "read_session_metadata: {}", e.what());
    return std::nullopt;
  }
}

bool rename_session(const Identity& id, std::string_view key, std::string_view title, std::string_view source,
                    const std::optional<std::vector<std::string>>& only_if_source, bool sync_cloud) {
  check_ids(id, key);
  // The title is trimmed. The source is stored as given, without checking it against
  // TITLE_SOURCES.
  const std::string clean = utf8::trim(title);
  const fs::path path = session_path(id, key);
  {
    PathLock lock(path);
    const std::string now = timeutil::now_iso();
    // Renaming a session that does not exist creates its file, with metadata and no messages.
    Head head = ensure_file(path, key, now);
    if (only_if_source) {
      std::string current = source_of(head.meta);
      // With only_if_source, the rename happens only when the current source is in the list; an
      // empty current source matches only if "" is listed. In that case the file may still have
      // been created by ensure_file above.
      if (std::find(only_if_source->begin(), only_if_source->end(), current) == only_if_source->end()) return false;
    }
    Json meta = head.meta;
    inner(meta)["title"] = clean;
    inner(meta)["title_source"] = std::string(source);
    meta["updated_at"] = now;
    store_meta(path, head, meta);
  }
  mirror(id, key, false, sync_cloud);
  return true;
}

bool set_project_key(const Identity& id, std::string_view key, std::string_view project_key, bool sync_cloud) {
  check_ids(id, key);
  const fs::path path = session_path(id, key);
  {
    PathLock lock(path);
    std::error_code ec;
    // Unlike rename, a missing session is not created here; false is returned instead.
    if (!fs::exists(path, ec)) return false;
    Head head = ensure_file(path, key, timeutil::now_iso());
    Json meta = head.meta;
    inner(meta)["project_key"] = utf8::trim(project_key);
    meta["updated_at"] = timeutil::now_iso();
    store_meta(path, head, meta);
  }
  mirror(id, key, false, sync_cloud);
  return true;
}

bool delete_session(const Identity& id, std::string_view key, bool sync_cloud) {
  check_ids(id, key);
  const fs::path path = session_path(id, key);
  bool removed = false;
  {
    // Under the session lock, so an append that waits for it finds the file
    // gone and starts a new session instead of writing into a deleted one.
    PathLock lock(path);
    std::error_code ec;
    // fs::remove returns false without an error for a missing file, so a second delete returns
    // false without throwing.
    removed = fs::remove(path, ec);
    if (ec) throw std::runtime_error("删除失败 " + path.string() + ": " + ec.message());
    // Left-over scratch files of interrupted rewrites: only the exact names
    // this store writes (another session's file may share the prefix, e.g.
    // the key "web:abc.jsonl.tmp.x" beside "web:abc").
    const std::string target = path.filename().string();
    // Errors from directory iteration land in ec, which is not checked again, so this cleanup is
    // best effort.
    for (const auto& entry : fs::directory_iterator(path.parent_path(), ec)) {
      const std::string name = entry.path().filename().string();
      // Only target plus ".tmp" and the names is_atomic_scratch_name accepts for this target are
      // removed.
      if (name == target + ".tmp" || is_atomic_scratch_name(name, target)) {
        std::error_code ignored;
        fs::remove(entry.path(), ignored);
      }
    }
  }
  // The cloud delete is mirrored even when no local file existed.
  mirror(id, key, true, sync_cloud);
  return removed;
}

Snapshot Snapshot::from_cloud(const Json& data) {
  Snapshot s;
  auto text = [&](const char* name) { return data.is_object() ? json_string(data, name) : std::string(); };
  s.title = text("title");
  std::string src = text("title_source");
  // An unknown title_source is dropped and left empty; write_snapshot_locked then stores
  // "auto_truncated".
  if (std::find(std::begin(TITLE_SOURCES), std::end(TITLE_SOURCES), src) != std::end(TITLE_SOURCES))
    s.title_source = src;
  // Non-array messages leave the messages member at its default.
  if (data.is_object() && data.contains("messages") && data["messages"].is_array()) s.messages = data["messages"];
  s.project_key = text("project_key");
  s.asset = text("asset");
  s.created_at = text("created_at");
  s.updated_at = text("updated_at");
  return s;
}

namespace {
void write_snapshot_locked(const fs::path& path, std::string_view key, const Snapshot& s) {
  const std::string now = timeutil::now_iso();
  // Missing timestamps default to now.
  Json meta{{"_type", "metadata"},
            {"key", std::string(key)},
            {"created_at", s.created_at.empty() ? now : s.created_at},
            {"updated_at", s.updated_at.empty() ? now : s.updated_at},
            {"metadata", Json{{"title", s.title},
                              {"title_source", s.title_source.empty() ? "auto_truncated" : s.title_source},
                              {"project_key", s.project_key},
                              {"asset", s.asset}}}};
  std::string out = padded_meta_line(meta, new_slot(meta));
  if (s.messages.is_array()) {
    for (const Json& m : s.messages) {
      // Non-object messages are dropped, the same rule write_snapshot_unless_behind uses when it
      // counts the cloud's rows.
      if (!m.is_object()) continue;
      out += dump_json(m);
      out.push_back('\n');
    }
  }
  // The whole file is replaced in one atomic write, and any earlier rows are discarded.
  write_file_atomic(path, out, 0600);
}
}  // namespace

void write_snapshot(const Identity& id, std::string_view key, const Snapshot& snapshot) {
  check_ids(id, key);
  const fs::path path = session_path(id, key);
  PathLock lock(path);
  write_snapshot_locked(path, key, snapshot);
}

bool write_snapshot_unless_behind(const Identity& id, std::string_view key, const Snapshot& snapshot) {
  check_ids(id, key);
  const fs::path path = session_path(id, key);
  PathLock lock(path);
  if (auto local = load_internal(path)) {
    std::size_t cloud_rows = 0;
    if (snapshot.messages.is_array())
      for (const Json& m : snapshot.messages) cloud_rows += m.is_object() ? 1 : 0;
    const std::string local_updated = json_string(local->meta, "updated_at");
    // The local copy wins when it has more messages or a later updated_at. Example: cloud 4 rows
    // against local 5 is refused, and equal counts with a local updated_at later than the cloud's
    // is refused too. An empty cloud updated_at sorts below any non-empty local value, so it is
    // also refused.
    if (cloud_rows < local->messages.size() || snapshot.updated_at < local_updated) return false;
  }
  // With no local file, the snapshot is always written.
  write_snapshot_locked(path, key, snapshot);
  return true;
}

std::optional<Json> snapshot_payload(const Identity& id, std::string_view key) {
  check_ids(id, key);
  const fs::path path = session_path(id, key);
  PathLock lock(path);
  auto l = load_internal(path);
  if (!l) return std::nullopt;
  std::string title = inner_field(l->meta, "title");
  std::string source = inner_field(l->meta, "title_source");
  // An empty title is replaced by the key, and an empty source by "auto_truncated", the same
  // source default write_snapshot_locked uses.
  return Json{{"key", std::string(key)},
              {"title", title.empty() ? std::string(key) : title},
              {"title_source", source.empty() ? "auto_truncated" : source},
              {"messages", std::move(l->messages)},
              {"project_key", inner_field(l->meta, "project_key")},
              {"asset", inner_field(l->meta, "asset")},
              {"created_at", json_string(l->meta, "created_at")},
              {"updated_at", json_string(l->meta, "updated_at")}};
}

}  // namespace marlo::agent::session_store
