#pragma once
// Routing of virtual paths to backends by prefix ("/skills/" -> the skills,
// everything else -> the default), and a read-only wrapper. Every path is
// checked before a backend is chosen.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/runtime/backend.hpp"

namespace marlo::agent::runtime {

class CompositeBackend : public Backend {
 public:
  // Route prefixes start and end with '/' ("/skills/"); the prefix is
  // stripped before the routed backend sees the path and put back on the
  // paths it answers with.
  CompositeBackend(std::shared_ptr<Backend> fallback, std::vector<std::pair<std::string, std::shared_ptr<Backend>>> routes);

  std::vector<FileInfo> ls_info(const std::string& path) override;
  std::string read(const std::string& file_path, std::size_t offset, std::size_t limit) override;
  WriteResult write(const std::string& file_path, const std::string& content) override;
  EditResult edit(const std::string& file_path, const std::string& old_string, const std::string& new_string,
                  bool replace_all) override;
  std::vector<FileInfo> glob_info(const std::string& pattern, const std::string& path) override;
  GrepResult grep_raw(const std::string& pattern, const std::string& path, const std::string& glob) override;
  std::vector<FileDownload> download_files(const std::vector<std::string>& paths) override;

 private:
  struct Target {
    Backend* backend = nullptr;
    std::string mount;  // "" for the default, else the prefix without its trailing '/'
    std::string inner;  // the path the backend sees
  };
  // nullopt when the path is refused.
  std::optional<Target> route(const std::string& path) const;

  std::shared_ptr<Backend> fallback_;
  std::vector<std::pair<std::string, std::shared_ptr<Backend>>> routes_;
};

class ReadOnlyBackend : public Backend {
 public:
  ReadOnlyBackend(std::shared_ptr<Backend> inner, std::string message)
      : inner_(std::move(inner)), message_(std::move(message)) {}

  std::vector<FileInfo> ls_info(const std::string& path) override { return inner_->ls_info(path); }
  std::string read(const std::string& p, std::size_t offset, std::size_t limit) override {
    return inner_->read(p, offset, limit);
  }
  WriteResult write(const std::string& p, const std::string&) override { return WriteResult{message_, p}; }
  EditResult edit(const std::string& p, const std::string&, const std::string&, bool) override {
    return EditResult{message_, p, 0};
  }
  std::vector<FileInfo> glob_info(const std::string& pattern, const std::string& path) override {
    return inner_->glob_info(pattern, path);
  }
  GrepResult grep_raw(const std::string& pattern, const std::string& path, const std::string& glob) override {
    return inner_->grep_raw(pattern, path, glob);
  }
  std::vector<FileDownload> download_files(const std::vector<std::string>& paths) override {
    return inner_->download_files(paths);
  }

 private:
  std::shared_ptr<Backend> inner_;
  std::string message_;
};

}  // namespace marlo::agent::runtime
