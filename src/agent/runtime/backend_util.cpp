/*
 * Helpers for backends: virtual path normalisation, line splitting with numbered reading, and glob
 * matching. format_numbered builds on split_lines. glob_match splits the pattern and the path into
 * components and matches them pairwise with fnmatch, expanding "**" recursively.
 */
#include "agent/runtime/backend.hpp"

#include <fmt/format.h>
#include <fnmatch.h>

#include "core/safe_path.hpp"

namespace marlo::agent::runtime {

// Splits on '/' and skips empty and "." parts, so "a//./b/" becomes "/a/b" and "" becomes "/".
// Looping while i <= size also handles the last component. A ':' or a component that
// is_safe_component refuses rejects the whole path.
std::optional<std::string> normalize_virtual_path(std::string_view path) {
  std::string out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view comp = path.substr(i, j - i);
    i = j + 1;
    if (comp.empty() || comp == ".") continue;
    if (comp.find(':') != std::string_view::npos) return std::nullopt;
    if (!is_safe_component(comp)) return std::nullopt;  // "..", NUL, '\\', control characters, devices
    out += '/';
    out.append(comp);
  }
  for (char c : path)
    if (c == '\0' || c == '\\') return std::nullopt;
  if (out.empty()) out.push_back('/');  // (assigning a literal trips a false -Wrestrict in GCC 12)
  return out;
}

// An empty text gives no lines, a final '\n' adds no empty line, and '\r' is dropped only right
// before '\n'. Example: "a\r\nb\n" gives ["a", "b"].
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    size_t end = nl;
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return lines;
}

std::string format_numbered(std::string_view text, std::size_t offset, std::size_t limit) {
  std::vector<std::string_view> lines = split_lines(text);
  std::string out;
  // offset + limit < offset catches unsigned wraparound from a huge limit and reads to the end. An
  // offset past the last line prints nothing, not even the trailer.
  size_t end = offset + limit < offset ? lines.size() : std::min(lines.size(), offset + limit);
  for (size_t i = offset; i < end; ++i) {
    if (!out.empty()) out += '\n';
    out += fmt::format("{:>6}\t", i + 1);
    out.append(lines[i]);
  }
  if (end < lines.size()) {
    out += fmt::format("\n... ({} more lines, use offset={} to read more)", lines.size() - end, end);
  }
  return out;
}

namespace {
bool match_parts(const std::vector<std::string_view>& pat, size_t pi, const std::vector<std::string_view>& parts,
                 size_t si) {
  while (pi < pat.size()) {
    if (pat[pi] == "**") {
      // "**" swallows zero or more components.
      for (size_t k = si; k <= parts.size(); ++k)
        if (match_parts(pat, pi + 1, parts, k)) return true;
      return false;
    }
    if (si >= parts.size()) return false;
    std::string p(pat[pi]), s(parts[si]);
    if (fnmatch(p.c_str(), s.c_str(), 0) != 0) return false;
    ++pi;
    ++si;
  }
  return si == parts.size();
}
// Empty components are dropped, so leading, trailing or doubled '/' make no difference.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}
}  // namespace

bool glob_match(std::string_view pattern, std::string_view path) {
  return match_parts(components(pattern), 0, components(path), 0);
}

}  // namespace marlo::agent::runtime
