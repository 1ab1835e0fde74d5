// Route group `stock_files`: the research workstation's file layer for one
// stock or sector project (list, read, write with undo, checkpoints).
#include <algorithm>

#include "core/auth_local.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/safe_path.hpp"
#include "core/utf8.hpp"
#include "library/library_routes.hpp"
#include "library/pdf_cache.hpp"
#include "library/projects.hpp"
#include "library/stock_files.hpp"
#include "library/text_util.hpp"

namespace marlo::library {
namespace fs = std::filesystem;
using http::ApiError;
using http::Request;
using http::Response;
using stock_files::ProjectFile;

namespace {

// Every route in the group hangs off this prefix; the delete route uses it bare, with the DELETE
// method.
constexpr std::string_view PREFIX = "/api/local/stock-files";
// Refusal text for the write route; it sends callers to the plans route, which writes the plan
// together with its attachments.
constexpr const char* PLAN_REFUSED =
    "交易计划.md 不允许通过 /stock-files/write 写入, 必须走 /api/local/plans/with-attach (原子写 .md + 挂 route + 跑 lint)";
// Shorter refusal used by undo, delete and rename when a plan file is involved.
constexpr const char* PLAN_REFUSED_OTHER = "交易计划.md 只能通过 /api/local/plans 接口修改";

// Builds a full path, e.g. route("/list") gives "/api/local/stock-files/list".
std::string route(std::string_view tail) { return std::string(PREFIX) + std::string(tail); }

// A code starting with the sector prefix names a sector project; several routes then pass an empty
// display name when creating the folder.
bool is_sector_key(const std::string& code) { return text::starts_with(code, projects::SECTOR_PREFIX); }

// Wraps projects::stock_dir and turns its nullopt into a 400 carrying the caller's own message;
// `create` decides whether a missing folder is made.
fs::path project_dir(const Identity& who, const std::string& code, bool create, const std::string& name,
                     const char* invalid_msg) {
  auto dir = projects::stock_dir(who, code, create, name);
  if (!dir) throw ApiError(400, invalid_msg);
  return *dir;
}

// Same pattern for file names: a name that resolve_file rejects becomes a 400 with the caller's
// message.
ProjectFile resolve(const fs::path& dir, const std::string& name, const char* invalid_msg) {
  auto f = stock_files::resolve_file(dir, name);
  if (!f) throw ApiError(400, invalid_msg);
  return *f;
}

// Only a top-level name counts as a plan here; a plan-named file inside research/ has a '/' in
// `relative` and does not match.
bool is_plan(const ProjectFile& f) { return f.relative.find('/') == std::string::npos && projects::is_plan_filename(f.relative); }
// The project's metadata file is written only through the project routes.
bool is_meta(const ProjectFile& f) { return text::lower_ascii(f.relative) == projects::META_FILENAME; }
// Trims and lowercases a raw, unresolved name, for names that never pass through resolve_file
// (rename's new_name).
bool is_meta_name(const std::string& name) { return text::lower_ascii(utf8::trim(name)) == projects::META_FILENAME; }

// Extra keys are written after file_record's, so they replace same-named fields, e.g. {"is_text",
// false} overrides the computed value.
Json record_with(const fs::path& path, const std::string& name, std::initializer_list<std::pair<const char*, Json>> extra) {
  Json r = stock_files::file_record(path, name);
  for (const auto& [k, v] : extra) r[k] = v;
  return r;
}

// Stock projects only: sector codes are refused and sent to their own route, and the folder is
// created (create=true) before the skeleton files are written.
Response ensure_skeleton(const Request& req) {
  Json body = http::json_body(req);
  std::string code = utf8::trim(json_text(body, "stock_code"));
  std::string name = utf8::trim(json_text(body, "stock_name"));
  if (is_sector_key(code)) throw ApiError(400, "板块请用 /ensure-sector-skeleton 接口");
  auto who = auth_local::current_identity();
  fs::path dir = project_dir(who, code, true, name, "stock_code 不合法");
  Json r = stock_files::write_stock_skeleton(dir, code, name);
  return http::ok(Json{{"stock_code", code}, {"created", r["created"]}, {"existed", r["existed"]}});
}

// The folder key comes from the sector name, so callers never send a code; the untrimmed name goes
// to the skeleton and is echoed back, the trimmed one to stock_dir.
Response ensure_sector_skeleton(const Request& req) {
  Json body = http::json_body(req);
  std::string sector_name = json_text(body, "sector_name");
  auto key = stock_files::sector_folder_key(sector_name);
  if (!key) throw ApiError(400, "sector_name 不合法 (净化后为空)");
  auto who = auth_local::current_identity();
  auto dir = projects::stock_dir(who, *key, true, utf8::trim(sector_name));
  if (!dir) throw ApiError(400, "folder_key 不合法: " + *key);
  Json r = stock_files::write_sector_skeleton(*dir, *key, sector_name);
  return http::ok(Json{{"folder_key", *key}, {"sector_name", sector_name}, {"created", r["created"]},
                       {"existed", r["existed"]}});
}

// Computes the same key as ensure_sector_skeleton without touching the disk, so a client can learn
// a sector's folder key in advance.
Response sector_key(const Request& req) {
  std::string sector_name = req.query_or("sector_name");
  auto key = stock_files::sector_folder_key(sector_name);
  if (!key) throw ApiError(400, "sector_name 不合法 (净化后为空)");
  return http::ok(Json{{"folder_key", *key}, {"sector_name", sector_name}});
}

void list_sub(const fs::path& dir, const std::string& sub, Json& files) {
  fs::path base = dir / sub;
  std::error_code ec;
  // symlink_status means a sub-folder that is itself a symlink is not listed at all.
  if (!fs::is_directory(fs::symlink_status(base, ec))) return;
  std::vector<std::string> names;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    // Only regular, non-symlink entries are kept; entries for which drop_write_leftover returns
    // true are left out.
    if (it->is_regular_file(e2) && !it->is_symlink(e2) && !projects::drop_write_leftover(*it))
      names.push_back(it->path().filename().string());
  }
  // Cache failures for a PDF are only logged at debug level, so one bad PDF never fails the
  // listing.
  for (const auto& n : names) {
    if (stock_files::ext_of(n) == ".pdf") {
      try {
        pdf_cache::ensure_pdf_cache(base / n);
      } catch (const std::exception& e) {
        log::debug("stock_files", "PDF 缓存失败 {}: {}", n, e.what());
      }
    }
  }
  // The folder is read a second time after the cache pass, so the records reflect its contents
  // after that pass rather than the first scan.
  names.clear();
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->is_regular_file(e2) && !it->is_symlink(e2) && !projects::drop_write_leftover(*it))
      names.push_back(it->path().filename().string());
  }
  // Case-insensitive order by ASCII lowercase: "a.md", "B.md", "c.md" rather than "B.md" first.
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return text::lower_ascii(a) < text::lower_ascii(b); });
  for (const auto& n : names) {
    fs::path p = base / n;
    // has_md_cache is true only for a .pdf whose cache file already exists as a regular file.
    bool has_cache = stock_files::ext_of(n) == ".pdf" && fs::is_regular_file(pdf_cache::cache_path_for(p), ec);
    files.push_back(record_with(p, sub + "/" + n,
                                {{"in_uploads", sub == "uploads"}, {"in_research", sub == "research"},
                                 {"has_md_cache", has_cache}}));
  }
}

