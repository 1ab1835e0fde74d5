/*
 * Serves the virtual file tree from a real folder. resolve normalises every virtual path and joins
 * it under the canonical root, and to_virtual turns real paths back into virtual ones. Operations
 * report failures inside their results, and edit stores its output through write so both share one
 * set of checks. Directory walks skip links that lead outside the root and stop at
 * MAX_WALK_ENTRIES files.
 */
#include "agent/runtime/filesystem_backend.hpp"

#include <algorithm>
#include <chrono>

#include "core/files.hpp"
#include "core/safe_path.hpp"
#include "core/timeutil.hpp"
#include "core/utf8.hpp"

namespace marlo::agent::runtime {

namespace fs = std::filesystem;

namespace {
constexpr size_t MAX_WALK_ENTRIES = 20000;
constexpr size_t MAX_GREP_MATCHES = 1000;

std::string mtime_iso(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return {};
  auto sys = std::chrono::file_clock::to_sys(t);
  return timeutil::to_iso(std::chrono::time_point_cast<std::chrono::microseconds>(sys));
}

std::string err(std::string_view kind, std::string_view detail) {
  return "<error>" + std::string(kind) + ": " + std::string(detail) + "</error>";
}
}  // namespace

FilesystemBackend::FilesystemBackend(fs::path root, std::uint64_t max_write_bytes)
    : max_write_bytes_(max_write_bytes) {
  fs::create_directories(root);
  // The root is made canonical after it exists, so lexically_relative in to_virtual and the
  // is_within checks compare paths of the same form.
  root_ = fs::weakly_canonical(root);
}

std::optional<fs::path> FilesystemBackend::resolve(const std::string& virtual_path) const {
  std::optional<std::string> norm = normalize_virtual_path(virtual_path);
  if (!norm) return std::nullopt;
  // "/" is the root itself. Any other path loses its leading slash and goes to safe_join, and an
  // exception from safe_join means the path is refused.
  if (*norm == "/") return root_;
  try {
    return safe_join(root_, norm->substr(1));
  } catch (const std::exception&) {
    return std::nullopt;  // a symbolic link leads out, or an unsafe name
  }
}

std::string FilesystemBackend::to_virtual(const fs::path& real) const {
  std::string rel = real.lexically_relative(root_).generic_string();
  if (rel == "." || rel.empty()) return "/";
  return "/" + rel;
}

std::vector<FileInfo> FilesystemBackend::ls_info(const std::string& path) {
  std::vector<FileInfo> out;
  auto dir = resolve(path);
  std::error_code ec;
  if (!dir || !fs::is_directory(*dir, ec)) return out;
  for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (!is_within(root_, p)) continue;  // a link that leads out
    FileInfo info;
    info.is_dir = fs::is_directory(p, ec);
    info.path = to_virtual(p) + (info.is_dir ? "/" : "");
    if (!info.is_dir) info.size = fs::file_size(p, ec);
    // A failed type or size lookup does not drop the entry: its error code is cleared and the
    // entry is listed with what was read.
    if (ec) ec.clear();
    info.modified_at = mtime_iso(p);
    out.push_back(std::move(info));
  }
  std::sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) { return a.path < b.path; });
  return out;
}

std::string FilesystemBackend::read(const std::string& file_path, std::size_t offset, std::size_t limit) {
  auto p = resolve(file_path);
  if (!p) return err("invalid_path", file_path);
  std::error_code ec;
  if (fs::is_directory(*p, ec)) return err("is_directory", file_path);
  if (!fs::is_regular_file(*p, ec)) return err("file_not_found", file_path);
  // On a size error file_size returns the largest value, so a size that cannot be read is also
  // reported as file_too_large.
  if (fs::file_size(*p, ec) > MAX_READ_BYTES) return err("file_too_large", file_path);
  std::optional<std::string> bytes;
  try {
    bytes = read_file(*p);
  } catch (const std::exception& e) {
    return err("read_failed", e.what());
  }
  if (!bytes) return err("file_not_found", file_path);
  if (!utf8::is_valid(*bytes)) return err("UnicodeDecodeError", "the file is not UTF-8 text");
  if (bytes->empty()) return "System reminder: the file exists but is empty.";
  size_t lines = split_lines(*bytes).size();
  // A 3-line file accepts offsets 0 to 2 and refuses 3.
  if (offset >= lines) {
    return err("offset_out_of_range", "offset " + std::to_string(offset) + " but the file has " +
                                          std::to_string(lines) + " lines");
  }
  return format_numbered(*bytes, offset, limit);
}

