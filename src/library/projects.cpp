/*
 * Manages project folders below a user's projects root. Each kind of project (stocks, sectors and
 * so on) has a type folder, and each project folder in it holds a metadata JSON file. Keys of the
 * form "<type_dir>/<dirname>" are parsed into checked paths. Metadata is loaded, made on demand or
 * patched, and listings join it with file counts gathered through directory handles opened without
 * following links. Stock folders are found by code as a whole token, including under a closed
 * prefix, and crypto folders are moved to their canonical name when they are met. save_meta locks
 * the metadata path and refuses to write once the folder is gone, and renames take that same lock.
 */
#include "library/projects.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/safe_path.hpp"
#include "core/tag_dictionary.hpp"
#include "core/timeutil.hpp"
#include "core/utf8.hpp"
#include "http/response.hpp"
#include "library/plan_md_io.hpp"
#include "library/stock_names.hpp"
#include "library/text_util.hpp"
#include "market/stock_codes.hpp"

namespace marlo::library::projects {

using http::ApiError;

namespace {

constexpr const char* LOG = "projects_api";

// A folder name must consist entirely of ASCII letters, digits, '.', '_', '-', characters in the
// CJK ideograph range, 【】 or parentheses.
const re2::RE2& dirname_re() {
  static const auto re = text::compile(R"(^[A-Za-z0-9._\-\x{4e00}-\x{9fff}【】()]+$)");
  return *re;
}
// A match anywhere rejects the name: control characters and characters reserved in file names.
const re2::RE2& forbidden_re() {
  static const auto re = text::compile(R"([\x00-\x1f<>:"/\\|?*])");
  return *re;
}
// Like dirname_re but without 【】 and parentheses, so a stock parameter can never contain them.
const re2::RE2& stock_param_re() {
  static const auto re = text::compile(R"(^[A-Za-z0-9._\-\x{4e00}-\x{9fff}]+$)");
  return *re;
}

// A code counts as crypto when its crypto-symbol form does, so each spelling that to_crypto_symbol
// accepts is recognised.
bool is_crypto_any(std::string_view code) { return market::is_crypto_code(market::to_crypto_symbol(code)); }

// Sorted sub-folder names of a folder (empty on error).
std::vector<std::string> sorted_subdirs(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // An iteration error ends the walk, and the names gathered before it are kept.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    // is_directory follows links, so the is_symlink test is what keeps linked folders out of the
    // list.
    if (it->is_directory(e2) && !it->is_symlink(e2)) out.push_back(it->path().filename().string());
  }
  // Sort keys made once per name, not once per comparison.
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(out.size());
  for (auto& n : out) keyed.emplace_back(text::lower_ascii(n), std::move(n));
  // The order is by ASCII-lowercased name, so "abc" comes before "ABD". std::sort is not stable,
  // so names that differ only in case have no fixed order.
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.clear();
  for (auto& [_, n] : keyed) out.push_back(std::move(n));
  return out;
}

// The folder name is usable for a new or renamed folder. Names beginning
// with '.' or '_' are hidden from listings (metadata, history, dot folders),
// so a project of that name would vanish.
bool usable_new_dirname(std::string_view name) {
  // Because the regex needs at least one character, front() is reached only for non-empty names.
  return is_valid_dirname(name) && is_safe_component(name) && name.front() != '.' && name.front() != '_';
}

// Failures of save_meta, including a folder that has vanished, are logged and swallowed, so the
// caller goes on with its in-memory metadata.
void save_meta_logged(const fs::path& dir, const Json& meta) {
  try {
    save_meta(dir, meta);
  } catch (const std::exception& e) {
    log::warn(LOG, "写元数据失败 {}: {}", dir.string(), e.what());
  }
}

// Renames an older crypto folder to its canonical name and fixes its
// metadata; returns the folder name in use afterwards.
std::string canonicalize_crypto(const fs::path& stocks, const std::string& dirname) {
  // The closed prefix is set aside and added back, so a closed crypto project stays closed under
  // its new name.
  std::string prefix(closed_prefix_of(dirname));
  std::string bare = dirname.substr(prefix.size());
  auto [code, name] = market::split_stock_dirname(bare);
  if (!market::is_crypto_code(code)) return dirname;
  std::string wanted = prefix + market::stock_folder_dirname(code, name);
  std::string current = dirname;
  std::error_code ec;
  // The folder is renamed only when the canonical name differs, is usable and is not taken. A
  // failed rename leaves `current` at the old name.
  if (wanted != dirname && usable_new_dirname(wanted) && !fs::exists(stocks / wanted, ec)) {
    // Holding the old metadata lock lets a metadata write already in progress finish before the
    // folder moves.
    PathLock moving(meta_path(stocks / dirname));
    fs::rename(stocks / dirname, stocks / wanted, ec);
    if (!ec) current = wanted;
  }
  fs::path dir = stocks / current;
  PathLock lock(meta_path(dir));
  auto meta = load_meta(dir);
  if (!meta) return current;
  bool changed = false;
  std::string stored = json_string(*meta, "name");
  std::string current_bare = current.substr(prefix.size());
  // The stored name is replaced only when it still looks generated: it begins with "USD.CC-" in
  // any case, or it equals the old or new bare folder name. A name the user set is kept.
  if (!name.empty() && (text::starts_with(text::upper_ascii(stored), "USD.CC-") || stored == bare ||
                        stored == current_bare)) {
    if (stored != name) {
      (*meta)["name"] = name;
      changed = true;
    }
  }
  // The code always ends up as the one parsed from the folder name.
  if (json_string(*meta, "code") != code) {
    (*meta)["code"] = code;
    changed = true;
  }
  if (changed) save_meta_logged(dir, *meta);
  return current;
}

