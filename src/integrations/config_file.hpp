#pragma once
// Owner-only JSON files of the integrations folder (internal to this library).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/files.hpp"
#include "core/json.hpp"

namespace marlo::integrations::config_file {

struct Loaded {
  enum class State { missing, ok, damaged } state = State::missing;
  Json object;        // the parsed object (ok)
  std::string error;  // why it is damaged
};

Loaded read(const std::filesystem::path& path);
// Throws ConfigError when the file exists and is damaged.
Json read_for_update(const std::filesystem::path& path);
// Atomic, 0600, two-space indentation, non-ASCII kept.
void write(const std::filesystem::path& path, const Json& value);

// The user's integrations lock (re-entrant), held from read to rename.
class UserLock {
 public:
  explicit UserLock(std::string_view user_id);

 private:
  PathLock lock_;
};

std::int64_t now_seconds();

}  // namespace marlo::integrations::config_file