WriteResult FilesystemBackend::write(const std::string& file_path, const std::string& content) {
  WriteResult r;
  auto p = resolve(file_path);
  // Writing to the root itself is refused.
  if (!p || *p == root_) {
    r.error = "Error: invalid path '" + file_path + "'";
    return r;
  }
  // The path is set before the remaining checks, so their errors still carry the virtual path,
  // which CompositeBackend remounts.
  r.path = to_virtual(*p);
  if (content.size() > max_write_bytes_) {
    r.error = "Error: content of " + std::to_string(content.size()) + " bytes exceeds the limit of " +
              std::to_string(max_write_bytes_) + " bytes";
    return r;
  }
  std::error_code ec;
  if (fs::is_directory(*p, ec)) {
    r.error = "Error: '" + file_path + "' is a directory";
    return r;
  }
  fs::create_directories(p->parent_path(), ec);
  // Re-check after creating folders: a link created meanwhile must not lead out.
  if (ec || !is_within(root_, p->parent_path())) {
    r.error = "Error: cannot create the folder of '" + file_path + "'";
    return r;
  }
  try {
    // An exception from write_file_atomic becomes the error text; an empty error means success.
    write_file_atomic(*p, content);
  } catch (const std::exception& e) {
    r.error = std::string("Error: ") + e.what();
  }
  return r;
}

EditResult FilesystemBackend::edit(const std::string& file_path, const std::string& old_string,
                                   const std::string& new_string, bool replace_all) {
  EditResult r;
  auto p = resolve(file_path);
  if (!p) {
    r.error = "Error: invalid path '" + file_path + "'";
    return r;
  }
  r.path = to_virtual(*p);
  std::optional<std::string> text;
  try {
    std::error_code ec;
    // Only regular files are read, and a read exception leaves text empty, so missing, special and
    // unreadable files all report not found.
    if (fs::is_regular_file(*p, ec)) text = read_file(*p);
  } catch (const std::exception&) {
  }
  if (!text) {
    r.error = "Error: file '" + file_path + "' not found";
    return r;
  }
  if (old_string.empty()) {
    r.error = "Error: old_string must not be empty";
    return r;
  }
  int count = 0;
  // Matches are counted without overlap because the search resumes after each one: "aa" in "aaaa"
  // counts 2, not 3.
  for (size_t pos = text->find(old_string); pos != std::string::npos; pos = text->find(old_string, pos + old_string.size()))
    ++count;
  if (count == 0) {
    r.error = "Error: string not found in file: '" + old_string + "'";
    return r;
  }
  if (count > 1 && !replace_all) {
    r.error = "Error: string '" + old_string + "' appears " + std::to_string(count) +
              " times in the file. Use replace_all=true to replace every one, or give more context to make it unique.";
    return r;
  }
  std::string out;
  size_t last = 0;
  // This loop visits the same non-overlapping matches and copies the text between them. Without
  // replace_all it stops after the first match, which the count check has shown to be the only
  // one.
  for (size_t pos = text->find(old_string); pos != std::string::npos; pos = text->find(old_string, last)) {
    out.append(*text, last, pos - last);
    out += new_string;
    last = pos + old_string.size();
    if (!replace_all) break;
  }
  out.append(*text, last, std::string::npos);
  // Storing through write applies the same size limit, folder creation and containment checks as a
  // direct write.
  WriteResult w = write(file_path, out);
  if (!w.error.empty()) {
    r.error = w.error;
    return r;
  }
  r.occurrences = replace_all ? count : 1;
  return r;
}