// Never creates the folder: an unknown but valid code whose folder is missing yields an empty list
// instead of an error.
Response list_files(const Request& req) {
  std::string code = utf8::trim(req.query_or("stock_code"));
  auto who = auth_local::current_identity();
  fs::path dir = project_dir(who, code, false, "", "stock_code 不合法");
  Json files = Json::array();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return http::ok(Json{{"stock_code", code}, {"files", files}});
  std::vector<std::string> names;
  fs::directory_iterator it(dir, ec), end;
  if (ec) throw ApiError(400, "读取目录失败: " + ec.message());
  for (; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    std::error_code e2;
    // Names starting with '_', non-regular entries and write leftovers are skipped at the top
    // level.
    if (n.empty() || n[0] == '_' || !it->is_regular_file(e2) || projects::drop_write_leftover(*it)) continue;
    // Plan files and names with a closed prefix are also hidden from this listing.
    if (projects::is_plan_filename(n) || !projects::closed_prefix_of(n).empty()) continue;
    names.push_back(n);
  }
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return text::lower_ascii(a) < text::lower_ascii(b); });
  // The output order is top-level files, then uploads/, then research/, each group sorted
  // separately.
  for (const auto& n : names) files.push_back(record_with(dir / n, n, {{"in_uploads", false}}));
  list_sub(dir, "uploads", files);
  list_sub(dir, "research", files);
  return http::ok(Json{{"stock_code", code}, {"files", files}});
}

