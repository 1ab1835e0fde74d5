/*
 * Presents several backends as one virtual tree. Each path is normalised and matched against the
 * mount prefixes, longest first. A match has its prefix stripped before the path goes to that
 * backend; any other path goes whole to the fallback. Paths in the answers get the mount put back
 * through remount. When an operation lands in the fallback, listing, glob and grep also bring in
 * the mounts below the requested folder, so mounted trees appear inside the default one.
 */
#include "agent/runtime/composite_backend.hpp"

#include <algorithm>
#include <set>

namespace marlo::agent::runtime {

CompositeBackend::CompositeBackend(std::shared_ptr<Backend> fallback,
                                   std::vector<std::pair<std::string, std::shared_ptr<Backend>>> routes)
    : fallback_(std::move(fallback)), routes_(std::move(routes)) {
  for (auto& [prefix, b] : routes_) {
    // Prefixes are brought to the form "/x/": "skills" becomes "/skills/", and an empty prefix
    // becomes "/".
    if (prefix.empty() || prefix.front() != '/') prefix.insert(prefix.begin(), '/');
    if (prefix.back() != '/') prefix += '/';
  }
  // Longest prefix first, so nested mounts win over their parents.
  std::sort(routes_.begin(), routes_.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

std::optional<CompositeBackend::Target> CompositeBackend::route(const std::string& path) const {
  std::optional<std::string> norm = normalize_virtual_path(path);
  if (!norm) return std::nullopt;
  // The added slash lets a folder match its own mount and stops partial names from matching.
  // "/skills" matches "/skills/" with inner "/", "/skills/a.md" gives inner "/a.md", and
  // "/skillsx" does not match.
  const std::string with_slash = *norm == "/" ? *norm : *norm + "/";
  for (const auto& [prefix, backend] : routes_) {
    if (with_slash.compare(0, prefix.size(), prefix) == 0) {
      std::string inner = "/" + norm->substr(std::min(norm->size(), prefix.size()));
      return Target{backend.get(), prefix.substr(0, prefix.size() - 1), inner};
    }
  }
  return Target{fallback_.get(), "", *norm};
}

namespace {
std::string remount(const std::string& mount, const std::string& inner) {
  // With mount "/skills", inner "/" becomes "/skills/" and "/a.md" becomes "/skills/a.md"; the
  // fallback's paths are returned unchanged.
  if (mount.empty()) return inner;
  return inner == "/" ? mount + "/" : mount + inner;
}
}  // namespace

std::vector<FileInfo> CompositeBackend::ls_info(const std::string& path) {
  auto t = route(path);
  if (!t) return {};
  std::vector<FileInfo> out = t->backend->ls_info(t->inner);
  for (auto& f : out) f.path = remount(t->mount, f.path);
  if (t->mount.empty()) {
    // Mount points appear as folders of the folder that holds them.
    std::set<std::string> seen;
    for (const auto& f : out) seen.insert(f.path);
    const std::string dir = t->inner == "/" ? "/" : t->inner + "/";
    for (const auto& [prefix, b] : routes_) {
      if (prefix.compare(0, dir.size(), dir) != 0) continue;
      std::string rest = prefix.substr(dir.size());
      // A mount is a direct child only when its one remaining slash is the last character: listing
      // "/" keeps "/skills/" but not "/a/b/".
      if (rest.empty() || rest.find('/') != rest.size() - 1) continue;  // only direct children
      // A mount point that the fallback already lists as a real folder is not added twice.
      if (seen.insert(prefix).second) out.push_back(FileInfo{prefix, true, 0, ""});
    }
    // Sorting again puts the added mount folders in path order with the rest.
    std::sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) { return a.path < b.path; });
  }
  return out;
}

std::string CompositeBackend::read(const std::string& file_path, std::size_t offset, std::size_t limit) {
  auto t = route(file_path);
  if (!t) return "<error>invalid_path: " + file_path + "</error>";
  return t->backend->read(t->inner, offset, limit);
}

WriteResult CompositeBackend::write(const std::string& file_path, const std::string& content) {
  auto t = route(file_path);
  if (!t) return WriteResult{"Error: invalid path '" + file_path + "'", file_path};
  WriteResult r = t->backend->write(t->inner, content);
  if (!r.path.empty()) r.path = remount(t->mount, r.path);
  return r;
}

EditResult CompositeBackend::edit(const std::string& file_path, const std::string& old_string,
                                  const std::string& new_string, bool replace_all) {
  auto t = route(file_path);
  if (!t) return EditResult{"Error: invalid path '" + file_path + "'", file_path, 0};
  EditResult r = t->backend->edit(t->inner, old_string, new_string, replace_all);
  if (!r.path.empty()) r.path = remount(t->mount, r.path);
  return r;
}

std::vector<FileInfo> CompositeBackend::glob_info(const std::string& pattern, const std::string& path) {
  auto t = route(path);
  if (!t) return {};
  std::vector<FileInfo> out = t->backend->glob_info(pattern, t->inner);
  for (auto& f : out) f.path = remount(t->mount, f.path);
  if (t->mount.empty()) {
    // Mounted backends below the searched folder are searched too: list all
    // of their files and match the pattern on the composite's own paths.
    const std::string dir = t->inner == "/" ? "/" : t->inner + "/";
    const bool absolute = !pattern.empty() && pattern.front() == '/';
    for (const auto& [prefix, b] : routes_) {
      // Every mount anywhere below the searched folder is included, not only its direct children.
      if (prefix.compare(0, dir.size(), dir) != 0) continue;
      const std::string mount = prefix.substr(0, prefix.size() - 1);
      // Each mounted backend is listed in full and its paths are remounted. With dir "/", a file
      // "/a/SKILL.md" under "/skills" becomes "/skills/a/SKILL.md" and is matched as
      // "skills/a/SKILL.md", or whole when the pattern starts with '/'.
      for (auto& f : b->glob_info("**", "/")) {
        std::string full = remount(mount, f.path);
        std::string_view rel = full;
        if (!absolute) rel.remove_prefix(dir.size());
        if (!glob_match(pattern, rel)) continue;
        f.path = std::move(full);
        out.push_back(std::move(f));
      }
    }
  }
  return out;
}

GrepResult CompositeBackend::grep_raw(const std::string& pattern, const std::string& path, const std::string& glob) {
  auto t = route(path.empty() ? "/" : path);
  if (!t) return GrepResult{{}, "Error: invalid path '" + path + "'"};
  GrepResult r = t->backend->grep_raw(pattern, t->inner, glob);
  for (auto& m : r.matches) m.path = remount(t->mount, m.path);
  if (t->mount.empty()) {
    const std::string dir = t->inner == "/" ? "/" : t->inner + "/";
    for (const auto& [prefix, b] : routes_) {
      if (prefix.compare(0, dir.size(), dir) != 0) continue;
      const std::string mount = prefix.substr(0, prefix.size() - 1);
      // Each mount below the folder is searched from its own root with the same glob; only its
      // matches are merged, remounted, after the fallback's.
      GrepResult sub = b->grep_raw(pattern, "/", glob);
      for (auto& m : sub.matches) {
        m.path = remount(mount, m.path);
        r.matches.push_back(std::move(m));
      }
    }
  }
  return r;
}

std::vector<FileDownload> CompositeBackend::download_files(const std::vector<std::string>& paths) {
  std::vector<FileDownload> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    auto t = route(p);
    if (!t) {
      out.push_back(FileDownload{p, std::nullopt, "invalid_path"});
      continue;
    }
    std::vector<FileDownload> one = t->backend->download_files({t->inner});
    // A backend that returns nothing for the path counts as file_not_found. Each result carries
    // the caller's original path, not the routed inner one.
    FileDownload d = one.empty() ? FileDownload{p, std::nullopt, "file_not_found"} : std::move(one.front());
    d.path = p;
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace marlo::agent::runtime