std::vector<std::pair<std::string, fs::path>> FilesystemBackend::walk(const fs::path& dir) const {
  std::vector<std::pair<std::string, fs::path>> out;
  std::error_code ec;
  // Symbolic links are not followed: a link inside the folder could lead out.
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end && out.size() < MAX_WALK_ENTRIES; it.increment(ec)) {
    // A symbolic link is kept only if it stays under the root; the regular-file test that follows
    // then looks through it to its target.
    if (it->is_symlink(ec)) {
      if (!is_within(root_, it->path())) continue;
    }
    if (!it->is_regular_file(ec)) continue;
    out.emplace_back(to_virtual(it->path()), it->path());
  }
  // The walk skips folders it may not read and stops once MAX_WALK_ENTRIES regular files are
  // collected. Sorting by virtual path makes the order independent of directory order.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<FileInfo> FilesystemBackend::glob_info(const std::string& pattern, const std::string& path) {
  std::vector<FileInfo> out;
  auto dir = resolve(path);
  std::error_code ec;
  if (!dir || !fs::is_directory(*dir, ec)) return out;
  const std::string base = to_virtual(*dir);
  const bool absolute = !pattern.empty() && pattern.front() == '/';
  for (const auto& [vpath, real] : walk(*dir)) {
    std::string_view rel = vpath;
    // A relative pattern is matched against the path below the searched folder. With base "/docs",
    // "/docs/a/b.md" is tried as "a/b.md", and with base "/" only the leading slash is removed; a
    // pattern starting with '/' sees the full virtual path.
    if (!absolute) rel.remove_prefix(base == "/" ? 1 : base.size() + 1);
    if (!glob_match(pattern, rel)) continue;
    FileInfo info;
    info.path = vpath;
    info.size = fs::file_size(real, ec);
    info.modified_at = mtime_iso(real);
    out.push_back(std::move(info));
  }
  return out;
}

GrepResult FilesystemBackend::grep_raw(const std::string& pattern, const std::string& path, const std::string& glob) {
  GrepResult r;
  auto start = resolve(path.empty() ? "/" : path);
  if (!start) {
    r.error = "Error: invalid path '" + path + "'";
    return r;
  }
  std::error_code ec;
  std::vector<std::pair<std::string, fs::path>> files;
  // The start may be a single file, or a folder that is walked with the same limits as glob.
  if (fs::is_regular_file(*start, ec)) files.emplace_back(to_virtual(*start), *start);
  else if (fs::is_directory(*start, ec)) files = walk(*start);
  else {
    r.error = "Error: path '" + path + "' not found";
    return r;
  }
  const std::string base = to_virtual(*start);
  for (const auto& [vpath, real] : files) {
    if (!glob.empty()) {
      std::string_view name = vpath.substr(vpath.rfind('/') + 1);
      std::string_view rel = vpath;
      // The glob may match either the file name or the path below the start; when the start is the
      // file itself, that path stays whole.
      if (vpath.size() > base.size()) rel.remove_prefix(base == "/" ? 1 : base.size() + 1);
      if (!glob_match(glob, name) && !glob_match(glob, rel)) continue;
    }
    // Files over MAX_READ_BYTES, files that cannot be read and text that is not UTF-8 are skipped
    // without error.
    if (fs::file_size(real, ec) > MAX_READ_BYTES) continue;
    std::optional<std::string> text;
    try {
      text = read_file(real);
    } catch (const std::exception&) {
      continue;
    }
    if (!text || !utf8::is_valid(*text)) continue;
    int n = 0;
    for (std::string_view line : split_lines(*text)) {
      ++n;
      // The pattern is matched as a plain substring, and line numbers count from 1.
      if (line.find(pattern) == std::string_view::npos) continue;
      r.matches.push_back(GrepMatch{vpath, n, std::string(line)});
      // The search ends once MAX_GREP_MATCHES matches have been collected across all files.
      if (r.matches.size() >= MAX_GREP_MATCHES) return r;
    }
  }
  return r;
}

std::vector<FileDownload> FilesystemBackend::download_files(const std::vector<std::string>& paths) {
  std::vector<FileDownload> out;
  for (const auto& path : paths) {
    FileDownload d;
    d.path = path;
    auto p = resolve(path);
    std::error_code ec;
    if (!p) d.error = "invalid_path";
    else if (fs::is_directory(*p, ec)) d.error = "is_directory";
    else {
      try {
        d.content = read_file(*p);
      } catch (const std::exception&) {
      }
      // A failed read leaves content empty and is reported as file_not_found.
      if (!d.content) d.error = "file_not_found";
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace marlo::agent::runtime
