/*
 * Fetches the skills collection from the gateway, keeps it in a process-wide cache and serves it
 * read-only through the backend interface. load_from_cloud checks the cache under its mutex,
 * otherwise runs fetch, stores the result and its load time, and hands every backend a shared
 * pointer to the same immutable map. Each path operation resolves "/<name>/SKILL.md" against that
 * map. Writes and edits are refused, and reset_skills_cache empties the cache so the next load
 * fetches again.
 */
#include "agent/runner/skills_backend.hpp"

#include <exception>
#include <mutex>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/timeutil.hpp"
#include "core/utf8.hpp"
#include "net/http_client.hpp"

namespace marlo::agent::runner {

using runtime::FileDownload;
using runtime::FileInfo;

namespace {

// Shared by every load: skills is null until a fetch succeeds, and loaded_at is the time it was
// first filled, which every FileInfo reports as its modification time.
struct Cache {
  std::mutex mu;
  std::shared_ptr<const SkillCollection> skills;
  std::string loaded_at;
};
Cache& cache() {
  // Allocated once and never deleted, so it is not destroyed at exit and stays usable for as long
  // as the process runs.
  static Cache* c = new Cache();
  return *c;
}

// Formats names as a bracketed list of quoted items for the log, e.g. {"a","b"} gives "['a', 'b']"
// and an empty list gives "[]".
std::string py_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", '" : "'") + names[i] + "'";
  return out + "]";
}

// Every failure becomes CloudSkillsLoadError: transport error, non-200 status, unparsable or
// non-object body, business code other than integer 200, missing or empty data.skills, or no entry
// that decodes.
SkillCollection fetch(const std::string& gateway_url, const std::string& user_jwt, std::chrono::milliseconds timeout) {
  const std::string url = skills_url(gateway_url);
  net::HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.headers.set("Authorization", "Bearer " + user_jwt);
  req.headers.set("Accept", "application/json");
  // One timeout bounds the connection, each read and the whole exchange.
  req.connect_timeout = timeout;
  req.read_timeout = timeout;
  req.total_timeout = timeout;
  net::HttpResponse resp;
  try {
    resp = net::perform(req);
  } catch (const net::HttpError& e) {
    // The HTTP error stays attached as the nested cause so callers can inspect its kind.
    std::throw_with_nested(CloudSkillsLoadError(
        fmt::format("拉 SKILL 失败 (网络): {} — {}: {}", url, net::error_kind_name(e.kind), e.what())));
  }
  if (resp.status != 200) {
    // Only the start of the body is quoted (cut to 200) so an error page cannot flood the message.
    throw CloudSkillsLoadError(
        fmt::format("拉 SKILL 失败 (HTTP {}): {} — body: {}", resp.status, url, utf8::cut(resp.body, 200)));
  }
  Json body;
  try {
    body = parse_json(resp.body);
  } catch (const std::exception& e) {
    throw CloudSkillsLoadError(fmt::format("拉 SKILL 失败 (JSON 解析): {}", e.what()));
  }
  if (!body.is_object()) throw CloudSkillsLoadError("拉 SKILL 失败 (JSON 解析): the answer is not a JSON object");
  const Json code = body.value("code", Json());
  // A string code such as "200" is rejected too; it is shown unquoted while other values are shown
  // as JSON.
  if (!(code.is_number_integer() && code.get<long long>() == 200)) {
    std::string code_text = code.is_string() ? code.get<std::string>() : dump_json(code);
    throw CloudSkillsLoadError(
        fmt::format("拉 SKILL 失败 (业务错误 code={}): {}", code_text, json_string(body, "msg")));
  }
  const Json data = body.value("data", Json());
  const Json skills = data.is_object() ? data.value("skills", Json()) : Json();
  if (!skills.is_object() || skills.empty()) {
    throw CloudSkillsLoadError("云端返回 skills 为空 — 服务端 agents/skills/ 目录可能没文件");
  }
  SkillCollection out;
  // An entry whose content is missing, not a string, or not valid base64 is logged and skipped
  // rather than failing the whole load.
  for (const auto& [name, entry] : skills.items()) {
    std::optional<std::string> bytes;
    std::string why = "content is missing or not text";
    if (entry.is_object() && entry.contains("content") && entry["content"].is_string()) {
      bytes = base64_decode(entry["content"].get<std::string>());
      why = "Incorrect padding or invalid character";
    }
    if (!bytes) {
      log::warn("CloudSkillsBackend", "skill {} base64 解码失败: {}", name, why);
      continue;
    }
    out[name] = std::move(*bytes);
  }
  // If every entry was skipped the load fails, so the cache is never filled with an empty
  // collection.
  if (out.empty()) throw CloudSkillsLoadError("所有 skill 都 base64 解码失败 — 服务端编码异常");
  std::vector<std::string> names;
  for (const auto& [name, text] : out) names.push_back(name);
  log::info("CloudSkillsBackend", "从云端拉了 {} 份 SKILL: {}", out.size(), py_list(names));
  return out;
}