Response read_file_route(const Request& req) {
  std::string code = utf8::trim(req.query_or("stock_code"));
  auto who = auth_local::current_identity();
  const char* bad = "stock_code 或文件名不合法";
  fs::path dir = project_dir(who, code, false, "", bad);
  ProjectFile f = resolve(dir, req.query_or("name"), bad);
  std::error_code ec;
  auto st = fs::status(f.path, ec);
  // A missing file is let through to the 404 below; any other stat error is a 400.
  if (ec && ec != std::errc::no_such_file_or_directory) throw ApiError(400, "读取文件失败: " + ec.message());
  if (!fs::is_regular_file(st)) throw ApiError(404, "文件不存在");
  const std::string own = f.path.filename().string();
  const std::string ext = stock_files::ext_of(own);
  // A PDF is served as the text of its cache rather than its own bytes, with the cache's relative
  // path and size added to the record.
  if (ext == ".pdf") {
    std::optional<fs::path> cache;
    try {
      cache = pdf_cache::ensure_pdf_cache(f.path);
    } catch (const std::exception& e) {
      throw ApiError(400, std::string("PDF 缓存失败: ") + e.what());
    }
    // When no cache could be made the reply is still 200, with null content and a note.
    if (!cache) {
      return http::ok(record_with(f.path, own, {{"is_text", false}, {"content", nullptr},
                                                {"note", "PDF 缓存生成失败, 请用外部工具打开"}}));
    }
    std::string text_body;
    try {
      text_body = utf8::sanitize(read_file(*cache).value_or(""));
    } catch (const std::exception& e) {
      throw ApiError(400, std::string("读取 PDF 缓存失败: ") + e.what());
    }
    return http::ok(record_with(
        f.path, own,
        {{"is_text", true},
         {"content", text_body},
         {"note", "PDF 自动转 .md 缓存 (来源 " + cache->filename().string() + ")"},
         {"pdf_cache_path", fs::relative(*cache, dir, ec).generic_string()},
         {"pdf_cache_size", fs::file_size(*cache, ec)}}));
  }
  if (!stock_files::is_text_ext(ext)) {
    return http::ok(record_with(f.path, own, {{"is_text", false}, {"content", nullptr},
                                              {"note", "二进制文件 (非文本类型), 请用外部工具打开"}}));
  }
  // Size is checked before reading; on error the error_code overload of file_size returns the
  // largest uintmax_t, which also lands in the 413.
  if (fs::file_size(f.path, ec) > stock_files::MAX_TEXT_BYTES) throw ApiError(413, "文件超过 5MB 限制, 拒绝读取");
  std::string bytes;
  try {
    bytes = read_file(f.path).value_or("");
  } catch (const std::exception& e) {
    throw ApiError(400, std::string("读取文件失败: ") + e.what());
  }
  // Bytes that are not valid UTF-8 get one GBK decode attempt; if that fails too the read is
  // refused.
  if (!utf8::is_valid(bytes)) {
    auto gbk = text::decode_gbk(bytes, true);
    if (!gbk) throw ApiError(400, "文件编码无法识别 (非 UTF-8 / GBK): 无法解码");
    bytes = std::move(*gbk);
  }
  return http::ok(record_with(f.path, own, {{"content", bytes}}));
}

