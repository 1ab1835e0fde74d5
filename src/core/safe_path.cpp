/*
 * Checks names and relative paths from outside before they become filesystem paths. safe_join
 * splits the text on '/' and checks each non-empty part with is_safe_component. It then uses
 * is_within to confirm that the joined path, with symbolic links resolved, still lies under the
 * base.
 */
#include "core/safe_path.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "core/utf8.hpp"

namespace marlo {
namespace fs = std::filesystem;

namespace {

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); });
  return out;
}

bool is_device_name(std::string_view name) {
  // Only the text before the first dot counts, with trailing spaces dropped, so "nul.txt" and
  // "COM1 .log" are both device names.
  std::string stem = upper_ascii(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  static const std::array<std::string_view, 4> fixed = {"CON", "PRN", "AUX", "NUL"};
  for (auto d : fixed)
    if (stem == d) return true;
  // COM0-COM9 and LPT0-LPT9 match; longer stems such as COM10 do not.
  if (stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) && stem[3] >= '0' &&
      stem[3] <= '9')
    return true;
  return false;
}

}  // namespace

bool is_safe_component(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
  if (!utf8::is_valid(name)) return false;
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  if (name.back() == '.' || name.back() == ' ') return false;
  if (is_device_name(name)) return false;
  return true;
}

bool is_within(const fs::path& base, const fs::path& path) {
  std::error_code ec;
  fs::path b = fs::weakly_canonical(base, ec);
  if (ec) return false;
  fs::path p = fs::weakly_canonical(path, ec);
  if (ec) return false;
  auto bi = b.begin(), pi = p.begin();
  // Compares component by component, so p must start with every component of b. By this rule
  // /data/ab is not inside /data/a.
  for (; bi != b.end(); ++bi, ++pi) {
    if (bi->empty() && std::next(bi) == b.end()) break;  // trailing separator of base
    if (pi == p.end() || *bi != *pi) return false;
  }
  return true;
}

fs::path safe_join(const fs::path& base, std::string_view relative) {
  if (relative.empty()) throw UnsafePathError("路径为空");
  if (relative.front() == '/' || relative.find('\\') != std::string_view::npos ||
      relative.find('\0') != std::string_view::npos)
    throw UnsafePathError("非法路径: " + std::string(relative));
  fs::path out = base;
  size_t start = 0;
  bool any = false;
  // After a trailing slash, start equals relative.size(), which yields one final empty part.
  while (start <= relative.size()) {
    size_t slash = relative.find('/', start);
    std::string_view part = relative.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                                    : slash - start);
    // Empty parts from doubled or trailing slashes are skipped, so "a//b/" joins as a/b.
    if (!part.empty()) {
      if (!is_safe_component(part)) throw UnsafePathError("非法路径: " + std::string(relative));
      out /= fs::path(std::string(part));
      any = true;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (!any) throw UnsafePathError("路径为空");
  // Every component is already safe, so this catches a symbolic link under base that resolves
  // outside it.
  if (!is_within(base, out)) throw UnsafePathError("路径越界: " + std::string(relative));
  return out;
}

}  // namespace marlo
