/*
 * Works out who a call acts for from a JWT whose payload is read without any signature check:
 * inside an HTTP request the token comes from the Bearer header in the thread's request context,
 * elsewhere from MARLO_AUTH_TOKEN or the auth_token file under the data root. An explicit argument
 * to the resolve functions takes precedence over the token.
 */
#include "core/auth_local.hpp"

#include <cstdlib>

#include "core/base64.hpp"
#include "core/data_home.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/pyfmt.hpp"
#include "core/utf8.hpp"

namespace marlo {

namespace request_context {
namespace {
thread_local const Data* t_current = nullptr;
}
// Scopes nest: each saves the previous thread pointer and restores it on destruction, and the
// current pointer refers to this Scope's own data_, so it is valid only while the Scope lives.
Scope::Scope(Data data) : previous_(t_current), data_(std::move(data)) { t_current = &data_; }
Scope::~Scope() { t_current = previous_; }
const Data* current() { return t_current; }
}  // namespace request_context

namespace auth_local {
namespace {

constexpr const char* UNRESOLVED_MESSAGE =
    "[paths] 解不出 user_id: 请求没 Bearer 头 / daemon 没 env+auth_token. 调方应当: (a) 显式传 "
    "user_id, 或 (b) HTTP 请求走 authFetch 带 Bearer, 或 (c) daemon 启动前确保 数据根/auth_token "
    "文件就绪.";


std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

bool is_valid_mode(std::string_view mode) { return mode == "live" || mode == "sim"; }

// A shape check, not validation: at least 20 characters, exactly two dots, and starting with "ey",
// as the base64url form of a JSON header opening with {" does.
bool looks_like_jwt(std::string_view token) {
  if (token.size() < 20) return false;
  size_t dots = 0;
  for (char c : token)
    if (c == '.') ++dots;
  if (dots != 2) return false;
  return token.substr(0, 2) == "ey";
}

Json decode_jwt_payload_unverified(std::string_view token) {
  auto fail = [&](std::string_view why) {
    log::debug("auth_local", "decode JWT 失败: {}", why);
    return Json::object();
  };
  if (token.empty()) return fail("empty token");
  size_t first = token.find('.');
  if (first == std::string_view::npos) return fail("not enough segments");
  size_t second = token.find('.', first + 1);
  // Takes the second segment; without a second dot it runs to the end, so "a.b" yields "b".
  std::string_view part = token.substr(first + 1, second == std::string_view::npos ? std::string_view::npos
                                                                                   : second - first - 1);
  auto raw = base64url_decode(part);
  if (!raw) return fail("bad base64");
  if (!utf8::is_valid(*raw)) return fail("payload is not UTF-8");
  auto parsed = try_parse_json(*raw);
  if (!parsed) return fail("payload is not JSON");
  // Valid JSON that is not an object also yields an empty object, without a log line.
  if (!parsed->is_object()) return Json::object();
  return *parsed;
}

std::string extract_request_token() {
  if (const auto* ctx = request_context::current()) {
    const std::string& h = ctx->authorization;
    // Inside a request only the header counts, never the daemon token: a missing, non-Bearer or
    // malformed header gives an empty token. The "Bearer " prefix is matched case-sensitively.
    if (h.rfind("Bearer ", 0) != 0) return "";
    std::string token = utf8::trim(std::string_view(h).substr(7));
    return looks_like_jwt(token) ? token : "";
  }
  return daemon_token();
}

std::string daemon_token() {
  // The environment variable wins over the file, but only when it looks like a JWT; otherwise the
  // file is tried.
  if (const char* env = std::getenv("MARLO_AUTH_TOKEN")) {
    std::string token = utf8::trim(env);
    if (looks_like_jwt(token)) return token;
  }
  try {
    auto text = read_file(data_home() / "auth_token");
    if (text) {
      std::string token = utf8::trim(*text);
      if (looks_like_jwt(token)) return token;
    }
  } catch (const std::exception&) {
    // an unreadable file counts as no token
  }
  return "";
}

bool is_safe_user_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  if (utf8::length(id) > 128 || !utf8::is_valid(id)) return false;
  for (unsigned char c : id) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::optional<std::string> user_id_from_token(std::string_view token) {
  if (token.empty()) return std::nullopt;
  Json payload = decode_jwt_payload_unverified(token);
  const Json* claim = nullptr;
  // "sub" is preferred when truthy; "user_id" is tried only otherwise, and a scalar claim is
  // turned into text by py::str.
  if (auto it = payload.find("sub"); it != payload.end() && json_truthy(*it)) claim = &*it;
  else if (auto it2 = payload.find("user_id"); it2 != payload.end() && json_truthy(*it2)) claim = &*it2;
  if (!claim || claim->is_object() || claim->is_array()) return std::nullopt;
  std::string id = py::str(*claim);
  if (!is_safe_user_id(id)) return std::nullopt;
  return id;
}

std::optional<std::string> mode_from_token(std::string_view token) {
  if (token.empty()) return std::nullopt;
  Json payload = decode_jwt_payload_unverified(token);
  auto it = payload.find("mode");
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  // Trimmed and lowered before the check, so " LIVE " gives "live"; anything else gives nullopt.
  std::string mode = lower_ascii(utf8::trim(it->get<std::string>()));
  if (!is_valid_mode(mode)) return std::nullopt;
  return mode;
}

std::optional<std::string> get_request_user_id() { return user_id_from_token(extract_request_token()); }
std::optional<std::string> get_request_mode() { return mode_from_token(extract_request_token()); }

UnresolvedUserError::UnresolvedUserError() : std::runtime_error(UNRESOLVED_MESSAGE) {}

std::string resolve_user_id(std::string_view user_id) {
  std::string explicit_id = utf8::trim(user_id);
  if (!explicit_id.empty()) {
    // An explicit but unsafe id throws instead of falling back to the token.
    if (!is_safe_user_id(explicit_id)) throw UnresolvedUserError();
    return explicit_id;
  }
  if (auto id = get_request_user_id()) return *id;
  throw UnresolvedUserError();
}

std::string resolve_mode(std::string_view mode) {
  // An explicit mode is not trimmed or lowered: "Live" is ignored and the token or DEFAULT_MODE
  // decides.
  if (is_valid_mode(mode)) return std::string(mode);
  if (auto m = get_request_mode()) return *m;
  return std::string(DEFAULT_MODE);
}

Identity current_identity() {
  std::string token = extract_request_token();
  auto user = user_id_from_token(token);
  // Throws when the token names no usable user; the locale comes only from a request context.
  if (!user) throw UnresolvedUserError();
  Identity id;
  id.user_id = *user;
  id.mode = mode_from_token(token).value_or(std::string(DEFAULT_MODE));
  id.token = token;
  if (const auto* ctx = request_context::current()) id.locale = ctx->locale;
  return id;
}

// Reads only the daemon token, returning nullopt instead of throwing, and sets no locale.
std::optional<Identity> daemon_identity() {
  std::string token = daemon_token();
  auto user = user_id_from_token(token);
  if (!user) return std::nullopt;
  Identity id;
  id.user_id = *user;
  id.mode = mode_from_token(token).value_or(std::string(DEFAULT_MODE));
  id.token = token;
  return id;
}

}  // namespace auth_local
}  // namespace marlo