// Keeps a lone "/" intact: "/a//" gives "/a", "/" stays "/", "" stays "".
std::string strip_trailing_slash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

std::string skills_url(const std::string& gateway_url) {
  size_t scheme = gateway_url.find("://");
  size_t host_start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t path = gateway_url.find_first_of("/?#", host_start);
  return gateway_url.substr(0, path) + "/api/agent/skills";
}

void reset_skills_cache() {
  std::lock_guard<std::mutex> g(cache().mu);
  cache().skills.reset();
  cache().loaded_at.clear();
}

std::shared_ptr<CloudSkillsBackend> CloudSkillsBackend::load_from_cloud(const std::string& gateway_url,
                                                                      const std::string& user_jwt,
                                                                      std::chrono::milliseconds timeout) {
  Cache& c = cache();
  {
    std::lock_guard<std::mutex> g(c.mu);
    if (c.skills) return std::make_shared<CloudSkillsBackend>(c.skills, c.loaded_at);
  }
  // Fetched outside the lock: two first requests may both fetch; the first
  // complete answer fills the cache and both use it.
  auto fetched = std::make_shared<const SkillCollection>(fetch(gateway_url, user_jwt, timeout));
  std::lock_guard<std::mutex> g(c.mu);
  // A fetch that throws leaves the cache empty, so the next call retries; if another thread filled
  // it meanwhile, its copy wins and this one is dropped.
  if (!c.skills) {
    c.skills = std::move(fetched);
    c.loaded_at = timeutil::now_iso();
  }
  return std::make_shared<CloudSkillsBackend>(c.skills, c.loaded_at);
}

CloudSkillsBackend::CloudSkillsBackend(std::shared_ptr<const SkillCollection> skills, std::string loaded_at)
    : skills_(std::move(skills)), loaded_at_(std::move(loaded_at)) {}

const std::string* CloudSkillsBackend::lookup(const std::string& path, std::string* name) const {
  // Exactly two segments, the second "SKILL.md".
  std::string p = path;
  if (!p.empty() && p.front() == '/') p.erase(0, 1);
  size_t slash = p.find('/');
  // Rejects deeper paths: "/a/b/SKILL.md" leaves "b/SKILL.md" after the first slash; a leading
  // slash is optional, so "a/SKILL.md" also resolves.
  if (slash == std::string::npos || p.substr(slash + 1) != "SKILL.md") return nullptr;
  std::string n = p.substr(0, slash);
  auto it = skills_->find(n);
  if (it == skills_->end()) return nullptr;
  if (name) *name = n;
  return &it->second;
}

std::vector<FileInfo> CloudSkillsBackend::ls_info(const std::string& path) {
  std::vector<FileInfo> out;
  std::string p = strip_trailing_slash(path);
  // The root lists one directory entry "/<name>/" per skill, with size 0.
  if (p.empty() || p == "/") {
    for (const auto& [name, text] : *skills_) out.push_back(FileInfo{"/" + name + "/", true, 0, loaded_at_});
    return out;
  }
  std::string rest = p.front() == '/' ? p.substr(1) : p;
  // Only the first segment counts, so "/a", "/a/" and "/a/SKILL.md" all yield the single entry for
  // skill a; an unknown name yields an empty list.
  std::string name = rest.substr(0, rest.find('/'));
  auto it = skills_->find(name);
  if (it == skills_->end()) return out;
  // Size here is the byte count of the stored text.
  out.push_back(FileInfo{"/" + name + "/SKILL.md", false, it->second.size(), loaded_at_});
  return out;
}

