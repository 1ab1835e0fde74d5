#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "updater/update_log.hpp"

namespace marlo::updater {

// Folders that only a data root has; a program folder holding one of them is
// the data root itself (or lies in it) and is never emptied.
inline constexpr const char* DATA_ROOT_MARKERS[] = {"users", "strategies", "_accounts", "_market"};

// Refuses a target folder that must not be emptied: the file-system root, a
// home folder, a folder with data-root markers, a folder without the main
// program, or the folder that holds the archive itself. A missing target is
// accepted (there is nothing to delete). Throws UpdateError.
void check_target(const std::filesystem::path& target, const std::filesystem::path& zip,
                  std::string_view main_exe_name, const std::vector<std::filesystem::path>& home_dirs);

// Home folders of the running user ($HOME and the password database).
std::vector<std::filesystem::path> current_home_dirs();

// Deletes every entry of the target; an entry that cannot be deleted is logged
// and the rest goes on.
void empty_target(const std::filesystem::path& target, UpdateLog& log);

}  // namespace marlo::updater
