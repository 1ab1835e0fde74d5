#pragma once
// The trading plan of a stock: the Markdown file 交易计划.md in its project
// folder. Parsing never fails (what cannot be read is empty); the structural
// check guards every write; the file is written atomically under the per-path
// lock that every writer of plan documents (plans API, signal archive) holds.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/identity.hpp"
#include "core/json.hpp"

namespace marlo::library::plan_md_io {

inline constexpr std::string_view PLAN_FILENAME = "交易计划.md";

struct Anchor {
  std::string_view text;
  std::string_view key;
};
// The five required H2 anchors, in document order.
inline constexpr std::array<Anchor, 5> REQUIRED_ANCHORS = {{
    {"当前操作建议", "action"},
    {"仓位计划", "position"},
    {"出场计划", "exit"},
    {"加仓计划", "add"},
    {"判断逻辑", "thesis"},
}};

// {stock_code, stock_name, intent, time_horizon, status, thesis, scenarios,
//  summary, opt_rent}; {} for empty input.
Json parse_plan_md(std::string_view text);

// nullopt when the structure is valid, else the message for the user.
std::optional<std::string> validate_plan_md_text(std::string_view text);

// The option-rent section ({tenor, expiry, iv, implied_move, put30, put20,
// yield30, ledger}) or null when absent.
Json parse_opt_rent(std::string_view text);

// The document with its option-rent section replaced or added.
std::string upsert_opt_tenor_section(std::string_view md, const Json& payload);
// A plan skeleton that only observes (used when an option note comes first).
std::string opt_observe_stub(std::string_view stock_name, std::string_view stock_code);

// Pieces used by the lint.
// Body of the first H2 section whose heading equals `anchor`, lines joined
// with '\n'; nullopt when there is no such heading.
std::optional<std::string> extract_h2_section(std::string_view text, std::string_view anchor);
// True for a line that is an exact `- 目标区间:` target line.
bool is_target_line(std::string_view line);
// {target_min_pct, target_max_pct, source} of a 仓位计划 body, or null.
Json parse_position_section(std::string_view body);

// The plan file of a stock (folder found as the stock-files layer finds it).
// With create, the project folder (and its metadata) is made when missing;
// without, nothing is created and the path may not exist. nullopt when the
// code is invalid or the folder cannot be resolved.
std::optional<std::filesystem::path> plan_path(const Identity& who, std::string_view stock_code,
                                               std::string_view stock_name, bool create);

// Parsed plan of the stock's file, code and name filled from the arguments
// when the document lacks them; nullopt when missing or unreadable.
std::optional<Json> read_plan_md(const Identity& who, std::string_view stock_code, std::string_view stock_name = {});
std::optional<std::string> read_plan_md_raw(const Identity& who, std::string_view stock_code,
                                            std::string_view stock_name = {});
// Writes the text (callers validate first). Returns the path, or nullopt
// when the code is empty, the folder cannot be resolved or the write fails.
std::optional<std::filesystem::path> write_plan_md_raw(const Identity& who, std::string_view stock_code,
                                                       std::string_view stock_name, std::string_view text);
// Deletes the stock's plan file under its lock; true when a file was removed.
bool delete_plan_file(const std::filesystem::path& path);
// Every plan of the user and mode, newest file first, each with `_mtime`.
Json list_all_plans(const Identity& who);

}  // namespace marlo::library::plan_md_io
