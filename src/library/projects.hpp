#pragma once
// The project library: one folder per stock, sector, theme, strategy or
// reflection under the user's projects/ folder, with its metadata in
// _project.json. The folder tree is the truth; metadata is made lazily.
//
// Every name from outside (keys, folder names, stock codes, display names
// from requests or the cloud) becomes a path only after a name check and
// safe_join, and the folder must be a direct child of its type folder.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/identity.hpp"
#include "core/json.hpp"

namespace marlo::library::projects {

namespace fs = std::filesystem;

inline constexpr std::array<std::string_view, 6> KNOWN_DIRS = {"stocks",      "sectors",    "themes",
                                                               "strategies", "reflections", "_unclassified"};
inline constexpr std::string_view META_FILENAME = "_project.json";
inline constexpr std::string_view SECTOR_PREFIX = "sector_";
inline constexpr std::array<std::string_view, 3> CLOSED_PREFIXES = {"【已结】", "【已结案】", "【已关闭】"};
inline constexpr std::size_t MAX_READ_BYTES = 1048576;

// Letters, digits, '.', '_', '-', CJK ideographs, 【】 and ().
bool is_valid_dirname(std::string_view name);
// The closed prefix the name begins with, or "".
std::string_view closed_prefix_of(std::string_view dirname);
std::string strip_closed_prefix(std::string_view dirname);
// "stock" -> "stocks", "stocks" -> "stocks", "unclassified" -> "_unclassified".
std::optional<std::string> type_dir_for(std::string_view type);
std::string type_for_dir(std::string_view type_dir);

struct ProjectRef {
  std::string type_dir;
  std::string dirname;
  fs::path dir;
  std::string key() const { return type_dir + "/" + dirname; }
};

// A checked, resolved key (the folder may not exist); nullopt when the key
// is malformed or would leave the projects folder.
std::optional<ProjectRef> parse_key(const Identity& who, std::string_view key);
// A checked folder of a type folder; nullopt for a hostile name.
std::optional<fs::path> child_dir(const Identity& who, std::string_view type_dir, std::string_view dirname);

// The metadata file of a folder. Every load-change-save of it holds a
// PathLock on this path, so no writer undoes another's change.
fs::path meta_path(const fs::path& dir);
// Metadata of a folder: nullopt when missing or unreadable (logged).
std::optional<Json> load_meta(const fs::path& dir);
// Writes metadata with a fresh updated_at (throws on failure, also when the
// folder no longer exists). Callers that loaded `meta` hold its lock.
void save_meta(const fs::path& dir, Json meta);
// Saves readable metadata again to refresh updated_at (failures logged).
void touch_meta(const fs::path& dir);
Json minimal_meta(std::string_view type_dir, std::string_view dirname);

// True for a temporary file left by an interrupted atomic write, which
// listings leave out; one older than an hour is removed on the way.
bool drop_write_leftover(const fs::directory_entry& entry);

// The list item of a project.
Json summary(const ProjectRef& ref, const Json& meta);
// Summary of an existing folder, creating its minimal metadata when missing
// (a corrupt file is left untouched and defaults are used in memory).
Json summary_of(const ProjectRef& ref);
// The metadata summary_of uses: the stored file, the minimal metadata
// written now when there was none, or defaults in memory for a corrupt one.
Json meta_or_create(const ProjectRef& ref);

// {projects, total}; throws http::ApiError 400 for an unknown type.
Json list_projects(const Identity& who, std::string_view type, bool include_archived);

struct EnsureResult {
  bool ok = false;
  Json payload;  // {key, created, summary} or {msg, code}
};
EnsureResult ensure_project_core(const Identity& who, std::string_view type, std::string_view name,
                                 std::string_view code = {}, std::string_view context = {},
                                 std::string_view source = {});

// {old_key, new_key, plan_deleted}; throws http::ApiError.
Json rename_project(const Identity& who, std::string_view key, std::string_view new_dirname);
// {meta}; throws http::ApiError.
Json patch_meta(const Identity& who, std::string_view key, const Json& patch);

// True for the trading-plan file name (case-insensitive, with or without
// its extension): that file is written only through the plans path.
bool is_plan_filename(std::string_view name);
// A top-level file name of a project: trimmed, no separators, no forbidden
// or control characters, a safe path component; nullopt otherwise.
std::optional<std::string> safe_top_filename(std::string_view name);

// Stock folders addressed by a stock code or a sector key ("sector_白酒").
bool is_valid_stock_param(std::string_view stock_code);
std::optional<fs::path> find_existing_stock_dir(const Identity& who, std::string_view code);
// The folder of a stock or sector; with create it is made (with metadata),
// a missing display name being looked up in the cloud. nullopt for an
// invalid code or a folder that cannot be resolved.
std::optional<fs::path> stock_dir(const Identity& who, std::string_view stock_code, bool create,
                                  std::string_view display_name = {});

}  // namespace marlo::library::projects
