/*
 * Keeps the undo history of a project folder, resolves request file names inside it, and writes
 * the skeleton notes of new stock and sector folders. Before a write, take_backup stores a file's
 * previous bytes under _history, or NEW_FILE_SENTINEL when the file did not exist, using an id
 * built from flat_name. undo_write accepts only an id of that same file, takes a redo backup, then
 * restores the bytes or deletes the file. take_checkpoint copies every file of checkpoint_set into
 * a timestamped folder under _history/_checkpoints along with a manifest. restore_checkpoint
 * validates that manifest, takes a redo checkpoint, deletes unlisted files and copies listed ones
 * back, with both checkpoint operations holding a PathLock on the checkpoints folder.
 */
#include "library/stock_files.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "core/files.hpp"
#include "core/hash.hpp"
#include "core/log.hpp"
#include "core/safe_path.hpp"
#include "core/timeutil.hpp"
#include "core/utf8.hpp"
#include "http/response.hpp"
#include "library/projects.hpp"
#include "library/text_util.hpp"

namespace marlo::library::stock_files {

using http::ApiError;

namespace {

constexpr const char* LOG = "stock_files";
// TEXT_EXTS only sets is_text in file records. CHECKPOINT_EXTS decides which files checkpoints
// copy, delete and restore.
constexpr std::array<std::string_view, 8> TEXT_EXTS = {".md", ".markdown", ".txt", ".json",
                                                       ".yml", ".yaml",     ".csv", ".log"};
constexpr std::array<std::string_view, 11> CHECKPOINT_EXTS = {".md",  ".txt", ".json", ".yml", ".yaml", ".csv",
                                                              ".js",  ".py",  ".css",  ".sql", ".html"};
// A flat name longer than this is shortened to a 120-byte head, "-h", 24 digest digits and a short
// extension.
constexpr std::size_t MAX_FLAT_BYTES = 200;

const re2::RE2& strip_chars_re() {
  // Applied to the last component only, after the name has been split at '/', which is why slashes
  // are absent from this class.
  static const auto re = text::compile(R"([\x00-\x1f<>:"|?*])");
  return *re;
}
// Used for both backup ids and checkpoint ids. The ids this file creates use only these
// characters, so they always pass.
const re2::RE2& id_re() {
  static const auto re = text::compile(R"(^[A-Za-z0-9._\-]+$)");
  return *re;
}
// The part take_backup appends after the flat name and "__": milliseconds, "__", four hex digits,
// then ".bak".
const re2::RE2& backup_tail_re() {
  static const auto re = text::compile(R"(^[0-9]+__[0-9a-f]{4}\.bak$)");
  return *re;
}

std::string random_hex(int digits) {
  // One generator per thread, seeded once. The low four bits of each draw give one hex digit,
  // which separates ids made in the same millisecond.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < digits; ++i) out += hex[rng() & 15];
  return out;
}

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(timeutil::now().time_since_epoch()).count();
}

fs::file_time_type mtime_or_min(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  // An unreadable time counts as the oldest. Pruning sorts newest first, so such entries are the
  // first to be removed.
  return ec ? fs::file_time_type::min() : t;
}

bool in_list(std::string_view ext, const auto& list) { return std::find(list.begin(), list.end(), ext) != list.end(); }

// Relative paths of the checkpoint set, sorted.
std::vector<std::string> checkpoint_set(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // Walks the whole project tree. Symlinks are skipped and never descended into, _history and
  // uploads are pruned, and an iteration error ends the walk early with what was found so far.
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    const std::string name = it->path().filename().string();
    if (it->is_symlink(e2)) {
      if (it->is_directory(e2)) it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory(e2)) {
      if (name == "_history" || name == "uploads") it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(e2) || !in_list(ext_of(name), CHECKPOINT_EXTS)) continue;
    // Stored with forward slashes relative to the project, the same form manifests hold and
    // valid_set_path checks.
    out.push_back(fs::relative(it->path(), dir, e2).generic_string());
  }
  // Sorted so the manifest order is stable and a restore's deletion pass sees files in a fixed
  // order.
  std::sort(out.begin(), out.end());
  return out;
}