// top counts first-level files and total counts regular files at any depth. last_mtime is the
// newest modification time in seconds with a fraction, and it stays 0 when there are no files.
struct FileCounts {
  long top = 0, total = 0;
  double last_mtime = 0;
};

// Files of a project folder, skipping `_`-prefixed entries (metadata,
// history, checkpoints) and symbolic links; `top` counts the first level
// only. Sub-folders are opened through their parent's handle without
// following links, so the walk cannot leave the folder and each call
// resolves one name rather than the whole path. Takes over `dfd`.
void count_into(int dfd, const fs::path& dir, FileCounts& c, bool top_level) {
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return;
  }
  const int fd = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    // Skips '_' entries, "." and "..". Other dot files are counted unless they are atomic-write
    // temp files.
    if (name[0] == '_' || (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))) continue;
    struct stat st;
    bool have_stat = false;
    unsigned char type = e->d_type;
    // When the filesystem gives no type, a stat that does not follow links decides. A link then
    // ends up as DT_UNKNOWN and is skipped, just like entries reported as DT_LNK.
    if (type == DT_UNKNOWN) {
      if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      have_stat = true;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      // O_NOFOLLOW refuses a link put in place after readdir. The recursive call owns `sub` and
      // closes it.
      int sub = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) count_into(sub, dir / name, c, false);
    } else if (type == DT_REG) {
      // Temp files left by interrupted atomic writes are never counted. drop_write_leftover
      // deletes them once they are old enough.
      if (name[0] == '.' && is_atomic_temp_name(name)) {
        std::error_code ec;
        drop_write_leftover(fs::directory_entry(dir / name, ec));
        continue;
      }
      // The stat taken in the DT_UNKNOWN step is reused when it exists.
      if (!have_stat && ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISREG(st.st_mode)) continue;
      if (top_level) c.top++;
      c.total++;
      // For example, tv_sec 100 and tv_nsec 500000000 give 100.5.
      c.last_mtime = std::max(c.last_mtime, static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9);
    }
  }
  ::closedir(d);
}

// Counts of the folder open as `dfd` (AT_FDCWD: `dir` itself).
FileCounts count_files(const fs::path& dir, int dfd = AT_FDCWD) {
  FileCounts c;
  // A given handle is duplicated because count_into closes the descriptor it receives, and the
  // caller's handle must stay open.
  int fd = dfd == AT_FDCWD ? ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                           : ::fcntl(dfd, F_DUPFD_CLOEXEC, 0);
  if (fd >= 0) count_into(fd, dir, c, true);
  return c;
}

// Whole small file `name` below the folder open as `dfd`; nullopt when it
// does not exist, "failed" set when it exists but cannot be read.
std::optional<std::string> read_at(int dfd, const char* name, bool& failed) {
  failed = false;
  // With O_NOFOLLOW, a link as the last component fails with an error other than ENOENT, so it is
  // reported as failed rather than missing.
  int fd = ::openat(dfd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    failed = true;
    // An empty string with `failed` set lets the caller tell "present but unreadable" apart from
    // "absent".
    return std::string();
  }
  std::string bytes;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A read of 0 bytes is end of file. A read error sets `failed`, and the bytes read before it
      // are still returned.
      failed = n < 0;
      break;
    }
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

std::string resolve_type_dir_for_ensure(const std::string& type) {
  auto d = type_dir_for(type);
  // ensure_project_core catches this ApiError and turns it into a failed result.
  if (!d) throw ApiError(400, "type 不合法 (questions 兜底类 v2.0 已下线): " + type);
  return *d;
}

}  // namespace

// ---- names ------------------------------------------------------------------

bool is_valid_dirname(std::string_view name) { return text::contains(dirname_re(), name); }

std::string_view closed_prefix_of(std::string_view dirname) {
  // The first matching entry of CLOSED_PREFIXES in array order wins. An empty view means the name
  // is not closed.
  for (auto p : CLOSED_PREFIXES)
    if (text::starts_with(dirname, p)) return p;
  return {};
}

std::string strip_closed_prefix(std::string_view dirname) {
  return std::string(dirname.substr(closed_prefix_of(dirname).size()));
}

