#pragma once
// The user's trading preferences: one short Markdown document per user and
// trade mode (preferences.md in the mode's data folder). It goes into the
// model's context, so every write is limited to 1500 characters and screened
// for invisible characters and prompt-injection / exfiltration patterns.
//
// Every write (save, clear, append) holds the document's PathLock (parallel
// tool calls in this process) and an exclusive flock on preferences.md.lock
// (another server process on the same data folder), so that no write loses
// another.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/identity.hpp"
#include "core/json.hpp"
#include "http/router.hpp"

namespace marlo::agent {

// Route group `preferences`: /api/local/preferences/{get,save,append-entry,clear}.
void register_preferences_routes(http::Router& router);

namespace preferences {

inline constexpr std::size_t CHAR_LIMIT = 1500;
inline constexpr std::array<std::string_view, 4> SECTIONS = {"风险偏好", "操作风格", "不要做的事", "已知背景"};

std::filesystem::path preferences_path(std::string_view user_id = {}, std::string_view mode = {});

// The whole document, or "" when there is none. Throws when the file exists
// but cannot be read or is not UTF-8 (a damaged file is never an empty one).
// Without user and mode: the current request's.
std::string read_preferences(std::string_view user_id = {}, std::string_view mode = {});

// nullopt when the content may be stored, else the refusal message.
std::optional<std::string> scan_content(std::string_view content);

// The document after adding "- <observation>" under "## <section>".
std::string merge_entry(std::string_view old_doc, std::string_view section, std::string_view observation);

// A refusal with the HTTP status and extra body fields (char_count, char_limit).
struct PreferenceError : std::runtime_error {
  PreferenceError(int status, const std::string& msg, Json extra = Json::object())
      : std::runtime_error(msg), status(status), extra(std::move(extra)) {}
  int status;
  Json extra;
};

// Document state {content, char_count, char_limit, exists}.
Json get_state(const Identity& id);
Json save(const Identity& id, const Json& content);
Json append_entry(const Identity& id, const Json& section, const Json& observation);
Json clear(const Identity& id);

}  // namespace preferences
}  // namespace marlo::agent