// A relative path that may appear in a checkpoint: safe components, no
// history or uploads folder, an extension of the checkpoint set.
bool valid_set_path(std::string_view rel) {
  // Mirrors checkpoint_set. "research/a.md" passes, "uploads/a.md" fails on the folder, "a.exe"
  // fails on the extension, and a leading '/' fails at once.
  if (rel.empty() || rel.front() == '/') return false;
  size_t start = 0;
  while (true) {
    size_t slash = rel.find('/', start);
    std::string_view part = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!is_safe_component(part) || part == "_history" || part == "uploads") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return in_list(ext_of(rel), CHECKPOINT_EXTS);
}

void copy_bytes(const fs::path& from, const fs::path& to) {
  auto bytes = read_file(from);
  // Throws for a missing source; callers catch this per file and skip it.
  if (!bytes) throw std::runtime_error("源文件不存在");
  fs::create_directories(to.parent_path());
  PathLock lock(to);
  write_file_atomic(to, *bytes);
  std::error_code ec;
  // The source's time is copied so trimming and listings see the original age; a failure to set it
  // is ignored.
  fs::last_write_time(to, fs::last_write_time(from), ec);
}

// Keeps the newest MAX_CHECKPOINTS_PER_STOCK folders by modification time, ties broken by
// descending name, and removes the rest recursively. Plain files and symlinks in the root are
// neither counted nor removed.
void trim_checkpoints(const fs::path& root) {
  std::vector<std::pair<fs::file_time_type, fs::path>> dirs;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->is_directory(e2) && !it->is_symlink(e2)) dirs.emplace_back(mtime_or_min(it->path()), it->path());
  }
  if (dirs.size() <= static_cast<size_t>(MAX_CHECKPOINTS_PER_STOCK)) return;
  std::sort(dirs.begin(), dirs.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second.filename() > b.second.filename();
  });
  for (size_t i = MAX_CHECKPOINTS_PER_STOCK; i < dirs.size(); ++i) fs::remove_all(dirs[i].second, ec);
}

// With front {"a: 1"}, note "n" and one section {"T","h"}, this gives "---\na: 1\n---\n\nn\n\n##
// T\n*h*\n\n".
std::string skeleton_text(const std::vector<std::string>& front, const std::string& note,
                          const std::vector<std::pair<std::string, std::string>>& sections) {
  std::string out = "---\n";
  for (const auto& l : front) out += l + "\n";
  out += "---\n\n" + note + "\n\n";
  for (const auto& [title, hint] : sections) out += "## " + title + "\n*" + hint + "*\n\n";
  return out;
}

struct SkeletonFile {
  const char* name;
  const char* kind;
  std::vector<std::pair<std::string, std::string>> sections;
};

Json write_skeleton(const fs::path& dir, const std::vector<std::string>& front_head, bool sector,
                    const std::vector<SkeletonFile>& files) {
  Json created = Json::array(), existed = Json::array();
  std::error_code ec;
  fs::create_directories(dir / "research", ec);
  for (const auto& f : files) {
    fs::path p = dir / f.name;
    // Never overwrites: anything already at the path, even a dangling symlink, is reported under
    // existed.
    if (fs::exists(fs::symlink_status(p, ec))) {
      existed.push_back(f.name);
      continue;
    }
    std::vector<std::string> front = front_head;
    front.push_back(std::string("file_kind: ") + f.kind);
    // Front matter order is the caller's head, then file_kind, then the empty fields an AI draft
    // fills in.
    front.insert(front.end(), {"last_updated: ", "generated_by: user", "ai_session_key: ",
                               "# data_source: AI 起草时按下面格式追加 (空数组 = 没用任何外部数据)", "data_source: []"});
    std::string note = sector ? std::string("> 这是自动生成的板块骨架. 在右栏让 AI \"起草板块") + f.kind +
                                    "\", 它会基于公开数据填进来; 你也可以直接编辑."
                              : std::string("> 这是自动生成的骨架. 在右栏让 AI \"起草 ") + f.kind +
                                    ".md\", 它会基于公开数据填进来; 你也可以直接编辑.";
    try {
      PathLock lock(p);
      write_file_atomic(p, skeleton_text(front, note, f.sections));
      created.push_back(f.name);
    } catch (const std::exception& e) {
      log::debug(LOG, "骨架写入失败 {}: {}", p.string(), e.what());
    }
  }
  return Json{{"created", created}, {"existed", existed}};
}

}  // namespace

