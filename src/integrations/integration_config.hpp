#pragma once
// Per-user IM configuration in the user's integrations folder (shared by both
// trade modes): feishu.json (app credentials, bound Feishu users, capability
// switches, whether the bot runs) and wecom.json (the group-robot webhook).
//
// Safety: the folder is owner-only (0700) and the files 0600; each change
// holds the user's integrations lock from read to rename, writes a uniquely
// named temporary file and renames it over the target; and a file that exists
// but does not parse is never saved over (it may hold credentials and
// bindings): changes refuse with ConfigError until it is cleared. Reads of
// such a file give the defaults.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace marlo::integrations {

struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The published address prefix of WeCom group robots.
inline constexpr std::string_view WECOM_API_HOST = "qyapi.weixin.qq.com";
inline constexpr std::string_view WECOM_WEBHOOK_PATH = "/cgi-bin/webhook/send";

// Capability switches, sorted by name, with their defaults.
inline constexpr std::pair<std::string_view, bool> CAPABILITIES[] = {
    {"alert_push", true}, {"chat_read", true}, {"live_trade", false}, {"plan_read", true}, {"plan_write", false}};

std::filesystem::path integrations_dir(std::string_view user_id);  // created 0700
std::filesystem::path feishu_config_path(std::string_view user_id);
std::filesystem::path wecom_config_path(std::string_view user_id);

// ---- feishu.json --------------------------------------------------------------

// The file with defaults for missing fields (obsolete capabilities dropped);
// the default skeleton for a missing or unreadable file (never written back).
Json load_feishu_config(std::string_view user_id);
// Sets updated_at and replaces the file. Throws ConfigError over a damaged file.
void save_feishu_config(std::string_view user_id, Json config);

void set_feishu_credentials(std::string_view user_id, std::string_view app_id, std::string_view app_secret);
// (app id, clear secret); nullopt when either is missing. A secret that does
// not decrypt throws the secret store's error.
std::optional<std::pair<std::string, std::string>> get_feishu_credentials(std::string_view user_id);
// Deletes feishu.json (credentials, bindings, switches, enabled).
bool clear_feishu_credentials(std::string_view user_id);

// One rule for what counts as on, for every reader: a switch stored as JSON
// true is on, as false off; a missing switch takes its default; any other
// value (a number, a text, null) is off, so a hand-edited or damaged switch
// never opens a write.
bool capability_on(const Json& capabilities, std::string_view name);
// The five switches of the user as {name: bool} by that rule (the IM
// capability table of the assistant's prompt). Throws on an invalid user id.
Json read_capabilities(std::string_view user_id);
// One switch by that rule; false for an unknown name (the tools' gate).
bool get_capability(std::string_view user_id, std::string_view name);
void set_capability(std::string_view user_id, std::string_view name, bool value);
void set_enabled(std::string_view user_id, bool enabled);

// ---- wecom.json ---------------------------------------------------------------

// {webhook_url (clear), alert_push_enabled, updated_at}; defaults when missing
// or unreadable. A stored address that does not decrypt reads as "".
Json load_wecom_config(std::string_view user_id);
// Sets updated_at and replaces the file; a clear webhook address is checked
// and stored encrypted.
void save_wecom_config(std::string_view user_id, Json config);
void set_wecom_webhook(std::string_view user_id, std::string_view url);
bool clear_wecom_webhook(std::string_view user_id);

// An https address on the WeCom host, no user info, no port, path beginning
// with the robot's send path. Senders check it again before every send.
bool is_valid_wecom_webhook(std::string_view url);
std::string wecom_webhook_error();

}  // namespace marlo::integrations
