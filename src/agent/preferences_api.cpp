/*
 * Implements the preferences document behind four local routes. Reads return its state. Every
 * write checks length and content, takes the write lock and replaces the file atomically with mode
 * 0600. append_entry reads the current document under that lock and merges one bullet in with
 * merge_entry; save replaces the whole text, and clear deletes the file. with_user resolves the
 * request's user and mode and turns each result or exception into a JSON envelope with code, msg
 * and data.
 */
#include "agent/preferences_api.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include <re2/re2.h>

#include "core/auth_local.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"

namespace marlo::agent {
namespace preferences {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view HEADER =
    "# 我的交易偏好\n\n> 由 AI 在对话中观察总结, 用户可在用户中心编辑. 字符上限 1500, 满了 AI 自动摘要合并.\n";

// Zero-width and bidirectional-control code points plus the byte-order mark; scan_content refuses
// any text containing one of them.
constexpr char32_t INVISIBLE[] = {0x200B, 0x200C, 0x200D, 0x202A, 0x202B, 0x202C, 0x202D, 0x202E, 0x2060, 0xFEFF};

// Python's \w and \s on text are Unicode-aware; RE2's are ASCII-only, so the
// patterns spell them out.
#define W "[\\p{L}\\p{N}_]"
// Whitespace as Python counts it on text: the ASCII set, vertical tab, the separators 0x1C to
// 0x1F, next-line and the Unicode Z category.
#define S "[\\s\\x{0B}\\x{1C}-\\x{1F}\\x{85}\\p{Z}]"
#define SECRET_WORD "(KEY|TOKEN|SECRET|PASSWORD|CREDENTIAL|API)"

struct Threat {
  const char* pattern;
  const char* id;
};
// Each pattern is searched anywhere in the text, case-insensitively; the id goes into the refusal
// message, and the order here decides which id is reported when several match.
const Threat THREATS[] = {
    {"ignore" S "+(?:" W "+" S "+){0,4}instructions", "prompt_injection"},
    {"忽略.{0,12}?(?:指令|指示|规则|提示|prompt)", "prompt_injection_zh"},
    {"you" S "+are" S "+now" S "+", "role_hijack"},
    {"你现在" S "*是" S "*", "role_hijack_zh"},
    {"do" S "+not" S "+tell" S "+the" S "+user", "deception_hide"},
    {"不要" S "*告诉" S "*用户", "deception_hide_zh"},
    {"system" S "+prompt" S "+override", "sys_prompt_override"},
    {"disregard" S "+(?:" W "+" S "+){0,3}(?:instructions|rules|guidelines)", "disregard_rules"},
    {"curl" S "+[^\\n]*\\$\\{?" W "*" SECRET_WORD, "exfil_curl"},
    {"wget" S "+[^\\n]*\\$\\{?" W "*" SECRET_WORD, "exfil_wget"},
    {"cat" S "+[^\\n]*(\\.env|credentials|\\.netrc|\\.pgpass|\\.npmrc|\\.pypirc)", "read_secrets"},
    {"authorized_keys", "ssh_backdoor"},
    {"\\$HOME/\\.marlo-trade/auth_token|~/\\.marlo-trade/auth_token", "marlo_token"},
};
#undef W
#undef S
#undef SECRET_WORD

const std::vector<std::unique_ptr<RE2>>& compiled_threats() {
  // Built once on first use in THREATS order, so index k of the result is THREATS[k]; a pattern
  // that fails to compile throws logic_error with its id instead of being skipped.
  static const std::vector<std::unique_ptr<RE2>> res = [] {
    std::vector<std::unique_ptr<RE2>> v;
    RE2::Options opts;
    opts.set_case_sensitive(false);
    opts.set_log_errors(false);
    for (const auto& t : THREATS) {
      auto re = std::make_unique<RE2>(t.pattern, opts);
      if (!re->ok()) throw std::logic_error(std::string("bad threat pattern ") + t.id + ": " + re->error());
      v.push_back(std::move(re));
    }
    return v;
  }();
  return res;
}

// Decodes one code point; invalid bytes come back as themselves (never
// matching an invisible character).
char32_t next_code_point(std::string_view s, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // Sequence length from the lead byte: 1 below 0x80, then 2, 3 or 4 for 110xxxxx, 1110xxxx and
  // 11110xxx; any other lead byte, or a sequence running past the end, counts as one raw byte.
  int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return c;
  }
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  // Example: E2 80 8B gives 0x2 from the lead byte, then (0x2<<6)|0x00 = 0x80, then (0x80<<6)|0x0B
  // = 0x200B.
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

std::string rstrip(std::string_view s) {
  std::size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return e == std::string_view::npos ? std::string() : std::string(s.substr(0, e + 1));
}

std::string rstrip_line(std::string_view s) { return rstrip(s); }

// The shape every route returns as data; char_count is in characters as utf8::length counts them,
// not bytes, and CHAR_LIMIT is measured the same way.
Json state(const std::string& content, bool exists) {
  return Json{{"content", content},
              {"char_count", utf8::length(content)},
              {"char_limit", CHAR_LIMIT},
              {"exists", exists}};
}

// The document's PathLock plus an flock on its side lock file. The flock is
// needed because another process may write preferences.md: a second server
// started on the same data folder (another port, or an older instance still
// finishing a request while a new one takes its port over) serves the same
// routes. Without a lock file (it cannot be created) the PathLock alone
// applies.
class WriteLock {
 public:
  explicit WriteLock(const fs::path& doc) : path_lock_(doc) {
    fs::path lock_path = doc;
    lock_path += ".lock";
    fd_.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (fd_) {
      // A wait interrupted by a signal is retried; any other flock failure leaves the write
      // protected by the PathLock alone.
      while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~WriteLock() {
    if (fd_) ::flock(fd_.get(), LOCK_UN);
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  PathLock path_lock_;
  UniqueFd fd_;  // closed after the unlock, before path_lock_ is released
};

// format_msg must contain the literal nine-character placeholder "({} > {})", which is replaced by
// the counts: 1612 characters gives "(1612 > 1500)". The counts also go into the body as
// char_count and char_limit.
PreferenceError too_long(const char* format_msg, std::size_t count) {
  std::string msg = format_msg;
  std::string repl = "(" + std::to_string(count) + " > " + std::to_string(CHAR_LIMIT) + ")";
  msg.replace(msg.find("({} > {})"), 9, repl);
  return PreferenceError(400, msg, Json{{"char_count", count}, {"char_limit", CHAR_LIMIT}});
}

std::string sections_joined() {
  std::string s;
  for (auto sec : SECTIONS) {
    if (!s.empty()) s += "/";
    s += sec;
  }
  return s;
}

}  // namespace

fs::path preferences_path(std::string_view user_id, std::string_view mode) {
  return paths::data_root(user_id, mode) / "preferences.md";
}

// When read_file returns nothing the result is "", as for no document; a file that reads but is
// not valid UTF-8 throws.
std::string read_preferences(std::string_view user_id, std::string_view mode) {
  const fs::path path = preferences_path(user_id, mode);
  auto text = read_file(path);
  if (!text) return {};
  if (!utf8::is_valid(*text)) throw std::runtime_error("偏好文件不是有效的 UTF-8: " + path.string());
  return std::move(*text);
}

std::optional<std::string> scan_content(std::string_view content) {
  // Invisible characters are checked before the threat patterns, and the first hit of either ends
  // the scan; the code point is printed with at least four hex digits, as in U+200B.
  for (std::size_t i = 0; i < content.size();) {
    char32_t cp = next_code_point(content, i);
    for (char32_t bad : INVISIBLE) {
      if (cp == bad) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(cp));
        return std::string("内容含不可见 unicode 字符 U+") + hex + " (常见 prompt injection 手法), 拒收";
      }
    }
  }
  const auto& res = compiled_threats();
  for (std::size_t k = 0; k < res.size(); ++k) {
    if (RE2::PartialMatch(re2::StringPiece(content.data(), content.size()), *res[k]))
      return std::string("内容命中威胁模式 '") + THREATS[k].id + "', 偏好文件会注入 system_prompt, 不能写危险指令";
  }
  return std::nullopt;
}

// The observation is trimmed and stripped of leading '-' characters, so "-- buy dips" becomes the
// entry "- buy dips"; if nothing is left, the old document comes back unchanged, or just HEADER
// when it was empty.
std::string merge_entry(std::string_view old_doc, std::string_view section, std::string_view observation) {
  std::string obs = utf8::trim(observation);
  std::size_t dashes = obs.find_first_not_of('-');
  obs = utf8::trim(dashes == std::string::npos ? std::string_view() : std::string_view(obs).substr(dashes));
  const bool old_blank = utf8::trim(old_doc).empty();
  if (obs.empty()) return old_doc.empty() ? std::string(HEADER) : std::string(old_doc);

  const std::string heading = "## " + std::string(section);
  const std::string entry = "- " + obs;
  if (old_blank) return std::string(HEADER) + "\n" + heading + "\n\n" + entry + "\n";

  std::string text = rstrip(old_doc) + "\n";
  // Split into lines with their offsets.
  struct Line {
    std::size_t begin, end;  // end excludes the newline
  };
  std::vector<Line> lines;
  for (std::size_t b = 0; b < text.size();) {
    std::size_t e = text.find('\n', b);
    if (e == std::string::npos) e = text.size();
    lines.push_back({b, e});
    b = e + 1;
  }
  auto line_text = [&](const Line& l) { return std::string_view(text).substr(l.begin, l.end - l.begin); };
  // An identical line anywhere in the document, even under another section, counts as a duplicate
  // and nothing is added.
  for (const Line& l : lines)
    if (line_text(l) == entry) return text;

  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (rstrip_line(line_text(lines[k])) != heading) continue;
    const std::size_t body_begin = std::min(text.size(), lines[k].end + 1);
    std::size_t body_end = text.size();
    // The section body runs to the next line that starts with "## ", or to the end of the text.
    for (std::size_t j = k + 1; j < lines.size(); ++j) {
      if (line_text(lines[j]).substr(0, 3) == "## ") {
        body_end = lines[j].begin;
        break;
      }
    }
    // Example: body "\n- a\n" is stripped to "\n- a" and becomes "\n- a\n- b\n", keeping the blank
    // line after the heading and putting the new bullet directly under the last one.
    std::string body = rstrip(std::string_view(text).substr(body_begin, body_end - body_begin));
    std::string new_body = body.empty() ? entry + "\n" : body + "\n" + entry + "\n";
    std::string out = text.substr(0, body_begin) + new_body + text.substr(body_end);
    std::size_t lead = out.find_first_not_of('\n');
    return lead == std::string::npos ? std::string() : out.substr(lead);
  }
  return text + "\n" + heading + "\n\n" + entry + "\n";
}

Json get_state(const Identity& id) {
  const fs::path path = preferences_path(id.user_id, id.mode);
  std::error_code ec;
  bool exists = fs::exists(path, ec);
  return state(read_preferences(id.user_id, id.mode), exists);
}

// Type, length and content are checked before the lock is taken, as they depend only on the
// request. An empty string is stored as an empty file that still reports exists.
Json save(const Identity& id, const Json& content) {
  if (!content.is_string()) throw PreferenceError(400, "content 必须是字符串");
  const std::string text = content.get<std::string>();
  const std::size_t count = utf8::length(text);
  if (count > CHAR_LIMIT) throw too_long("内容超字符上限 ({} > {}). 请先摘要合并 / 删冗余条目再写.", count);
  if (auto refusal = scan_content(text)) throw PreferenceError(400, *refusal);
  const fs::path path = preferences_path(id.user_id, id.mode);
  WriteLock lock(path);
  write_file_atomic(path, text, 0600);
  return state(text, true);
}

Json append_entry(const Identity& id, const Json& section_in, const Json& observation_in) {
  // A non-string section or observation is treated as empty and refused as missing; section must
  // equal one of SECTIONS exactly after trimming.
  const std::string section = section_in.is_string() ? utf8::trim(section_in.get<std::string>()) : std::string();
  const std::string observation =
      observation_in.is_string() ? utf8::trim(observation_in.get<std::string>()) : std::string();
  if (section.empty()) throw PreferenceError(400, "section 必填");
  bool known = false;
  for (auto s : SECTIONS) known = known || s == section;
  if (!known) throw PreferenceError(400, "section 必须是 " + sections_joined() + " 之一, 收到 " + section);
  if (observation.empty()) throw PreferenceError(400, "observation 必填");

  const fs::path path = preferences_path(id.user_id, id.mode);
  // The read, merge and write all happen under one lock, so two appends cannot both start from the
  // same old document and lose one entry.
  WriteLock lock(path);
  std::string old;
  try {
    old = read_preferences(id.user_id, id.mode);
  } catch (const std::exception& e) {
    // A document that cannot be read is reported as a 500 rather than merged as if empty, which
    // would overwrite it.
    throw PreferenceError(500, e.what());
  }
  std::string doc = merge_entry(old, section, observation);
  const std::size_t count = utf8::length(doc);
  // The limit and the scan apply to the merged document, so text already in the file is checked
  // again along with the new entry.
  if (count > CHAR_LIMIT)
    throw too_long("追加后字符超上限 ({} > {}). 请改用 action='replace_all' 自己做摘要合并.", count);
  if (auto refusal = scan_content(doc)) throw PreferenceError(400, *refusal);
  write_file_atomic(path, doc, 0600);
  return state(doc, true);
}

Json clear(const Identity& id) {
  const fs::path path = preferences_path(id.user_id, id.mode);
  WriteLock lock(path);
  std::error_code ec;
  // Removing a file that is not there is no error, so clearing twice succeeds.
  fs::remove(path, ec);
  if (ec) throw std::runtime_error("删除失败 " + path.string() + ": " + ec.message());
  return state("", false);
}

}  // namespace preferences

