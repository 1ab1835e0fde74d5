/*
 * Loads and saves the per-user feishu.json and wecom.json. Loaders tolerate missing or damaged
 * files and fill in defaults. Every writer takes the user's UserLock, calls read_for_update so a
 * damaged file stops the change, stamps updated_at and writes atomically. The Feishu app secret
 * and the WeCom webhook address are stored encrypted by secret_store, keyed by the user id; a
 * stored webhook that starts with http(s):// is read as not encrypted. Capability switches are
 * read through one rule, capability_on.
 */
#include "integrations/integration_config.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/utf8.hpp"
#include "integrations/config_file.hpp"
#include "integrations/secret_store.hpp"

namespace marlo::integrations {
namespace {

namespace fs = std::filesystem;
using config_file::Loaded;

constexpr std::string_view LOGGER = "integrations";

// Returns the trimmed user id; an empty or all-blank id throws before any path is built from it.
std::string require_user(std::string_view user_id) {
  std::string u = utf8::trim(user_id);
  if (u.empty()) throw std::invalid_argument("user_id 不能为空");
  return u;
}

// Points at the default in CAPABILITIES, or returns nullptr for a name that is not a known switch;
// callers use the null as their unknown-name test.
const bool* capability_default(std::string_view name) {
  for (const auto& [n, d] : CAPABILITIES)
    if (n == name) return &d;
  return nullptr;
}

// Fills each missing top-level field with its default and leaves present values as stored; a
// non-object input becomes the default skeleton.
Json normalize_feishu(Json cfg) {
  if (!cfg.is_object()) cfg = Json::object();
  if (!cfg.contains("app_id")) cfg["app_id"] = "";
  if (!cfg.contains("app_secret_enc")) cfg["app_secret_enc"] = "";
  if (!cfg.contains("bound_open_ids")) cfg["bound_open_ids"] = Json::array();
  if (!cfg.contains("capabilities") || !cfg["capabilities"].is_object()) cfg["capabilities"] = Json::object();
  Json& caps = cfg["capabilities"];
  // qmt_trade is removed from the switches on every load, so it never reaches readers.
  caps.erase("qmt_trade");
  // Only known switches that are absent get their default; present values are kept even when they
  // are not booleans, which capability_on later reads as off.
  for (const auto& [n, d] : CAPABILITIES)
    if (!caps.contains(n)) caps[std::string(n)] = d;
  if (!cfg.contains("enabled")) cfg["enabled"] = false;
  if (!cfg.contains("updated_at")) cfg["updated_at"] = 0;
  return cfg;
}

Json default_wecom() { return Json{{"webhook_url", ""}, {"alert_push_enabled", true}, {"updated_at", 0}}; }

// Example output with the shown table: ['alert_push', 'chat_read', 'live_trade', 'plan_read',
// 'plan_write'].
std::string capability_names() {
  std::string s = "[";
  for (const auto& [n, d] : CAPABILITIES) {
    if (s.size() > 1) s += ", ";
    s += "'" + std::string(n) + "'";
  }
  return s + "]";
}

bool looks_like_address(std::string_view v) { return v.rfind("http://", 0) == 0 || v.rfind("https://", 0) == 0; }

}  // namespace

// Each call reapplies 0700 to the folder; the chmod result is not checked.
fs::path integrations_dir(std::string_view user_id) {
  fs::path dir = paths::integrations_root(require_user(user_id));
  ::chmod(dir.c_str(), 0700);
  return dir;
}
fs::path feishu_config_path(std::string_view user_id) { return integrations_dir(user_id) / "feishu.json"; }
fs::path wecom_config_path(std::string_view user_id) { return integrations_dir(user_id) / "wecom.json"; }

// ---- feishu.json ------------------------------------------------------------------

Json load_feishu_config(std::string_view user_id) {
  // A damaged file is only warned about and read as defaults; those defaults are not written back.
  Loaded l = config_file::read(feishu_config_path(user_id));
  if (l.state == Loaded::State::damaged)
    log::warn(LOGGER, "feishu.json 无法解析, 按默认值读取: {}", l.error);
  return normalize_feishu(l.state == Loaded::State::ok ? l.object : Json::object());
}

void save_feishu_config(std::string_view user_id, Json config) {
  const fs::path path = feishu_config_path(user_id);
  config_file::UserLock lock(user_id);
  // The caller's config replaces the file as given, without normalize_feishu, once the damaged
  // check under the lock has passed.
  config_file::read_for_update(path);  // refuses over a damaged file
  config["updated_at"] = config_file::now_seconds();
  config_file::write(path, config);
}

namespace {
// Read-modify-write of feishu.json under the user's lock.
template <class F>
void update_feishu(std::string_view user_id, F&& change) {
  const fs::path path = feishu_config_path(user_id);
  config_file::UserLock lock(user_id);
  // Normalizing first means the callback sees every field present; a missing file starts from the
  // default skeleton.
  Json cfg = normalize_feishu(config_file::read_for_update(path));
  // A false return skips the timestamp and the write.
  if (!change(cfg)) return;
  cfg["updated_at"] = config_file::now_seconds();
  config_file::write(path, cfg);
}
}  // namespace

void set_feishu_credentials(std::string_view user_id, std::string_view app_id, std::string_view app_secret) {
  const std::string id = utf8::trim(app_id);
  const std::string secret = utf8::trim(app_secret);
  if (id.empty() || secret.empty()) throw std::invalid_argument("app_id / app_secret 不能为空");
  const std::string user = require_user(user_id);
  // Encryption happens before the lock is taken and is keyed by the trimmed user id, the same key
  // get_feishu_credentials decrypts with.
  const std::string token = secret_store::encrypt(secret, user);
  update_feishu(user, [&](Json& cfg) {
    cfg["app_id"] = id;
    cfg["app_secret_enc"] = token;
    return true;
  });
}

std::optional<std::pair<std::string, std::string>> get_feishu_credentials(std::string_view user_id) {
  Json cfg = load_feishu_config(user_id);
  const std::string id = json_string(cfg, "app_id");
  const std::string enc = json_string(cfg, "app_secret_enc");
  if (id.empty() || enc.empty()) return std::nullopt;
  return std::make_pair(id, secret_store::decrypt(enc, require_user(user_id)));
}

bool clear_feishu_credentials(std::string_view user_id) {
  config_file::UserLock lock(user_id);
  std::error_code ec;
  // Removal errors are folded into false, as is a file that did not exist. It also works over a
  // damaged file, which is how such a file gets cleared before new settings are saved.
  return fs::remove(feishu_config_path(user_id), ec);
}

bool capability_on(const Json& capabilities, std::string_view name) {
  const bool* def = capability_default(name);
  if (!def) return false;
  // A capabilities value that is not an object falls back to each switch's default.
  if (!capabilities.is_object()) return *def;
  auto it = capabilities.find(name);
  if (it == capabilities.end()) return *def;
  // Example: live_trade stored as 1 or "true" reads as off, while a missing live_trade reads as
  // its default, false.
  return it->is_boolean() && it->get<bool>();
}

Json read_capabilities(std::string_view user_id) {
  Json cfg = load_feishu_config(require_user(user_id));
  Json out = Json::object();
  for (const auto& [n, d] : CAPABILITIES) out[std::string(n)] = capability_on(cfg["capabilities"], n);
  return out;
}

bool get_capability(std::string_view user_id, std::string_view name) {
  // Unknown names return false without reading the file.
  if (!capability_default(name)) return false;
  return capability_on(load_feishu_config(user_id)["capabilities"], name);
}

void set_capability(std::string_view user_id, std::string_view name, bool value) {
  if (!capability_default(name))
    throw std::invalid_argument("未知 capability: " + std::string(name) + " (可选: " + capability_names() + ")");
  update_feishu(user_id, [&](Json& cfg) {
    // Stored as a JSON boolean, so capability_on reads it back exactly.
    cfg["capabilities"][std::string(name)] = value;
    return true;
  });
}

void set_enabled(std::string_view user_id, bool enabled) {
  update_feishu(user_id, [&](Json& cfg) {
    cfg["enabled"] = enabled;
    return true;
  });
}

// ---- wecom.json ---------------------------------------------------------------------

bool is_valid_wecom_webhook(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.substr(0, scheme.size()) != scheme) return false;
  // Control characters, space, DEL and backslash are refused anywhere in the address, query
  // included.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F || c == '\\') return false;
  std::string_view rest = url.substr(scheme.size());
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string host;
  for (char c : authority) host.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (host != WECOM_API_HOST) return false;  // also refuses user info ('@') and ports (':')
  // A host with no path, or followed directly by ? or #, is refused.
  if (end == std::string_view::npos || rest[end] != '/') return false;
  std::string_view path = rest.substr(end);
  path = path.substr(0, path.find_first_of("?#"));
  // The path must equal the send path or continue it with a slash: "/cgi-bin/webhook/send?key=k"
  // passes and "/cgi-bin/webhook/sendx" fails.
  return path.substr(0, WECOM_WEBHOOK_PATH.size()) == WECOM_WEBHOOK_PATH &&
         (path.size() == WECOM_WEBHOOK_PATH.size() || path[WECOM_WEBHOOK_PATH.size()] == '/');
}