// The order matters: name checks, folder creation, existence checks, backup of the old bytes, then
// the locked atomic write.
Response write_route(const Request& req) {
  Json body = http::json_body(req);
  auto content = body.find("content");
  if (content == body.end() || !content->is_string()) throw ApiError(400, "content 必须是字符串");
  // Both flags default to true when the body leaves them out.
  const bool overwrite = json_truthy(body, "overwrite", true);
  const bool snapshot = json_truthy(body, "take_snapshot", true);
  std::string code = utf8::trim(json_text(body, "stock_code"));
  std::string stock_name = utf8::trim(json_text(body, "stock_name"));
  std::string name = stock_files::normalize_write_name(json_text(body, "name"));
  // These checks run on the normalized name before resolution, and the plan check looks at the
  // last segment, so "research/x.md" is judged as "x.md"; that catches plan names inside
  // sub-folders, which is_plan would not.
  if (text::starts_with(name, "uploads/")) throw ApiError(403, "不再接受 uploads/ 二进制文件");
  auto slash = name.rfind('/');
  if (projects::is_plan_filename(utf8::trim(slash == std::string::npos ? name : name.substr(slash + 1))))
    throw ApiError(400, PLAN_REFUSED);
  auto who = auth_local::current_identity();
  const char* bad = "stock_code 或文件名不合法";
  // Sector folders are created without a stock name; stock folders take the name from the body.
  fs::path dir = project_dir(who, code, true, is_sector_key(code) ? "" : stock_name, bad);
  ProjectFile f = resolve(dir, name, bad);
  // Checked again on the resolved file, because resolve_file may drop sub-folders and turn a
  // nested name into a top-level one.
  if (is_plan(f)) throw ApiError(400, PLAN_REFUSED);
  if (is_meta(f)) throw ApiError(400, bad);
  std::error_code ec;
  // Success is judged by the folder existing afterwards rather than by ec, so an already existing
  // folder passes.
  fs::create_directories(f.path.parent_path(), ec);
  if (!fs::is_directory(f.path.parent_path())) throw ApiError(400, "创建目录失败: " + ec.message());
  // symlink_status makes a dangling symlink count as an existing file for the overwrite check.
  if (fs::exists(fs::symlink_status(f.path, ec)) && !overwrite) throw ApiError(409, "文件已存在 (overwrite=false)");
  if (fs::is_directory(f.path, ec)) throw ApiError(400, "写文件失败: 目标是目录");
  std::optional<std::string> backup;
  // The backup is taken before the write so it holds the previous bytes, or the new-file sentinel;
  // a failed backup (nullopt) does not stop the write.
  if (snapshot) backup = stock_files::take_backup(dir, f);
  try {
    // The lock is held only for the write itself and is released when the try block ends.
    PathLock lock(f.path);
    write_file_atomic(f.path, content->get<std::string>());
  } catch (const std::exception& e) {
    throw ApiError(400, std::string("写文件失败: ") + e.what());
  }
  Json rec = stock_files::file_record(f.path, f.relative);
  Json extra = Json::object();
  // A mutation entry is attached only when a backup exists, since undo needs its id.
  if (backup) {
    rec["backup_id"] = *backup;
    extra["mutation"] = Json{{"type", "file_write"}, {"stock_code", code}, {"stock_name", stock_name},
                             {"filename", f.relative}, {"backup_id", *backup}};
  }
  return http::ok(rec, "ok", extra);
}

Response undo_route(const Request& req) {
  Json body = http::json_body(req);
  std::string backup_id = json_text(body, "backup_id");
  // The id is validated before any folder or file lookup.
  if (!stock_files::is_valid_backup_id(backup_id)) throw ApiError(400, "backup_id 不合法");
  std::string code = utf8::trim(json_text(body, "stock_code"));
  auto who = auth_local::current_identity();
  const char* bad = "stock_code 或文件名不合法";
  fs::path dir = project_dir(who, code, false, "", bad);
  // The name is normalized the same way as on write, so "notes" resolves to the same "notes.md"
  // that was backed up.
  ProjectFile f = resolve(dir, stock_files::normalize_write_name(json_text(body, "name")), bad);
  if (is_plan(f)) throw ApiError(400, PLAN_REFUSED_OTHER);
  if (is_meta(f)) throw ApiError(400, bad);
  return http::ok(stock_files::undo_write(dir, f, backup_id));
}

// Creates the project folder if needed, then checkpoints every file through take_checkpoint with
// its defaults (not redo, trimmed).
Response checkpoint_take(const Request& req) {
  Json body = http::json_body(req);
  std::string code = utf8::trim(json_text(body, "stock_code"));
  auto who = auth_local::current_identity();
  fs::path dir =
      project_dir(who, code, true, is_sector_key(code) ? "" : utf8::trim(json_text(body, "stock_name")), "stock_code 不合法");
  return http::ok(stock_files::take_checkpoint(dir));
}

Response checkpoint_restore(const Request& req) {
  Json body = http::json_body(req);
  std::string id = json_text(body, "checkpoint_id");
  std::string code = utf8::trim(json_text(body, "stock_code"));
  auto who = auth_local::current_identity();
  // The folder is not created; the checkpoint id is passed on unchecked, and restore_checkpoint
  // reports its own errors.
  auto dir = projects::stock_dir(who, code, false);
  if (!dir) throw ApiError(400, "stock_code 不合法");
  return http::ok(stock_files::restore_checkpoint(*dir, id));
}

