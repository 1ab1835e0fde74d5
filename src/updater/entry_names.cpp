/*
 * Turns raw archive entry names into relative paths that stay below the target, and finds whether
 * all entries share one top folder that can be stripped.
 */
#include "updater/entry_names.hpp"

#include <set>

namespace marlo::updater {

std::string safe_entry_path(std::string_view raw_name) {
  std::string name(raw_name);
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  std::string_view rest = name;
  // Only an ASCII letter followed by ':' counts as a drive. For example, "C:\app\..\x.exe" becomes
  // "app/x.exe", because ".." is dropped rather than resolved.
  const bool has_drive = rest.size() >= 2 && rest[1] == ':' &&
                         ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z'));
  if (has_drive) rest.remove_prefix(2);

  std::string out;
  while (!rest.empty()) {
    size_t cut = rest.find('/');
    std::string_view part = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
    if (part.empty() || part == "." || part == "..") continue;
    if (!out.empty()) out.push_back('/');
    out.append(part);
  }
  return out;
}

bool names_folder(std::string_view raw_name) {
  return !raw_name.empty() && (raw_name.back() == '/' || raw_name.back() == '\\');
}

// With {"pkg", "pkg/a", "pkg/b/c"} the result is "pkg". Adding "readme.txt" gives nullopt, and so
// does adding "pkgx": it shares the prefix but is not followed by '/'.
std::optional<std::string> single_top_folder(const std::vector<std::string>& safe_paths) {
  std::set<std::string> tops;
  for (const auto& path : safe_paths) {
    size_t cut = path.find('/');
    if (cut != std::string::npos) tops.insert(path.substr(0, cut));
  }
  if (tops.size() != 1) return std::nullopt;
  const std::string& top = *tops.begin();
  for (const auto& path : safe_paths) {
    bool inside = path == top || (path.size() > top.size() && path.compare(0, top.size(), top) == 0 &&
                                  path[top.size()] == '/');
    if (!inside) return std::nullopt;
  }
  return top;
}

std::string strip_top_folder(const std::string& safe_path, const std::string& top) {
  // A path no longer than top plus its separator gives empty. The caller must pass a path inside
  // top, since no prefix check is made here.
  if (safe_path.size() <= top.size() + 1) return {};
  return safe_path.substr(top.size() + 1);
}

}  // namespace marlo::updater
