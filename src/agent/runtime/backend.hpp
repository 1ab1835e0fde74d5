#pragma once
// File backends: what the built-in file tools act on. Paths are virtual,
// '/'-separated and absolute ("/reports/a.html"); a backend decides where
// they live. Operations answer with results and error texts the model can
// read; they do not throw for a missing file or a refused path.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marlo::agent::runtime {

struct FileInfo {
  std::string path;  // virtual; directories end in '/'
  bool is_dir = false;
  std::uint64_t size = 0;
  std::string modified_at;  // ISO 8601
};

struct GrepMatch {
  std::string path;
  int line = 0;  // 1-based
  std::string text;
};

struct GrepResult {
  std::vector<GrepMatch> matches;
  std::string error;  // the search could not run (bad path, ...)
};

struct WriteResult {
  std::string error;  // empty: written
  std::string path;
};

struct EditResult {
  std::string error;  // empty: edited
  std::string path;
  int occurrences = 0;
};

struct FileDownload {
  std::string path;
  std::optional<std::string> content;  // the bytes
  std::string error;                   // "file_not_found", "is_directory", "invalid_path"
};

inline constexpr std::size_t DEFAULT_READ_LIMIT = 2000;

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::vector<FileInfo> ls_info(const std::string& path) = 0;
  // Numbered lines (see format_numbered) or an "<error>...</error>" text.
  virtual std::string read(const std::string& file_path, std::size_t offset = 0,
                           std::size_t limit = DEFAULT_READ_LIMIT) = 0;
  virtual WriteResult write(const std::string& file_path, const std::string& content) = 0;
  virtual EditResult edit(const std::string& file_path, const std::string& old_string, const std::string& new_string,
                          bool replace_all = false) = 0;
  // Files under `path` whose path relative to it matches the pattern.
  virtual std::vector<FileInfo> glob_info(const std::string& pattern, const std::string& path = "/") = 0;
  // Literal substring matches in the files under `path` (whose name or
  // relative path matches `glob` when one is given).
  virtual GrepResult grep_raw(const std::string& pattern, const std::string& path, const std::string& glob) = 0;
  virtual std::vector<FileDownload> download_files(const std::vector<std::string>& paths) = 0;
};

// ---- helpers shared by backends ------------------------------------------------

// The path normalised to "/a/b" (a missing leading '/' is added, "//" and
// "." collapse, a trailing '/' dropped), or nullopt when it may not be used:
// NUL, control characters, backslashes, ".." components, drive letters or
// other ':' in a component, components that are not safe file names.
std::optional<std::string> normalize_virtual_path(std::string_view path);

// Lines [offset, offset + limit) of the text, each as its 1-based number
// right-aligned in 6 characters, a tab and the line, joined by newlines;
// when lines remain, a last line "... (N more lines, use offset=M to read
// more)". Lines end at "\n" or "\r\n"; a final newline ends the last line.
std::string format_numbered(std::string_view text, std::size_t offset, std::size_t limit);
std::vector<std::string_view> split_lines(std::string_view text);

// Glob match of a '/'-separated relative path: '*' and '?' within one
// component, "[...]" classes, "**" for any number of components.
bool glob_match(std::string_view pattern, std::string_view path);

}  // namespace marlo::agent::runtime
