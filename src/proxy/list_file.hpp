#pragma once
// The file shape both watchlists share: {"items": [...]}, two-space indented,
// written atomically. Internal to this folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace marlo::proxy::list_file {

// The `items` list: empty when the file is missing; nullopt (with a warning
// under `tag`) when it does not parse, is not an object, or `items` is not a
// list.
std::optional<Json> read(const std::filesystem::path& path, std::string_view tag);
void write(const std::filesystem::path& path, const Json& items);

// A field as trimmed text ("" when missing, null or not a scalar).
std::string text(const Json& obj, std::string_view key);
// Active unless is_active is exactly false (missing means active).
bool is_active(const Json& entry);

}  // namespace marlo::proxy::list_file