std::string ext_of(std::string_view name) {
  auto slash = name.rfind('/');
  // Only the last path component counts, so "a.b/readme" gives "" rather than a suffix taken from
  // the folder name.
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  return text::lower_ascii(last.substr(dot));
}

bool is_text_ext(std::string_view ext) { return in_list(ext, TEXT_EXTS); }

// Trims the name, turns forbidden characters and each whitespace run into '_', strips leading and
// trailing '.', '_' and '-', cuts to 100 with utf8::cut, and prefixes "sector_". " 白酒 龙头 " becomes
// "sector_白酒_龙头". A name made only of those edge characters gives nullopt.
std::optional<std::string> sector_folder_key(std::string_view sector_name) {
  static const auto forbidden = text::compile(R"([\x00-\x1f<>:"/\\|?*])");
  static const auto spaces = text::compile(R"(\s+)");
  std::string s = utf8::trim(sector_name);
  RE2::GlobalReplace(&s, *forbidden, "_");
  RE2::GlobalReplace(&s, *spaces, "_");
  size_t b = s.find_first_not_of("._-");
  if (b == std::string::npos) return std::nullopt;
  size_t e = s.find_last_not_of("._-");
  s = s.substr(b, e - b + 1);
  s = utf8::cut(s, 100);
  if (s.empty()) return std::nullopt;
  return std::string(projects::SECTOR_PREFIX) + s;
}

// Backslashes become '/', and ".md" is appended when the last component has no dot: "notes"
// becomes "notes.md", "dir\x" becomes "dir/x.md", and "a.txt" is unchanged.
std::string normalize_write_name(std::string_view name) {
  std::string n(name);
  std::replace(n.begin(), n.end(), '\\', '/');
  auto slash = n.rfind('/');
  std::string last = slash == std::string::npos ? n : n.substr(slash + 1);
  if (last.find('.') == std::string::npos) n += ".md";
  return n;
}

std::optional<ProjectFile> resolve_file(const fs::path& project_dir, std::string_view name_in) {
  std::string name(name_in);
  std::replace(name.begin(), name.end(), '\\', '/');
  std::string sub;
  // Only an uploads/ or research/ prefix survives as a subfolder. The checks run in that order, so
  // "uploads/research/x.md" ends as "research/x.md", and any other folders are dropped:
  // "foo/bar/x.md" becomes "x.md".
  for (const char* keep : {"uploads/", "research/"}) {
    if (text::starts_with(name, keep)) {
      sub = std::string(keep).substr(0, std::string(keep).size() - 1);
      name = name.substr(std::string(keep).size());
    }
  }
  auto slash = name.rfind('/');
  std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
  last = utf8::trim(last);
  // Forbidden characters are deleted, not replaced, so "a?b.md" becomes "ab.md". The checks that
  // follow apply to the cleaned name.
  RE2::GlobalReplace(&last, strip_chars_re(), "");
  if (last.empty() || last == "." || last == ".." || utf8::length(last) > 200 || !is_safe_component(last))
    return std::nullopt;
  std::string rel = sub.empty() ? last : sub + "/" + last;
  try {
    return ProjectFile{rel, safe_join(project_dir, rel)};
  } catch (const UnsafePathError&) {
    return std::nullopt;
  }
}

