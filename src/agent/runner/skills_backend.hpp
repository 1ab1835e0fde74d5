#pragma once
// The assistant's skills: SKILL.md documents fetched once per process from
// the cloud, kept in memory and served read-only as a small virtual file
// system ("/<name>/SKILL.md").
#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "agent/runtime/backend.hpp"

namespace marlo::agent::runner {

// Any failure to fetch the skills. A transport failure carries the HTTP
// client's error as its nested cause (std::nested_exception).
struct CloudSkillsLoadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using SkillCollection = std::map<std::string, std::string>;  // name -> SKILL.md bytes

class CloudSkillsBackend : public runtime::Backend {
 public:
  CloudSkillsBackend(std::shared_ptr<const SkillCollection> skills, std::string loaded_at);

  // A backend over the process-wide cache, fetching the collection first
  // when the cache is empty. Throws CloudSkillsLoadError.
  static std::shared_ptr<CloudSkillsBackend> load_from_cloud(
      const std::string& gateway_url, const std::string& user_jwt,
      std::chrono::milliseconds timeout = std::chrono::seconds(10));

  std::vector<runtime::FileInfo> ls_info(const std::string& path) override;
  std::string read(const std::string& file_path, std::size_t offset, std::size_t limit) override;
  runtime::WriteResult write(const std::string& file_path, const std::string& content) override;
  runtime::EditResult edit(const std::string& file_path, const std::string& old_string,
                           const std::string& new_string, bool replace_all) override;
  std::vector<runtime::FileInfo> glob_info(const std::string& pattern, const std::string& path) override;
  runtime::GrepResult grep_raw(const std::string& pattern, const std::string& path, const std::string& glob) override;
  std::vector<runtime::FileDownload> download_files(const std::vector<std::string>& paths) override;

  const SkillCollection& skills() const { return *skills_; }

 private:
  // The skill a path names ("/<name>/SKILL.md"), or nullptr.
  const std::string* lookup(const std::string& path, std::string* name = nullptr) const;

  std::shared_ptr<const SkillCollection> skills_;
  std::string loaded_at_;
};

// <scheme>://<host[:port]>/api/agent/skills of the gateway address.
std::string skills_url(const std::string& gateway_url);

// Empties the process-wide cache (tests).
void reset_skills_cache();

}  // namespace marlo::agent::runner