std::optional<std::string> type_dir_for(std::string_view type) {
  // Singular type names map to their folders, and "unclassified" maps to "_unclassified". After
  // that, folder names listed in KNOWN_DIRS are accepted as they are.
  static const std::pair<std::string_view, std::string_view> singular[] = {
      {"stock", "stocks"},       {"sector", "sectors"},         {"theme", "themes"},
      {"strategy", "strategies"}, {"reflection", "reflections"}, {"unclassified", "_unclassified"}};
  for (auto [s, d] : singular)
    if (type == s) return std::string(d);
  for (auto d : KNOWN_DIRS)
    if (type == d) return std::string(d);
  return std::nullopt;
}

std::string type_for_dir(std::string_view type_dir) {
  if (type_dir == "stocks") return "stock";
  if (type_dir == "sectors") return "sector";
  if (type_dir == "themes") return "theme";
  if (type_dir == "strategies") return "strategy";
  if (type_dir == "reflections") return "reflection";
  // Every other folder, "_unclassified" among them, gives "unclassified".
  return "unclassified";
}

std::optional<fs::path> child_dir(const Identity& who, std::string_view type_dir, std::string_view dirname) {
  // type_dir may be either a singular type or a folder name, because type_dir_for accepts both.
  if (!type_dir_for(type_dir) || !is_safe_component(dirname)) return std::nullopt;
  if (text::contains(forbidden_re(), dirname)) return std::nullopt;
  try {
    fs::path root = paths::projects_root(who);
    // safe_join throws UnsafePathError when the joined path escapes the root, and the catch below
    // turns that into nullopt.
    fs::path dir = safe_join(root, std::string(type_dir) + "/" + std::string(dirname));
    // Direct child of the type folder, even through links.
    fs::path type_root = root / std::string(type_dir);
    // The parent check rejects a dir that resolves anywhere other than directly under the type
    // folder.
    if (!is_within(type_root, dir) || dir.parent_path() != type_root) return std::nullopt;
    return dir;
  } catch (const UnsafePathError&) {
    return std::nullopt;
  }
}

std::optional<ProjectRef> parse_key(const Identity& who, std::string_view key_in) {
  std::string key(key_in);
  auto slash = key.find('/');
  if (slash == std::string::npos) return std::nullopt;
  // Each side of the slash is trimmed, so " stocks / ABC-Foo " gives type_dir "stocks" and dirname
  // "ABC-Foo".
  std::string type_dir = utf8::trim(std::string_view(key).substr(0, slash));
  std::string dirname = utf8::trim(std::string_view(key).substr(slash + 1));
  // Only folder names from KNOWN_DIRS are accepted here, not singular type names.
  bool known = std::find(KNOWN_DIRS.begin(), KNOWN_DIRS.end(), type_dir) != KNOWN_DIRS.end();
  if (!known || dirname.empty() || dirname == "." || dirname == "..") return std::nullopt;
  if (dirname.find('/') != std::string::npos || dirname.find('\\') != std::string::npos) return std::nullopt;
  auto dir = child_dir(who, type_dir, dirname);
  if (!dir) return std::nullopt;
  std::error_code ec;
  // Only a stocks key whose folder is missing falls back to a search by code. Non-crypto codes
  // still return the missing path.
  if (type_dir == "stocks" && !fs::exists(*dir, ec)) {
    // Old and new crypto folder names both resolve to the folder in use.
    auto [code, _] = market::split_stock_dirname(strip_closed_prefix(dirname));
    if (market::is_crypto_code(code)) {
      if (auto found = find_existing_stock_dir(who, code))
        return ProjectRef{type_dir, found->filename().string(), *found};
    }
  }
  return ProjectRef{type_dir, dirname, *dir};
}

// ---- metadata ---------------------------------------------------------------

fs::path meta_path(const fs::path& dir) { return dir / std::string(META_FILENAME); }

std::optional<Json> load_meta(const fs::path& dir) {
  fs::path file = meta_path(dir);
  try {
    auto doc = read_json_file(file);
    // When read_json_file returns nothing, the result is nullopt without a log. Corrupt or
    // non-object contents are logged and also give nullopt.
    if (!doc) return std::nullopt;
    if (!doc->is_object()) throw JsonParseError("不是 JSON 对象");
    return doc;
  } catch (const std::exception& e) {
    log::warn(LOG, "{} 元数据损坏 ({}) — 按不可判处理, 不会用默认值覆盖", file.string(), e.what());
    return std::nullopt;
  }
}

void save_meta(const fs::path& dir, Json meta) {
  // meta is taken by value, so the caller's copy does not receive the new updated_at.
  meta["updated_at"] = timeutil::now_iso();
  fs::path file = meta_path(dir);
  PathLock lock(file);
  // A folder renamed away meanwhile is not made again by this write.
  std::error_code ec;
  // The directory test happens under the lock, after any rename that held the lock has finished.
  if (!fs::is_directory(dir, ec)) throw std::runtime_error("项目目录不存在: " + dir.string());
  write_json_file(file, meta);
}