// Slashes become "__SLASH__", so "research/a.md" gives "research__SLASH__a.md". A name with
// characters outside [A-Za-z0-9._-] becomes "enc-" plus the hex of its stem bytes, keeping the
// extension only when that is plain: "研究.md" gives "enc-…" followed by ".md".
std::string flat_name(std::string_view relative) {
  std::string flat;
  for (char c : relative) {
    if (c == '/' || c == '\\') flat += "__SLASH__";
    else flat += c;
  }
  // Anything outside the backup-id alphabet (non-ASCII, spaces,
  // punctuation) is hex-encoded, and so is a name that already looks
  // encoded; names encoded before spaces and punctuation were keep theirs.
  auto in_alphabet = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  };
  // A plain name that already starts with "enc-" is encoded too, so it cannot collide with the
  // encoding of some other name.
  if (!std::all_of(flat.begin(), flat.end(), in_alphabet) || text::starts_with(flat, "enc-")) {
    auto dot = flat.rfind('.');
    if (dot != std::string::npos && !std::all_of(flat.begin() + dot, flat.end(), in_alphabet)) dot = std::string::npos;
    std::string stem = dot == std::string::npos ? flat : flat.substr(0, dot);
    std::string ext = dot == std::string::npos ? "" : flat.substr(dot);
    static const char* hex = "0123456789abcdef";
    std::string enc = "enc-";
    for (unsigned char c : stem) {
      enc += hex[c >> 4];
      enc += hex[c & 15];
    }
    flat = enc + ext;
  }
  if (flat.size() > MAX_FLAT_BYTES) {
    // Long names keep a readable head and a digest of the whole name, so
    // every backup name stays within the file-system limit.
    auto dot = flat.rfind('.');
    // The digest covers the original relative path, so two long names sharing a 120-byte head
    // still differ. The result is at most 146 bytes plus an extension of up to 16.
    std::string ext = dot != std::string::npos && flat.size() - dot <= 16 ? flat.substr(dot) : "";
    flat = flat.substr(0, 120) + "-h" + sha256_hex(relative).substr(0, 24) + ext;
  }
  return flat;
}

bool is_valid_backup_id(std::string_view id) {
  // Only shape is checked here; backup_belongs_to ties the id to a particular file.
  return text::contains(id_re(), id) && text::ends_with(id, ".bak") && is_safe_component(id);
}

bool backup_belongs_to(std::string_view backup_id, std::string_view relative) {
  std::string prefix = flat_name(relative) + "__";
  if (!text::starts_with(backup_id, prefix)) return false;
  // The strict tail keeps backups of "a.md/x.md" (flat "a.md__SLASH__x.md__…") from counting as
  // backups of "a.md".
  return text::contains(backup_tail_re(), backup_id.substr(prefix.size()));
}

// Returns the new id, or nullopt after logging any failure, so a write can go on without a backup.
std::optional<std::string> take_backup(const fs::path& project_dir, const ProjectFile& file) {
  try {
    fs::path history = project_dir / "_history";
    fs::create_directories(history);
    std::string bytes;
    std::error_code ec;
    if (fs::is_regular_file(file.path, ec)) bytes = read_file(file.path).value_or("");
    else bytes = std::string(NEW_FILE_SENTINEL);
    const std::string flat = flat_name(file.relative);
    std::string id = flat + "__" + std::to_string(now_ms()) + "__" + random_hex(4) + ".bak";
    write_file_atomic(history / id, bytes);
    // Keep the newest backups of this file only.
    std::vector<std::pair<fs::file_time_type, fs::path>> mine;
    for (fs::directory_iterator it(history, ec), end; !ec && it != end; it.increment(ec)) {
      std::string n = it->path().filename().string();
      if (backup_belongs_to(n, file.relative)) mine.emplace_back(mtime_or_min(it->path()), it->path());
    }
    // Only this file's backups are pruned, newest first by time with ties broken by descending
    // name, down to MAX_BACKUPS_PER_FILE.
    if (mine.size() > static_cast<size_t>(MAX_BACKUPS_PER_FILE)) {
      std::sort(mine.begin(), mine.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second.filename() > b.second.filename();
      });
      for (size_t i = MAX_BACKUPS_PER_FILE; i < mine.size(); ++i) fs::remove(mine[i].second, ec);
    }
    return id;
  } catch (const std::exception& e) {
    log::warn(LOG, "备份失败 {}: {}", file.path.string(), e.what());
    return std::nullopt;
  }
}