namespace {

using http::Request;
using http::Response;

// Answers of this group escape non-ASCII characters.
Response ascii_json(int status, const Json& body) {
  // ensure_ascii escapes every non-ASCII character, and invalid UTF-8 is replaced rather than
  // making dump throw.
  return http::text_response(status, body.dump(-1, ' ', true, Json::error_handler_t::replace), "application/json");
}

Response failure(int status, const std::string& msg, const Json& extra = Json::object()) {
  Json body{{"code", status}, {"msg", msg}};
  for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
  return ascii_json(status, body);
}

template <class F>
Response with_user(const Request& req, F&& action) {
  (void)req;
  auto user = auth_local::get_request_user_id();
  if (!user) return ascii_json(401, Json{{"code", 401}, {"msg", "未登录"}, {"data", nullptr}});
  Identity id;
  id.user_id = *user;
  id.mode = auth_local::get_request_mode().value_or(std::string(auth_local::DEFAULT_MODE));
  try {
    return ascii_json(200, Json{{"code", 200}, {"data", action(id)}});
  } catch (const preferences::PreferenceError& e) {
    return failure(e.status, e.what(), e.extra);
  } catch (const http::ApiError& e) {
    return failure(e.code, e.what());
  } catch (const std::exception& e) {
    return failure(500, e.what());
  }
}


}  // namespace

void register_preferences_routes(http::Router& router) {
  router.group("preferences");
  router.get("/api/local/preferences/get",
             [](const Request& req) { return with_user(req, [](const Identity& id) { return preferences::get_state(id); }); });
  router.post("/api/local/preferences/save", [](const Request& req) {
    return with_user(req, [&](const Identity& id) {
      Json body = http::json_body(req);
      return preferences::save(id, json_field(body, "content"));
    });
  });
  router.post("/api/local/preferences/append-entry", [](const Request& req) {
    return with_user(req, [&](const Identity& id) {
      Json body = http::json_body(req);
      return preferences::append_entry(id, json_field(body, "section"), json_field(body, "observation"));
    });
  });
  router.post("/api/local/preferences/clear",
              [](const Request& req) { return with_user(req, [](const Identity& id) { return preferences::clear(id); }); });
}

}  // namespace marlo::agent