void touch_meta(const fs::path& dir) {
  PathLock lock(meta_path(dir));
  std::error_code ec;
  // Only existing metadata that parses is re-saved. A missing or corrupt file is left untouched.
  if (!fs::exists(meta_path(dir), ec)) return;
  if (auto meta = load_meta(dir)) save_meta_logged(dir, *meta);
}

Json minimal_meta(std::string_view type_dir, std::string_view dirname) {
  const std::string now = timeutil::now_iso();
  std::string bare = strip_closed_prefix(dirname);
  // For stocks whose folder name splits into a code and a name part, the name part becomes "name"
  // and the code is stored. Otherwise "name" is the whole bare folder name.
  Json meta = {{"schema_version", 1}, {"type", type_for_dir(type_dir)}, {"name", bare}};
  if (type_dir == "stocks") {
    auto [code, name] = market::split_stock_dirname(bare);
    if (!name.empty()) {
      meta["name"] = name;
      meta["code"] = code;
    }
  }
  meta["tags"] = Json::array();
  meta["context"] = "";
  meta["linked_projects"] = Json::array();
  meta["starred"] = false;
  meta["closed"] = !closed_prefix_of(dirname).empty();
  meta["created_at"] = now;
  meta["updated_at"] = now;
  return meta;
}

bool drop_write_leftover(const fs::directory_entry& entry) {
  // Returns true for every temp-named entry, even one too young to delete or whose removal failed,
  // so callers skip it in any case.
  if (!is_atomic_temp_name(entry.path().filename().string())) return false;
  std::error_code ec;
  auto t = entry.last_write_time(ec);
  // The one-hour age keeps a write that is still in progress from losing its temp file.
  if (!ec && t < fs::file_time_type::clock::now() - std::chrono::hours(1)) {
    fs::remove(entry.path(), ec);
    if (!ec) log::info(LOG, "清理中断写入留下的临时文件 {}", entry.path().string());
  }
  return true;
}

namespace {

Json summary_with(const ProjectRef& ref, const Json& meta, const FileCounts& c) {
  auto get = [&](const char* k, Json fallback) -> Json {
    auto it = meta.find(k);
    // A missing key and a JSON null both count as absent.
    return it == meta.end() || it->is_null() ? fallback : *it;
  };
  // The project is closed when either the folder prefix or the metadata says so.
  bool closed = !closed_prefix_of(ref.dirname).empty() || get("closed", false) == true;
  Json name = get("name", "");
  // A name that is missing, empty or not a string falls back to the folder name.
  if (!name.is_string() || name.get<std::string>().empty()) name = ref.dirname;
  Json s = {{"key", ref.key()},
            {"type_dir", ref.type_dir},
            {"dirname", ref.dirname},
            {"type", get("type", type_for_dir(ref.type_dir))},
            {"name", name},
            {"tags", get("tags", Json::array())},
            {"starred", get("starred", false) == true},
            {"closed", closed},
            {"context", get("context", "")},
            {"linked_projects", get("linked_projects", Json::array())},
            {"created_at", get("created_at", nullptr)},
            {"updated_at", get("updated_at", nullptr)}};
  if (auto it = meta.find("code"); it != meta.end() && it->is_string() && !it->get<std::string>().empty())
    s["code"] = *it;
  s["files_count_top"] = c.top;
  s["files_count_total"] = c.total;
  s["last_file_mtime"] = c.last_mtime;
  return s;
}

// meta_or_create for the folder open as `dfd` (AT_FDCWD: by its path).
Json meta_or_create_at(const ProjectRef& ref, int dfd) {
  const fs::path file = meta_path(ref.dir);
  auto existing = [&]() -> std::optional<Json> {
    bool failed = false;
    // With a handle, the metadata file is opened by its plain name relative to the project folder.
    auto bytes = dfd == AT_FDCWD ? read_at(AT_FDCWD, file.c_str(), failed)
                                 : read_at(dfd, std::string(META_FILENAME).c_str(), failed);
    if (!bytes) return std::nullopt;
    // Bytes that parse into an object are returned directly, without any logging.
    if (!failed) {
      try {
        Json doc = parse_json(*bytes);
        if (doc.is_object()) return doc;
      } catch (const std::exception&) {
      }
    }
    // Unreadable or non-object contents go through load_meta so the reason is logged. If that also
    // fails, an unsaved minimal metadata object is returned and the bad file stays as it is.
    if (auto meta = load_meta(ref.dir)) return meta;  // logs why it is unreadable
    log::warn(LOG, "{} 损坏, 跳过自动补 meta (返回内存 payload, 不落盘)", file.string());
    return minimal_meta(ref.type_dir, ref.dirname);
  };
  // Reads need no lock (writes replace the file whole); only making the
  // missing file does, so that it never replaces one written meanwhile.
  if (auto meta = existing()) return *meta;
  PathLock lock(file);
  // This second read, under the lock, catches a file made by another caller between the first read
  // and taking the lock.
  if (auto meta = existing()) return *meta;
  Json meta = minimal_meta(ref.type_dir, ref.dirname);
  save_meta_logged(ref.dir, meta);
  return meta;
}

}  // namespace