Json file_record(const fs::path& path, std::string_view name) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  auto t = fs::last_write_time(path, ec);
  // mtime is reported as 0 when the time cannot be read.
  double mtime = ec ? 0 : std::chrono::duration<double>(std::chrono::file_clock::to_sys(t).time_since_epoch()).count();
  std::string ext = ext_of(name);
  return Json{{"name", std::string(name)}, {"ext", ext}, {"size", ec ? 0 : size}, {"mtime", mtime},
              {"is_text", is_text_ext(ext)}};
}

Json undo_write(const fs::path& project_dir, const ProjectFile& file, std::string_view backup_id) {
  // Checked against the target file so an id taken from another file cannot be restored onto this
  // one. A pruned backup answers 404.
  if (!is_valid_backup_id(backup_id) || !backup_belongs_to(backup_id, file.relative))
    throw ApiError(400, "backup_id 不合法");
  fs::path backup = project_dir / "_history" / std::string(backup_id);
  std::error_code ec;
  if (!fs::is_regular_file(backup, ec))
    throw ApiError(404, "备份不存在或已过期 (backup_id=" + std::string(backup_id) + ")");
  std::string bytes;
  try {
    bytes = read_file(backup).value_or("");
  } catch (const std::exception& e) {
    throw ApiError(400, std::string("读备份失败: ") + e.what());
  }
  // The current state is saved first so the undo can itself be undone; if that fails,
  // redo_backup_id is null and the undo still proceeds.
  auto redo = take_backup(project_dir, file);
  Json redo_id = redo ? Json(*redo) : Json(nullptr);
  // The backup recorded a file that did not exist, so undoing means deleting the file if it is
  // still present.
  if (bytes == NEW_FILE_SENTINEL) {
    if (fs::exists(fs::symlink_status(file.path, ec))) {
      PathLock lock(file.path);
      if (!fs::remove(file.path, ec) || ec) throw ApiError(400, "删文件失败: " + ec.message());
    }
    fs::remove(backup, ec);
    return Json{{"deleted", true}, {"size", 0}, {"mtime", 0}, {"redo_backup_id", redo_id}};
  }
  try {
    fs::create_directories(file.path.parent_path());
    PathLock lock(file.path);
    write_file_atomic(file.path, bytes);
  } catch (const std::exception& e) {
    throw ApiError(400, std::string("恢复失败: ") + e.what());
  }
  // The used backup is removed only after the restore succeeded; a failed write leaves it in place
  // for a retry.
  fs::remove(backup, ec);
  Json out = {{"deleted", false}};
  Json rec = file_record(file.path, file.path.filename().string());
  // Merges size, mtime and the other record fields into the reply next to deleted and
  // redo_backup_id.
  for (auto& [k, v] : rec.items()) out[k] = v;
  out["redo_backup_id"] = redo_id;
  return out;
}

Json take_checkpoint(const fs::path& project_dir, bool is_redo, bool trim) {
  fs::path root = project_dir / "_history" / "_checkpoints";
  PathLock lock(root);  // one take or restore at a time per project
  std::error_code ec;
  fs::create_directories(root, ec);
  if (!fs::is_directory(root)) throw ApiError(400, "创建 checkpoint 目录失败");
  // "<ms>-<6 hex>" contains only id_re characters, so restore_checkpoint accepts every id made
  // here.
  const std::string id = std::to_string(now_ms()) + "-" + random_hex(6);
  fs::path cp = root / id;
  if (!fs::create_directory(cp, ec) || ec) throw ApiError(400, "创建 checkpoint 失败: " + ec.message());
  Json files = Json::array();
  for (const auto& rel : checkpoint_set(project_dir)) {
    try {
      copy_bytes(project_dir / rel, cp / rel);
      files.push_back(rel);
    } catch (const std::exception& e) {
      log::debug(LOG, "checkpoint 跳过 {}: {}", rel, e.what());
    }
  }
  const std::string created_at = timeutil::now_iso();
  Json manifest = {{"created_at", created_at}, {"files", files}};
  // Marks checkpoints taken by a restore so they can be told apart from ones the user asked for.
  if (is_redo) manifest["is_redo"] = true;
  try {
    write_json_file(cp / "manifest.json", manifest);
  } catch (const std::exception& e) {
    throw ApiError(400, std::string("创建 checkpoint 失败: ") + e.what());
  }
  // restore_checkpoint passes trim=false, so its redo checkpoint can briefly push the count above
  // the cap until the next trimmed take.
  if (trim) trim_checkpoints(root);
  return Json{{"checkpoint_id", id}, {"file_count", files.size()}, {"created_at", created_at}};
}

