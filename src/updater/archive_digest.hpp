#pragma once

#include <filesystem>
#include <string>

#include "updater/update_log.hpp"

namespace marlo::updater {

// Name of the release description the main program stages beside the archive.
inline constexpr const char* STAGED_META_NAME = "new.meta.json";

// Lower-case hex SHA-256 of a file's bytes.
std::string sha256_file(const std::filesystem::path& file);

// When the staged description sits beside the archive, the archive's SHA-256
// must equal its `sha256` (case-insensitive); a description that does not parse
// or has no digest is refused as well. Returns whether a check took place.
bool check_staged_digest(const std::filesystem::path& zip, UpdateLog& log);

}  // namespace marlo::updater