std::string wecom_webhook_error() {
  return "企微 webhook URL 格式错误, 应该是 https://" + std::string(WECOM_API_HOST) + std::string(WECOM_WEBHOOK_PATH) +
         "?key=...";
}

Json load_wecom_config(std::string_view user_id) {
  const std::string user = require_user(user_id);
  Loaded l = config_file::read(wecom_config_path(user));
  Json cfg = default_wecom();
  // Stored fields overlay the defaults one key at a time, so extra keys survive and missing ones
  // keep their defaults.
  if (l.state == Loaded::State::ok)
    for (auto it = l.object.begin(); it != l.object.end(); ++it) cfg[it.key()] = it.value();
  else if (l.state == Loaded::State::damaged)
    log::warn(LOGGER, "wecom.json 无法解析, 按默认值读取: {}", l.error);
  std::string stored = json_string(cfg, "webhook_url");
  // A non-empty value without the http(s):// prefix is decrypted; a plain stored address is
  // returned as it is.
  if (!stored.empty() && !looks_like_address(stored)) {
    try {
      stored = secret_store::decrypt(stored, user);
    } catch (const std::exception& e) {
      log::warn(LOGGER, "wecom webhook 解密失败: {}", e.what());
      // A failed decrypt empties the address instead of throwing.
      stored.clear();
    }
  }
  cfg["webhook_url"] = stored;
  return cfg;
}