Json restore_checkpoint(const fs::path& project_dir, std::string_view checkpoint_id) {
  // The id must fit the checkpoint alphabet and be a single safe component before it is joined to
  // the root.
  if (!text::contains(id_re(), checkpoint_id) || !is_safe_component(checkpoint_id))
    throw ApiError(400, "checkpoint_id 不合法");
  std::error_code ec;
  if (!fs::is_directory(project_dir, ec)) throw ApiError(400, "项目目录不存在");
  fs::path root = project_dir / "_history" / "_checkpoints";
  // Held to the end: a take's trim must not remove this checkpoint while
  // its files are copied back.
  PathLock lock(root);
  if (!fs::is_directory(root, ec) || !is_within(project_dir, root)) throw ApiError(400, "checkpoint 目录无法访问");
  fs::path cp = root / std::string(checkpoint_id);
  // A symlinked checkpoint folder is refused, so a restore never reads from outside the project.
  if (!fs::is_directory(cp, ec) || fs::is_symlink(cp, ec))
    throw ApiError(404, "checkpoint 不存在: " + std::string(checkpoint_id));
  if (!fs::is_regular_file(cp / "manifest.json", ec)) throw ApiError(400, "checkpoint manifest 缺失");
  Json manifest;
  try {
    manifest = read_json_file(cp / "manifest.json").value_or(Json());
    if (!manifest.is_object()) throw std::runtime_error("不是 JSON 对象");
  } catch (const std::exception& e) {
    throw ApiError(400, std::string("读 manifest 失败: ") + e.what());
  }
  // A manifest with anything it could not have written itself is damaged or
  // tampered with: restoring it would delete every file it fails to list.
  std::vector<std::string> wanted;
  // Every entry is validated before anything is deleted: one bad entry rejects the whole restore.
  if (!manifest.contains("files") || !manifest["files"].is_array())
    throw ApiError(400, "checkpoint manifest 损坏: 缺 files 列表");
  for (const auto& f : manifest["files"]) {
    if (!f.is_string() || !valid_set_path(f.get<std::string>()))
      throw ApiError(400, "checkpoint manifest 损坏: 非法路径 " + (f.is_string() ? f.get<std::string>() : f.dump()));
    wanted.push_back(f.get<std::string>());
  }

  Json redo_id = nullptr;
  try {
    // A redo checkpoint of the current state is taken before any change. If it fails, this is
    // logged and the reply has no redo_checkpoint_id.
    redo_id = take_checkpoint(project_dir, true, false)["checkpoint_id"];
  } catch (const std::exception& e) {
    log::warn(LOG, "redo checkpoint 失败: {}", e.what());
  }

  Json deleted = Json::array(), restored = Json::array();
  // Computed after the redo checkpoint; _history is pruned from the walk, so checkpoint copies
  // never count as project files.
  for (const auto& rel : checkpoint_set(project_dir)) {
    if (std::find(wanted.begin(), wanted.end(), rel) != wanted.end()) continue;
    fs::path p = project_dir / rel;
    // Each removal holds the file's lock so it does not interleave with a concurrent write of the
    // same path.
    PathLock lock(p);
    if (fs::remove(p, ec) && !ec) deleted.push_back(rel);
  }
  for (const auto& rel : wanted) {
    try {
      // Both sides go through safe_join, so a manifest path cannot reach outside the checkpoint or
      // the project.
      fs::path src = safe_join(cp, rel);
      fs::path dst = safe_join(project_dir, rel);
      // Entries missing from the checkpoint, or present there only as symlinks, are skipped
      // silently and do not appear in restored_files.
      if (!fs::is_regular_file(fs::symlink_status(src, ec))) continue;
      copy_bytes(src, dst);
      restored.push_back(rel);
    } catch (const std::exception& e) {
      log::debug(LOG, "恢复跳过 {}: {}", rel, e.what());
    }
  }
  Json out = {{"restored_files", restored},
              {"deleted_files", deleted},
              {"restored_count", restored.size()},
              {"deleted_count", deleted.size()}};
  if (!redo_id.is_null()) out["redo_checkpoint_id"] = redo_id;
  return out;
}

