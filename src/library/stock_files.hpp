#pragma once
// Files of one stock or sector project: safe name resolution, per-file
// backups for undo, whole-project checkpoints, and the skeleton files.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/identity.hpp"
#include "core/json.hpp"

namespace marlo::library::stock_files {

namespace fs = std::filesystem;

inline constexpr int MAX_BACKUPS_PER_FILE = 10;
inline constexpr int MAX_CHECKPOINTS_PER_STOCK = 20;
inline constexpr std::size_t MAX_TEXT_BYTES = 5242880;
inline constexpr std::string_view NEW_FILE_SENTINEL = "__MARLO_NEW_FILE_SENTINEL__\n";

// "sector_" + the cleaned name, or nullopt when nothing is left.
std::optional<std::string> sector_folder_key(std::string_view sector_name);

// A file inside a project: `relative` is "name", "research/name" or
// "uploads/name" ('/'-separated), `path` is inside the project folder.
struct ProjectFile {
  std::string relative;
  fs::path path;
};
// Resolves a client's file name (other sub-folders are dropped); nullopt
// for a name that is empty, hostile or too long.
std::optional<ProjectFile> resolve_file(const fs::path& project_dir, std::string_view name);
// The write-route form of a name: backslashes to '/', ".md" added to a last
// segment without a dot.
std::string normalize_write_name(std::string_view name);

// Flat name of a file for its backups (ASCII, at most 200 bytes).
std::string flat_name(std::string_view relative);
bool is_valid_backup_id(std::string_view id);
// True when the backup id belongs to this file's backups.
bool backup_belongs_to(std::string_view backup_id, std::string_view relative);
// Backs up the current bytes of the file (or the new-file sentinel) and
// trims old backups; the backup id, or nullopt when it could not be made.
std::optional<std::string> take_backup(const fs::path& project_dir, const ProjectFile& file);

// Undo with a backup of the same file: {deleted, ...record, redo_backup_id};
// throws http::ApiError.
Json undo_write(const fs::path& project_dir, const ProjectFile& file, std::string_view backup_id);

// {checkpoint_id, file_count, created_at}; throws http::ApiError.
Json take_checkpoint(const fs::path& project_dir, bool is_redo = false, bool trim = true);
// {restored_files, deleted_files, restored_count, deleted_count,
//  redo_checkpoint_id?}; throws http::ApiError.
Json restore_checkpoint(const fs::path& project_dir, std::string_view checkpoint_id);

// File record {name, ext, size, mtime, is_text}.
Json file_record(const fs::path& path, std::string_view name);
bool is_text_ext(std::string_view ext);
std::string ext_of(std::string_view name);

// Skeleton files of a stock or sector project: {created, existed}.
Json write_stock_skeleton(const fs::path& dir, std::string_view code, std::string_view name);
Json write_sector_skeleton(const fs::path& dir, std::string_view folder_key, std::string_view sector_name);

}  // namespace marlo::library::stock_files