void save_wecom_config(std::string_view user_id, Json config) {
  const std::string user = require_user(user_id);
  const fs::path path = wecom_config_path(user);
  if (!config.is_object()) config = Json::object();
  std::string url = utf8::trim(json_string(config, "webhook_url"));
  // Only a plain address is checked and encrypted; a non-empty value without the prefix is stored
  // unchanged, and an empty one stays empty.
  if (looks_like_address(url)) {
    if (!is_valid_wecom_webhook(url)) throw std::invalid_argument(wecom_webhook_error());
    url = secret_store::encrypt(url, user);
  }
  config["webhook_url"] = url;
  // Checking and encryption happen before the lock; the lock spans the damaged-file check and the
  // write.
  config_file::UserLock lock(user);
  config_file::read_for_update(path);
  config["updated_at"] = config_file::now_seconds();
  config_file::write(path, config);
}

void set_wecom_webhook(std::string_view user_id, std::string_view url) {
  const std::string user = require_user(user_id);
  const std::string clean = utf8::trim(url);
  // An empty address is accepted and clears the webhook.
  if (!clean.empty() && !is_valid_wecom_webhook(clean)) throw std::invalid_argument(wecom_webhook_error());
  const fs::path path = wecom_config_path(user);
  config_file::UserLock lock(user);
  Json cfg = default_wecom();
  Json stored = config_file::read_for_update(path);
  // Keeps the other stored fields, such as alert_push_enabled, and adds defaults for any that are
  // missing.
  for (auto it = stored.begin(); it != stored.end(); ++it) cfg[it.key()] = it.value();
  // An empty address is stored as "" rather than as an encrypted token.
  cfg["webhook_url"] = clean.empty() ? std::string() : secret_store::encrypt(clean, user);
  cfg["updated_at"] = config_file::now_seconds();
  config_file::write(path, cfg);
}

bool clear_wecom_webhook(std::string_view user_id) {
  config_file::UserLock lock(user_id);
  std::error_code ec;
  // As with feishu.json, a missing file or a removal error gives false.
  return fs::remove(wecom_config_path(user_id), ec);
}

}  // namespace marlo::integrations
