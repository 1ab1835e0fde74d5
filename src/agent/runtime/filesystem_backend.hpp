#pragma once
// A folder on disk seen as the virtual file system: "/" is the root folder
// and nothing outside it can be reached (".." , drive letters, backslashes,
// NUL and symbolic links that lead out are refused). Written files are
// size-capped.
#include <filesystem>

#include "agent/runtime/backend.hpp"

namespace marlo::agent::runtime {

class FilesystemBackend : public Backend {
 public:
  static constexpr std::uint64_t DEFAULT_MAX_WRITE_BYTES = 2 * 1024 * 1024;
  static constexpr std::uint64_t MAX_READ_BYTES = 10 * 1024 * 1024;

  explicit FilesystemBackend(std::filesystem::path root, std::uint64_t max_write_bytes = DEFAULT_MAX_WRITE_BYTES);

  std::vector<FileInfo> ls_info(const std::string& path) override;
  std::string read(const std::string& file_path, std::size_t offset, std::size_t limit) override;
  WriteResult write(const std::string& file_path, const std::string& content) override;
  EditResult edit(const std::string& file_path, const std::string& old_string, const std::string& new_string,
                  bool replace_all) override;
  std::vector<FileInfo> glob_info(const std::string& pattern, const std::string& path) override;
  GrepResult grep_raw(const std::string& pattern, const std::string& path, const std::string& glob) override;
  std::vector<FileDownload> download_files(const std::vector<std::string>& paths) override;

  const std::filesystem::path& root() const { return root_; }

 private:
  // The real path of a virtual path, or nullopt when it is refused.
  std::optional<std::filesystem::path> resolve(const std::string& virtual_path) const;
  std::string to_virtual(const std::filesystem::path& real) const;
  // Every regular file under a folder (bounded), with its virtual path.
  std::vector<std::pair<std::string, std::filesystem::path>> walk(const std::filesystem::path& dir) const;

  std::filesystem::path root_;
  std::uint64_t max_write_bytes_;
};

}  // namespace marlo::agent::runtime