Response delete_route(const Request& req) {
  std::string code = utf8::trim(req.query_or("stock_code"));
  auto who = auth_local::current_identity();
  const char* bad = "stock_code 或文件名不合法";
  fs::path dir = project_dir(who, code, false, "", bad);
  ProjectFile f = resolve(dir, req.query_or("name"), bad);
  if (is_plan(f)) throw ApiError(400, PLAN_REFUSED_OTHER);
  if (is_meta(f)) throw ApiError(400, bad);
  std::error_code ec;
  // symlink_status: a symlink or directory at the name is refused rather than followed.
  auto st = fs::symlink_status(f.path, ec);
  // A name that is already absent still succeeds, so repeating a delete is harmless.
  if (!fs::exists(st)) return http::ok(nullptr, "file already absent");
  if (!fs::is_regular_file(st)) throw ApiError(400, "目标不是文件");
  PathLock lock(f.path);
  // Either a false return or a set ec is reported as a failed delete.
  if (!fs::remove(f.path, ec) || ec) throw ApiError(400, "删除失败: " + ec.message());
  return http::ok(nullptr, "deleted");
}

// Renames within the project's top level only, since safe_top_filename decides the new name.
Response rename_route(const Request& req) {
  Json body = http::json_body(req);
  std::string code = utf8::trim(json_text(body, "stock_code"));
  auto who = auth_local::current_identity();
  const char* bad = "stock_code 或 old_name 不合法";
  fs::path dir = project_dir(who, code, false, "", bad);
  ProjectFile from = resolve(dir, json_text(body, "old_name"), bad);
  if (is_meta(from)) throw ApiError(400, bad);
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(from.path, ec))) throw ApiError(404, "源文件不存在");
  auto new_name = projects::safe_top_filename(json_text(body, "new_name"));
  if (!new_name) throw ApiError(400, "new_name 不合法");
  // A new name without a dot inherits the old extension, e.g. "notes.txt" renamed to "draft"
  // becomes "draft.txt"; with no old extension ".md" is added.
  if (new_name->find('.') == std::string::npos) {
    std::string ext = from.path.extension().string();
    *new_name += ext.empty() ? ".md" : ext;
  }
  // The plan check runs after the extension is added, so it sees the final name.
  if (is_plan(from) || projects::is_plan_filename(*new_name)) throw ApiError(400, PLAN_REFUSED_OTHER);
  if (is_meta_name(*new_name)) throw ApiError(400, "new_name 不合法");
  fs::path to;
  try {
    // safe_join throws when the joined path would leave the project folder; that becomes a 400.
    to = safe_join(dir, *new_name);
  } catch (const UnsafePathError&) {
    throw ApiError(400, "路径越界");
  }
  // An existing target, even a dangling symlink, is refused, because fs::rename would replace it.
  if (fs::exists(fs::symlink_status(to, ec))) throw ApiError(409, "目标文件名已存在");
  fs::rename(from.path, to, ec);
  if (ec) throw ApiError(400, "改名失败: " + ec.message());
  return http::ok(stock_files::file_record(to, *new_name));
}

Response open_folder(const Request& req) {
  Json body = http::json_body(req);
  std::string code = utf8::trim(json_text(body, "stock_code"));
  auto who = auth_local::current_identity();
  fs::path dir = project_dir(who, code, true, is_sector_key(code) ? "" : utf8::trim(json_text(body, "stock_name")),
                             "stock_code 不合法");
  std::error_code ec;
  // ec is not checked; the path is handed to the desktop opener as is.
  fs::path abs = fs::absolute(dir, ec);
  if (!process::open_with_desktop(abs.string())) throw ApiError(400, "打开文件夹失败: 没有可用的文件管理器");
  return http::ok(Json{{"path", abs.string()}});
}

}  // namespace

// The upload route stays registered but always answers 410.
void register_stock_files_routes(http::Router& router) {
  router.group("stock_files");
  router.post(route("/ensure-skeleton"), ensure_skeleton);
  router.post(route("/ensure-sector-skeleton"), ensure_sector_skeleton);
  router.get(route("/sector-key"), sector_key);
  router.get(route("/list"), list_files);
  router.get(route("/read"), read_file_route);
  router.post(route("/write"), write_route);
  router.post(route("/undo-write"), undo_route);
  router.post(route("/checkpoint/take"), checkpoint_take);
  router.post(route("/checkpoint/restore"), checkpoint_restore);
  router.post(route("/upload"), [](const Request&) { return http::err("不再接受上传文件", 410); });
  router.del(std::string(PREFIX), delete_route);
  router.post(route("/rename"), rename_route);
  router.post(route("/open-folder"), open_folder);
}

}  // namespace marlo::library