Json write_stock_skeleton(const fs::path& dir, std::string_view code, std::string_view name) {
  // An empty display name falls back to the code, so stock_name is never blank.
  std::vector<std::string> head = {"stock_code: " + std::string(code),
                                   "stock_name: " + std::string(name.empty() ? code : name)};
  static const std::vector<SkeletonFile> files = {
      {"基本面.md",
       "fundamental",
       {{"主营业务", "待补充: 公司主要做什么生意, 收入来源构成"},
        {"最近一份财报", "待补充: 营收 / 净利 / 同比 / 关键指标"},
        {"估值水位", "待补充: PE / PB / 行业对比 / 历史百分位"},
        {"风险点", "待补充: 主要负面因素, 失效条件参考"}}},
      {"技术面.md",
       "technical",
       {{"当前结构", "待补充: 趋势 / 震荡 / 破位, 简短判断"},
        {"关键价位", "待补充: 重要支撑 / 压力 / 前高 / 前低 / 均线位置"},
        {"量能", "待补充: 近期量能特征, 是否放量 / 缩量"}}},
      {"新闻事件.md",
       "news",
       {{"近期催化", "待补充: 1-3 个月内的利好 / 利空事件"},
        {"风险事件 / 公告日历", "待补充: 业绩预告日, 限售解禁, 重大节点"}}},
      {"交易日记.md", "diary", {{"交易记录", "在这里手写每次买/卖/调仓的动作 + 当时的想法 (AI 不要碰这个文件)"}}},
  };
  // Four files are offered; existing ones are left as they are, so running this again on an
  // established folder only fills the gaps.
  return write_skeleton(dir, head, false, files);
}

Json write_sector_skeleton(const fs::path& dir, std::string_view folder_key, std::string_view sector_name) {
  // The sector skeleton uses the same four file kinds as a stock, with its note worded for a
  // sector, since sector=true.
  std::vector<std::string> head = {"folder_key: " + std::string(folder_key),
                                   "sector_name: " + std::string(sector_name)};
  static const std::vector<SkeletonFile> files = {
      {"板块基本面.md",
       "fundamental",
       {{"行业空间", "待补充: 市场规模 / 增速 / 渗透率所处阶段"},
        {"竞争格局", "待补充: 龙头集中度 / 主要玩家份额 / 进入壁垒"},
        {"政策与产业链", "待补充: 关键政策 / 上下游传导 / 价格周期"},
        {"风险点", "待补充: 周期下行 / 政策反转 / 替代技术 等"}}},
      {"轮动观察.md",
       "technical",
       {{"轮动位置", "待补充: 板块在大盘中的相对强弱 / 资金流向"},
        {"估值水位", "待补充: 板块 PE 中位数 / 历史百分位 / 比价"},
        {"龙头联动", "待补充: 龙头/二线的同步性, 是否出现龙头先行"}}},
      {"主题事件.md",
       "news",
       {{"近期催化", "待补充: 行业大会 / 政策出台 / 头部公司动作"},
        {"风险事件 / 时间窗口", "待补充: 重要会议 / 数据发布 / 业绩季节点"}}},
      {"跟踪日记.md", "diary", {{"跟踪记录", "在这里手写我对这个板块判断的变化 (AI 不要碰这个文件)"}}},
  };
  return write_skeleton(dir, head, true, files);
}

}  // namespace marlo::library::stock_files
