#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marlo::updater {

// Makes an archive entry name safe to write below the target folder: `\` counts
// as a separator like `/`, a leading drive letter and leading separators are
// removed, and empty, `.` and `..` components are dropped, so the result never
// climbs out of the target. The result uses `/` and has no trailing separator;
// it is empty when nothing is left, and such an entry is skipped.
std::string safe_entry_path(std::string_view raw_name);

// True when the raw name denotes a folder (it ends with a separator).
bool names_folder(std::string_view raw_name);

// The single top folder of an archive, given its safe entry paths: the one first
// component shared by every path that has a `/`, when every path equals it or
// lies below it. Without such a folder the archive is unpacked as it is.
std::optional<std::string> single_top_folder(const std::vector<std::string>& safe_paths);

// The path below a stripped top folder; empty for the folder entry itself.
std::string strip_top_folder(const std::string& safe_path, const std::string& top);

}  // namespace marlo::updater