std::string CloudSkillsBackend::read(const std::string& file_path, std::size_t offset, std::size_t limit) {
  const std::string* text = lookup(file_path);
  if (!text) return "<error>file_not_found: " + file_path + "</error>";
  // Errors come back as tagged text in the result instead of exceptions.
  if (!utf8::is_valid(*text)) return "<error>UnicodeDecodeError: 'utf-8' codec can't decode the file</error>";
  return runtime::format_numbered(*text, offset, limit);
}

// Always refuses, whatever the path or content.
runtime::WriteResult CloudSkillsBackend::write(const std::string& file_path, const std::string&) {
  return runtime::WriteResult{"Error: skills are read-only", file_path};
}

runtime::EditResult CloudSkillsBackend::edit(const std::string& file_path, const std::string&, const std::string&,
                                             bool) {
  // Reports zero replacements alongside the refusal.
  return runtime::EditResult{"Error: skills are read-only", file_path, 0};
}

std::vector<FileInfo> CloudSkillsBackend::glob_info(const std::string& pattern, const std::string& path) {
  std::vector<FileInfo> out;
  std::string base = strip_trailing_slash(path.empty() ? "/" : path);
  // An absolute pattern is matched against the full path; a relative one is matched against the
  // path relative to base, e.g. base "/a" and "*.md" test "SKILL.md" for skill a only.
  const bool absolute = !pattern.empty() && pattern.front() == '/';
  for (const auto& [name, text] : *skills_) {
    const std::string file = "/" + name + "/SKILL.md";
    std::string_view rel = file;
    if (!absolute) {
      if (base != "/") {
        // Also checks the separator, so base "/a" does not take in "/ab/SKILL.md".
        if (file.compare(0, base.size() + 1, base + "/") != 0) continue;
        rel.remove_prefix(base.size() + 1);
      } else {
        rel.remove_prefix(1);
      }
    }
    if (!runtime::glob_match(pattern, rel)) continue;
    // The size is that of the lines joined by newlines, in characters.
    std::size_t size = 0;
    auto lines = runtime::split_lines(text);
    // E.g. lines "ab" and "c" give 2 + 1 + 1 = 4.
    for (size_t i = 0; i < lines.size(); ++i) size += utf8::length(lines[i]) + (i ? 1 : 0);
    out.push_back(FileInfo{file, false, size, loaded_at_});
  }
  return out;
}

runtime::GrepResult CloudSkillsBackend::grep_raw(const std::string& pattern, const std::string& path,
                                                 const std::string& glob) {
  runtime::GrepResult r;
  std::string base = strip_trailing_slash(path.empty() ? "/" : path);
  for (const auto& [name, text] : *skills_) {
    const std::string file = "/" + name + "/SKILL.md";
    // Scope is the root, a skill directory or its file; anything else matches nothing.
    if (base != "/" && base != "/" + name && base != file) continue;
    // A non-empty glob must match either the bare file name or "<name>/SKILL.md".
    if (!glob.empty() && !runtime::glob_match(glob, "SKILL.md") && !runtime::glob_match(glob, file.substr(1)))
      continue;
    int n = 0;
    for (std::string_view line : runtime::split_lines(text)) {
      ++n;
      // The pattern is a plain substring, not a regular expression; line numbers start at 1.
      if (line.find(pattern) != std::string_view::npos) r.matches.push_back({file, n, std::string(line)});
    }
  }
  return r;
}

// One result per requested path, in request order, including duplicates.
std::vector<FileDownload> CloudSkillsBackend::download_files(const std::vector<std::string>& paths) {
  std::vector<FileDownload> out;
  for (const auto& p : paths) {
    const std::string* text = lookup(p);
    if (text) out.push_back(FileDownload{p, *text, ""});
    else out.push_back(FileDownload{p, std::nullopt, "file_not_found"});
  }
  return out;
}

}  // namespace marlo::agent::runner
