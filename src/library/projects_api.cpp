// Route group `projects`: list, create, rename and annotate projects, and
// read and write the files at a project's top level.
#include <algorithm>
#include <array>
#include <chrono>

#include "core/auth_local.hpp"
#include "core/files.hpp"
#include "core/safe_path.hpp"
#include "core/utf8.hpp"
#include "library/library_routes.hpp"
#include "library/projects.hpp"
#include "library/text_util.hpp"

namespace marlo::library {
namespace fs = std::filesystem;
using http::ApiError;
using http::Request;
using http::Response;

namespace {

// All routes of this group sit under this prefix; route() appends each path tail to it, so
// "/files/list" becomes "/api/local/projects/files/list".
constexpr std::string_view PREFIX = "/api/local/projects";
// The extensions treated as text. A listing flags these with is_text, the read route serves only
// these, and the write route refuses any other non-empty extension.
constexpr std::array<std::string_view, 10> TEXT_EXTS = {".md", ".txt", ".json", ".yml", ".yaml",
                                                        ".csv", ".log", ".py",   ".js",  ".ts"};
constexpr const char* PLAN_REFUSED =
    "交易计划.md 不允许通过 /projects/files 修改, 必须走 /api/local/plans/with-attach";

std::string route(std::string_view tail) { return std::string(PREFIX) + std::string(tail); }

// Lowercased suffix from the last dot, dot included: "Notes.MD" gives ".md" and "README" gives "".
// Only top-level names reach it here, so a dot in a folder part cannot be picked up.
std::string ext_of(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  return text::lower_ascii(name.substr(dot));
}
bool is_text_ext(const std::string& ext) {
  return std::find(TEXT_EXTS.begin(), TEXT_EXTS.end(), ext) != TEXT_EXTS.end();
}
// Seconds since the system clock's epoch, with fractions, converted from the file clock through
// file_clock::to_sys. It uses the throwing overload, so an unreadable time raises a filesystem
// error.
double mtime_of(const fs::path& p) {
  auto t = fs::last_write_time(p);
  return std::chrono::duration<double>(std::chrono::file_clock::to_sys(t).time_since_epoch()).count();
}

// A malformed key, or one that leaves the projects folder, answers 400. A key that resolves but is
// not a directory, or cannot be checked, answers 404.
projects::ProjectRef existing_project(const Identity& who, const std::string& key) {
  auto ref = projects::parse_key(who, key);
  if (!ref) throw ApiError(400, "key 不合法");
  std::error_code ec;
  if (!fs::is_directory(ref->dir, ec)) throw ApiError(404, "项目不存在");
  return *ref;
}

// A top-level file of an existing project.
fs::path project_file(const projects::ProjectRef& ref, const std::string& name_in, std::string* name_out) {
  // name_out receives the cleaned name, so callers apply their plan, underscore and extension
  // checks to the same string that becomes the path.
  auto name = projects::safe_top_filename(name_in);
  if (!name) throw ApiError(400, "name 非法");
  *name_out = *name;
  return safe_join(ref.dir, *name);  // UnsafePathError answers 400
}

Response list_route(const Request& req) {
  auto who = auth_local::current_identity();
  // The type defaults to "all"; list_projects itself answers 400 for an unknown type.
  return http::ok(projects::list_projects(who, req.query_or("type", "all"), req.query_flag("include_archived")));
}

Response get_route(const Request& req) {
  auto who = auth_local::current_identity();
  auto ref = existing_project(who, req.query_or("key"));
  // The summary first: it writes the metadata of a folder that had none.
  Json summary = projects::summary_of(ref);
  // Loaded after summary_of so a folder that had no metadata shows the file just written; a
  // missing or corrupt file yields an empty object.
  Json meta = projects::load_meta(ref.dir).value_or(Json::object());
  return http::ok(Json{{"summary", std::move(summary)}, {"meta", std::move(meta)}});
}

Response meta_route(const Request& req) {
  Json body = http::json_body(req);
  // A missing or null patch becomes an empty object and is still passed on to patch_meta.
  Json patch = body.contains("patch") && !body["patch"].is_null() ? body["patch"] : Json::object();
  auto who = auth_local::current_identity();
  return http::ok(projects::patch_meta(who, json_text(body, "key"), patch));
}

Response ensure_route(const Request& req) {
  Json body = http::json_body(req);
  auto who = auth_local::current_identity();
  auto r = projects::ensure_project_core(who, json_text(body, "type"), json_text(body, "name"),
                                         json_text(body, "code"), json_text(body, "context"),
                                         json_text(body, "source"));
  // On failure the payload holds msg and code, which become the error message and status.
  if (!r.ok) return http::err(r.payload["msg"].get<std::string>(), r.payload["code"].get<int>());
  return http::ok(r.payload);
}

Response rename_route(const Request& req) {
  Json body = http::json_body(req);
  auto who = auth_local::current_identity();
  return http::ok(projects::rename_project(who, json_text(body, "key"), json_text(body, "new_dirname")));
}

Response files_list_route(const Request& req) {
  auto who = auth_local::current_identity();
  auto ref = existing_project(who, req.query_or("key"));
  std::vector<std::pair<std::string, Json>> items;
  std::error_code ec;
  fs::directory_iterator it(ref.dir, ec), end;
  // Only a failure to open the folder is an error; a failure during iteration just ends the loop
  // with the entries gathered so far.
  if (ec) throw ApiError(400, "读目录失败: " + ec.message());
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Names starting with '_' are hidden, such as the _project.json metadata file.
    if (name.empty() || name[0] == '_') continue;
    std::error_code e2;
    // Only regular files are listed. drop_write_leftover hides temporary files from interrupted
    // writes and may delete old ones as a side effect.
    if (!it->is_regular_file(e2) || projects::drop_write_leftover(*it)) continue;
    // An entry whose size or time cannot be read is skipped rather than failing the whole listing.
    auto size = it->file_size(e2);
    if (e2) continue;
    double mtime = 0;
    try {
      mtime = mtime_of(it->path());
    } catch (const std::exception&) {
      continue;
    }
    std::string ext = ext_of(name);
    items.emplace_back(text::lower_ascii(name), Json{{"name", name}, {"ext", ext}, {"size", size}, {"mtime", mtime},
                                                     {"is_text", is_text_ext(ext)}});
  }
  // Sorted on the ASCII-lowercased name, so "b.md" and "A.md" come out as "A.md", "b.md". The
  // stable sort keeps directory order for names that differ only in case.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json files = Json::array();
  for (auto& [_, f] : items) files.push_back(std::move(f));
  return http::ok(Json{{"key", ref.key()}, {"files", std::move(files)}});
}

Response files_read_route(const Request& req) {
  auto who = auth_local::current_identity();
  auto ref = existing_project(who, req.query_or("key"));
  std::string name;
  fs::path file = project_file(ref, req.query_or("name"), &name);
  std::error_code ec;
  // The existence check comes before the extension check, so a missing binary file answers 404,
  // not 415.
  if (!fs::is_regular_file(file, ec)) throw ApiError(404, "文件不存在");
  if (!is_text_ext(ext_of(name))) throw ApiError(415, "该文件不是文本文件, 暂不支持读");
  try {
    auto size = fs::file_size(file);
    // The limit is 1048576 bytes, which the message shows as ">1024KB".
    if (size > projects::MAX_READ_BYTES)
      throw ApiError(413, "文件太大 (>" + std::to_string(projects::MAX_READ_BYTES / 1024) + "KB), 拒绝读取");
    std::string bytes = read_file(file).value_or("");
    std::string encoding = "utf-8";
    std::string content;
    // Valid UTF-8 is returned as is. Otherwise the bytes are decoded as GBK, and if that fails
    // they are sanitized lossily; the reported encoding is "gbk" in both cases.
    if (utf8::is_valid(bytes)) {
      content = std::move(bytes);
    } else {
      encoding = "gbk";
      content = text::decode_gbk(bytes, false).value_or(utf8::sanitize(bytes));
    }
    return http::ok(Json{{"key", ref.key()},
                         {"name", name},
                         {"content", content},
                         {"size", size},
                         {"mtime", mtime_of(file)},
                         {"encoding", encoding}});
  } catch (const ApiError&) {
    // Rethrown unchanged so the 413 keeps its status instead of being turned into 400 by the
    // handler below.
    throw;
  } catch (const std::exception& e) {
    throw ApiError(400, std::string("读文件失败: ") + e.what());
  }
}

Response files_write_route(const Request& req) {
  Json body = http::json_body(req);
  auto who = auth_local::current_identity();
  auto ref = existing_project(who, json_text(body, "key"));
  std::string name;
  fs::path file = project_file(ref, json_text(body, "name"), &name);
  // The plan file is refused whatever its case or extension. Names starting with '_' are refused
  // so hidden files such as the metadata cannot be overwritten here.
  if (projects::is_plan_filename(name)) throw ApiError(400, PLAN_REFUSED);
  if (name[0] == '_') throw ApiError(400, "name 非法");
  auto content = body.find("content");
  if (content == body.end() || !content->is_string()) throw ApiError(400, "content 必须是字符串");
  std::string ext = ext_of(name);
  // A name without an extension is allowed ("notes"), while any other non-text extension ("a.exe")
  // answers 415.
  if (!ext.empty() && !is_text_ext(ext)) throw ApiError(415, "只允许写文本文件, 不允许扩展名: " + ext);
  std::error_code ec;
  if (fs::is_directory(file, ec)) throw ApiError(400, "写文件失败: 目标是目录");
  try {
    // The lock serialises writers of the same file; the atomic write replaces the file as a whole.
    PathLock lock(file);
    write_file_atomic(file, content->get<std::string>());
  } catch (const std::exception& e) {
    throw ApiError(400, std::string("写文件失败: ") + e.what());
  }
  // Failures of touch_meta are only logged, so a successful write still answers ok.
  projects::touch_meta(ref.dir);
  return http::ok(Json{{"key", ref.key()}, {"name", name}, {"size", fs::file_size(file, ec)}, {"mtime", mtime_of(file)}});
}

Response files_delete_route(const Request& req) {
  auto who = auth_local::current_identity();
  auto ref = existing_project(who, req.query_or("key"));
  std::string name;
  fs::path file = project_file(ref, req.query_or("name"), &name);
  if (projects::is_plan_filename(name)) throw ApiError(400, PLAN_REFUSED);
  if (name[0] == '_') throw ApiError(400, "name 非法");
  std::error_code ec;
  auto st = fs::symlink_status(file, ec);
  // symlink_status judges a link itself rather than its target. Deleting an absent file answers
  // ok, so repeating a delete is harmless, while a symlink or directory answers 400.
  if (!fs::exists(st)) return http::ok(nullptr, "file already absent");
  if (!fs::is_regular_file(st)) throw ApiError(400, "目标不是文件");
  if (!fs::remove(file, ec) || ec) throw ApiError(400, "删除失败: " + ec.message());
  projects::touch_meta(ref.dir);
  return http::ok(nullptr, "deleted");
}

}  // namespace

// Each handler resolves the caller's identity itself. Key-based handlers go through
// existing_project, and file handlers also go through project_file.
void register_projects_routes(http::Router& router) {
  router.group("projects");
  router.get(route("/list"), list_route);
  router.get(route("/get"), get_route);
  router.add({"PATCH"}, route("/meta"), meta_route);
  router.post(route("/ensure"), ensure_route);
  router.post(route("/rename"), rename_route);
  router.get(route("/files/list"), files_list_route);
  router.get(route("/files/read"), files_read_route);
  router.post(route("/files/write"), files_write_route);
  router.del(route("/files"), files_delete_route);
}

}  // namespace marlo::library