// Files are counted by path here, not through a held handle.
Json summary(const ProjectRef& ref, const Json& meta) { return summary_with(ref, meta, count_files(ref.dir)); }

Json summary_of(const ProjectRef& ref) { return summary(ref, meta_or_create(ref)); }

Json meta_or_create(const ProjectRef& ref) { return meta_or_create_at(ref, AT_FDCWD); }

// ---- listing ----------------------------------------------------------------

Json list_projects(const Identity& who, std::string_view type_in, bool include_archived) {
  // The type is trimmed and lowercased, and an empty type means "all".
  std::string type = text::lower_ascii(utf8::trim(type_in));
  if (type.empty()) type = "all";
  std::vector<std::string> dirs;
  if (type == "all") {
    dirs.assign(KNOWN_DIRS.begin(), KNOWN_DIRS.end());
  } else if (type == "learning") {
    // A retired folder: accepted, always empty.
  } else if (auto d = type_dir_for(type)) {
    dirs.push_back(*d);
  } else {
    throw ApiError(400, "type 不合法: " + std::string(type_in));
  }
  fs::path root = paths::projects_root(who);
  std::vector<Json> items;
  for (const auto& type_dir : dirs) {
    // Containment is checked once per type folder: it must be a real folder
    // inside the projects root. Its entries below are real folders (links
    // are skipped) with checked names, so they lie inside it as well.
    // Each project is then read through the handles of its type folder and
    // its own folder, both opened without following links.
    fs::path base = root / type_dir;
    std::error_code ec;
    // symlink_status makes a type folder that is a link fail the directory test, so it is skipped.
    if (!fs::is_directory(fs::symlink_status(base, ec)) || !is_within(root, base)) continue;
    const int base_fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (base_fd < 0) continue;
    for (std::string dirname : sorted_subdirs(base)) {
      if (!is_valid_dirname(dirname) || !is_safe_component(dirname)) continue;
      // Canonicalizing may rename the folder, so the returned name is the one opened below.
      if (type_dir == "stocks") dirname = canonicalize_crypto(base, dirname);
      const int fd = ::openat(base_fd, dirname.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      const ProjectRef ref{type_dir, dirname, base / dirname};
      Json meta = meta_or_create_at(ref, fd);
      Json s = summary_with(ref, meta, count_files(ref.dir, fd));
      ::close(fd);
      // Archived projects are dropped only after their summary is built, so their metadata is
      // still made when missing.
      if (!include_archived && s["closed"] == true) continue;
      items.push_back(std::move(s));
    }
    ::close(base_fd);
  }
  // Starred projects come first, then the newest file first, then the name. The stable sort keeps
  // the folder-name order from sorted_subdirs among equal keys.
  std::stable_sort(items.begin(), items.end(), [](const Json& a, const Json& b) {
    bool sa = a["starred"] == true, sb = b["starred"] == true;
    if (sa != sb) return sa;
    double ma = a["last_file_mtime"].get<double>(), mb = b["last_file_mtime"].get<double>();
    if (ma != mb) return ma > mb;
    const Json& na = a["name"];
    const Json& nb = b["name"];
    // A name that is not a string is compared through its JSON text.
    return (na.is_string() ? na.get<std::string>() : na.dump()) < (nb.is_string() ? nb.get<std::string>() : nb.dump());
  });
  Json list = Json::array();
  for (auto& s : items) list.push_back(std::move(s));
  Json out = {{"projects", std::move(list)}};
  out["total"] = out["projects"].size();
  return out;
}

// ---- creation ---------------------------------------------------------------

EnsureResult ensure_project_core(const Identity& who, std::string_view type_in, std::string_view name_in,
                                 std::string_view code_in, std::string_view context_in, std::string_view source_in) {
  // An ApiError becomes {false, {msg, code}} instead of propagating. Other exceptions still
  // propagate.
  try {
    const std::string type = text::lower_ascii(utf8::trim(type_in));
    std::string name = utf8::trim(name_in);
    std::string code = utf8::trim(code_in);
    const std::string context = utf8::trim(context_in);
    std::string source = utf8::trim(source_in);
    if (source.empty()) source = "ai_routing";
    if (type.empty() || name.empty()) throw ApiError(400, "type / name 必填");
    const std::string type_dir = resolve_type_dir_for_ensure(type);

    std::string meta_code;
    if (type_dir == "stocks" && !code.empty()) {
      if (is_crypto_any(code)) {
        const std::string sym = market::to_crypto_symbol(code);
        // For crypto, a name already shaped "<code>-<label>" keeps its label. Any other name
        // becomes the label, unless it only repeats the code in one of its spellings, in which
        // case the folder gets no label.
        auto [pc, pn] = market::split_stock_dirname(name);
        std::string label = pn;
        if (label.empty()) {
          bool repeats = text::iequals_ascii(name, code) || text::iequals_ascii(name, sym) ||
                         text::iequals_ascii(name, market::crypto_base(sym)) ||
                         text::iequals_ascii(name, market::crypto_folder_stem(sym));
          label = repeats ? "" : name;
        }
        name = market::stock_folder_dirname(code, label);
        meta_code = sym;
      } else if (!text::starts_with(name, code)) {
        // For example, code "ABC" with name "Foo" gives "ABC-Foo". A name already beginning with
        // the code, such as "ABCD", is kept as it is.
        name = name == code ? code : code + "-" + name;
        meta_code = code;
      } else {
        meta_code = code;
      }
    }
    // A bare code gets a looked-up name appended when the combination is a usable folder name.
    if (type_dir == "stocks" && stock_names::is_bare_code(name)) {
      if (auto found = stock_names::lookup(name)) {
        std::string candidate = name + "-" + *found;
        // A name from the cloud that cannot be a folder name is not used.
        if (usable_new_dirname(candidate)) name = candidate;
      }
    }
    if (!usable_new_dirname(name)) throw ApiError(400, "name 含非法字符 (允许中文/字母数字/._-【】): " + name);
    auto dir = child_dir(who, type_dir, name);
    if (!dir) throw ApiError(400, "路径越界");

    bool created = false;
    std::error_code ec;
    // symlink_status makes any link at this path, even one pointing to a folder, count as
    // non-directory, which gives 409.
    auto st = fs::symlink_status(*dir, ec);
    if (fs::exists(st) && !fs::is_directory(st)) throw ApiError(409, "同名文件已存在 (非目录): " + name);
    if (!fs::exists(st)) {
      // Another caller may create the folder at the same moment. The error is tolerated when a
      // directory exists afterwards, and `created` then stays false.
      created = fs::create_directories(*dir, ec);
      if (ec && !fs::is_directory(*dir)) throw ApiError(500, "建目录失败: " + ec.message());
      if (!fs::is_directory(*dir)) throw ApiError(409, "同名文件已存在 (非目录): " + name);
    }

    {
      // Checking for metadata and writing it under one lock means concurrent calls write the
      // initial metadata at most once.
      PathLock lock(meta_path(*dir));
      auto meta = load_meta(*dir);
      if (!meta) {
        Json m = minimal_meta(type_dir, name);
        if (type_dir == "stocks") {
          auto [sc, sn] = market::split_stock_dirname(strip_closed_prefix(name));
          // Stock metadata gets its name part and code from the folder name, preferring the code
          // resolved from the arguments.
          if (!sn.empty() || !meta_code.empty()) {
            m["name"] = sn.empty() ? name : sn;
            m["code"] = meta_code.empty() ? sc : meta_code;
          } else {
            m["name"] = name;
            // A stock folder with neither a name part nor a code stores no code key.
            m.erase("code");
          }
        } else {
          m["name"] = name;
        }
        m["context"] = context;
        m["source"] = source;
        try {
          save_meta(*dir, m);
        } catch (const std::exception& e) {
          throw ApiError(500, std::string("写元数据失败: ") + e.what());
        }
      } else if (!context.empty() && json_string(*meta, "context").empty()) {
        (*meta)["context"] = context;
        save_meta_logged(*dir, *meta);
      }
    }
    ProjectRef ref{type_dir, name, *dir};
    return {true, Json{{"key", ref.key()}, {"created", created}, {"summary", summary_of(ref)}}};
  } catch (const ApiError& e) {
    return {false, Json{{"msg", e.what()}, {"code", e.code}}};
  }
}

// ---- rename and patch -------------------------------------------------------

Json rename_project(const Identity& who, std::string_view key, std::string_view new_dirname_in) {
  auto ref = parse_key(who, key);
  if (!ref) throw ApiError(400, "key 不合法");
  std::error_code ec;
  if (!fs::is_directory(ref->dir, ec)) throw ApiError(404, "项目不存在");
  std::string new_dirname = utf8::trim(new_dirname_in);
  if (new_dirname.empty() || new_dirname == "." || new_dirname == "..")
    throw ApiError(400, "new_dirname 不能为空 / .");
  if (!usable_new_dirname(new_dirname)) throw ApiError(400, "new_dirname 含非法字符 (允许中文/字母数字/._-【】)");
  fs::path type_root = ref->dir.parent_path();
  // symlink_status makes even a dangling link at the target name block the rename.
  if (fs::exists(fs::symlink_status(type_root / new_dirname, ec))) throw ApiError(409, "目标项目名已存在: " + new_dirname);
  auto target = child_dir(who, ref->type_dir, new_dirname);
  if (!target) throw ApiError(400, "路径越界");
  {
    // A metadata write holding the old folder's lock finishes first; one
    // that comes later finds the folder gone instead of making it again.
    PathLock moving(meta_path(ref->dir));
    fs::rename(ref->dir, *target, ec);
  }
  if (ec) throw ApiError(400, "改名失败: " + ec.message());

  const bool was_closed = !closed_prefix_of(ref->dirname).empty();
  const bool now_closed = !closed_prefix_of(new_dirname).empty();
  bool plan_deleted = false;
  // Moving from an open name to a closed one deletes the trading plan, and a failure is only
  // logged. Reopening a project leaves its files alone.
  if (!was_closed && now_closed) {
    fs::path plan = *target / std::string(plan_md_io::PLAN_FILENAME);
    try {
      plan_deleted = plan_md_io::delete_plan_file(plan);
    } catch (const std::exception& e) {
      log::warn(LOG, "结案删交易计划失败 {}: {}", plan.string(), e.what());
    }
  }
  // The stored closed flag is made to match the new name's prefix. It is written only when it
  // differs.
  PathLock lock(meta_path(*target));
  if (auto meta = load_meta(*target)) {
    if (((*meta).value("closed", false) == true) != now_closed) {
      (*meta)["closed"] = now_closed;
      save_meta_logged(*target, *meta);
    }
  }
  return Json{{"old_key", ref->key()}, {"new_key", ref->type_dir + "/" + new_dirname}, {"plan_deleted", plan_deleted}};
}

Json patch_meta(const Identity& who, std::string_view key, const Json& patch) {
  if (!patch.is_object()) throw ApiError(400, "patch 必须是对象");
  auto ref = parse_key(who, key);
  if (!ref) throw ApiError(400, "key 不合法");
  // The lock is held from loading the metadata through saving it, so the merge works on the
  // current contents.
  PathLock lock(meta_path(ref->dir));
  std::error_code ec;
  if (!fs::is_directory(ref->dir, ec)) throw ApiError(404, "项目不存在");
  // Missing or unreadable metadata is replaced by a minimal one with the patch applied.
  Json meta = load_meta(ref->dir).value_or(minimal_meta(ref->type_dir, ref->dirname));
  for (const auto& [k, v] : patch.items()) {
    const char* want = nullptr;
    // Only these six fields can be patched, and other keys are silently ignored. The first field
    // with a wrong type throws before anything is saved.
    if (k == "name" || k == "context") want = "str";
    else if (k == "starred" || k == "closed") want = "bool";
    else if (k == "tags" || k == "linked_projects") want = "list";
    else continue;
    bool okay = (std::string_view(want) == "str" && v.is_string()) ||
                (std::string_view(want) == "bool" && v.is_boolean()) ||
                (std::string_view(want) == "list" && v.is_array());
    if (!okay) throw ApiError(400, "字段 " + k + " 类型应为 " + want);
    if (v.is_array())
      for (const auto& e : v)
        if (!e.is_string()) throw ApiError(400, "字段 " + k + " 元素必须是字符串");
    // Tags are stored in the form tag_dictionary normalizes them to.
    meta[k] = k == "tags" ? tag_dictionary::normalize_tags(v) : v;
  }
  try {
    save_meta(ref->dir, meta);
  } catch (const std::exception& e) {
    throw ApiError(400, std::string("写元数据失败: ") + e.what());
  }
  // The file is read back so the result reflects what is stored, with the in-memory copy as
  // fallback.
  return Json{{"meta", load_meta(ref->dir).value_or(meta)}};
}

bool is_plan_filename(std::string_view name) {
  // The name is trimmed and ASCII-lowercased, so " 交易计划.MD " matches, and the bare stem without
  // ".md" matches too.
  std::string n = text::lower_ascii(utf8::trim(name));
  return n == plan_md_io::PLAN_FILENAME || n == "交易计划";
}

std::optional<std::string> safe_top_filename(std::string_view name_in) {
  std::string name = utf8::trim(name_in);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return std::nullopt;
  if (text::contains(forbidden_re(), name) || !is_safe_component(name)) return std::nullopt;
  // The trimmed name is returned, and only a single component with no separators or reserved
  // characters is accepted.
  return name;
}

// ---- stock folders ----------------------------------------------------------

bool is_valid_stock_param(std::string_view stock_code) {
  return text::contains(stock_param_re(), stock_code) && is_safe_component(stock_code);
}

std::optional<fs::path> find_existing_stock_dir(const Identity& who, std::string_view code_in) {
  const std::string code = utf8::trim(code_in);
  if (code.empty()) return std::nullopt;
  // The code is tried first. For crypto, the folder stem and then the symbol are added, without
  // duplicates.
  std::vector<std::string> stems = {code};
  if (is_crypto_any(code)) {
    const std::string sym = market::to_crypto_symbol(code);
    for (const auto& s : {market::crypto_folder_stem(sym), sym})
      if (std::find(stems.begin(), stems.end(), s) == stems.end()) stems.push_back(s);
  }
  fs::path stocks = paths::projects_root(who) / "stocks";
  const auto names = sorted_subdirs(stocks);
  // The code must be a whole token: the name is the stem or begins "<stem>-".
  auto token_match = [](std::string_view name, const std::string& stem) {
    return name == stem || (text::starts_with(name, stem) && name.size() > stem.size() && name[stem.size()] == '-');
  };
  std::optional<std::string> found;
  // For each stem, an exact folder name wins, otherwise the first token match in sorted order.
  // Stems are tried in order, so the code as given takes precedence.
  for (const auto& stem : stems) {
    for (const auto& n : names)
      if (n == stem) found = n;
    if (!found)
      for (const auto& n : names)
        if (token_match(n, stem)) {
          found = n;
          break;
        }
    if (found) break;
  }
  // Folders beginning with 【 are searched only when no folder matched above, and they are compared
  // with their closed prefix stripped.
  if (!found) {
    for (const auto& n : names) {
      if (!text::starts_with(n, "【")) continue;
      std::string bare = strip_closed_prefix(n);
      for (const auto& stem : stems)
        if (token_match(bare, stem)) found = n;
      if (found) break;
    }
  }
  if (!found || !is_valid_dirname(*found)) return std::nullopt;
  std::string dirname = *found;
  // A crypto folder found under an older name is renamed first, so the path returned is its
  // canonical one.
  if (is_crypto_any(code)) dirname = canonicalize_crypto(stocks, dirname);
  return child_dir(who, "stocks", dirname);
}

std::optional<fs::path> stock_dir(const Identity& who, std::string_view stock_code_in, bool create,
                                  std::string_view display_name_in) {
  const std::string stock_code(stock_code_in);
  if (!is_valid_stock_param(stock_code)) return std::nullopt;
  const std::string display = utf8::trim(display_name_in);
  auto ensure_folder = [&](const fs::path& dir, const std::string& type_dir, const std::string& name,
                           const std::string& code) -> bool {
    // Makes the folder and, only when no metadata file exists, its metadata. An existing file is
    // never replaced, even a corrupt one. Returns false only when no folder can be had.
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!fs::is_directory(dir)) return false;
    PathLock lock(meta_path(dir));
    if (fs::exists(meta_path(dir), ec)) return true;
    Json meta = minimal_meta(type_dir, dir.filename().string());
    meta["name"] = name;
    meta["closed"] = false;
    if (!code.empty()) meta["code"] = code;
    else meta.erase("code");
    save_meta_logged(dir, meta);
    return true;
  };

  if (text::starts_with(stock_code, SECTOR_PREFIX)) {
    std::string rest = stock_code.substr(SECTOR_PREFIX.size());
    // Codes with the sector prefix name a folder under sectors. The name is checked for usability
    // only when creating.
    if (rest.empty() || (create && !usable_new_dirname(rest))) return std::nullopt;
    auto dir = child_dir(who, "sectors", rest);
    if (!dir) return std::nullopt;
    if (create && !ensure_folder(*dir, "sectors", display.empty() ? rest : display, "")) return std::nullopt;
    return dir;
  }

  if (auto existing = find_existing_stock_dir(who, stock_code)) {
    if (create) {
      std::error_code ec;
      PathLock lock(meta_path(*existing));
      // With create, an existing folder without metadata gets it. The name is chosen from the
      // display name, then the folder's name part, then the code.
      if (!fs::exists(meta_path(*existing), ec)) {
        auto [sc, sn] = market::split_stock_dirname(strip_closed_prefix(existing->filename().string()));
        Json meta = minimal_meta("stocks", existing->filename().string());
        meta["name"] = !display.empty() ? display : (!sn.empty() ? sn : stock_code);
        meta["code"] = is_crypto_any(stock_code) ? market::to_crypto_symbol(stock_code) : stock_code;
        save_meta_logged(*existing, meta);
      }
    }
    return existing;
  }

  std::string name = display;
  // The name is looked up only when creating, so a plain lookup never reaches stock_names.
  if (create && name.empty()) name = stock_names::lookup(stock_code).value_or("");
  std::string dirname = market::stock_folder_dirname(stock_code, name);
  // A display name that cannot be part of a folder name is dropped.
  if (!usable_new_dirname(dirname)) {
    dirname = market::stock_folder_dirname(stock_code, "");
    if (!usable_new_dirname(dirname)) return std::nullopt;
  }
  auto dir = child_dir(who, "stocks", dirname);
  if (!dir) return std::nullopt;
  if (create) {
    const std::string code = is_crypto_any(stock_code) ? market::to_crypto_symbol(stock_code) : stock_code;
    if (!ensure_folder(*dir, "stocks", name.empty() ? stock_code : name, code)) return std::nullopt;
  }
  return dir;
}

}  // namespace marlo::library::projects
