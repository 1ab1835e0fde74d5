#pragma once
// A fresh data root for one test: MARLO_DATA_HOME points at a new temporary
// folder (and MARLO_AUTH_TOKEN is cleared) until the object goes away.
#include <filesystem>
#include <optional>
#include <string>

namespace marlo::testing {

class TempDataRoot {
 public:
  TempDataRoot();
  ~TempDataRoot();
  TempDataRoot(const TempDataRoot&) = delete;
  TempDataRoot& operator=(const TempDataRoot&) = delete;

  const std::filesystem::path& path() const { return root_; }
  std::filesystem::path operator/(const std::string& rel) const { return root_ / rel; }

 private:
  std::filesystem::path root_;
  std::optional<std::string> old_home_, old_token_;
};

// A new empty temporary folder (removed by the caller).
std::filesystem::path make_temp_dir(const std::string& prefix = "marlo-test-");

// A new empty temporary folder, removed with everything in it when the
// object goes away.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "marlo-test-") : path_(make_temp_dir(prefix)) {}
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};
std::string read_text(const std::filesystem::path& p);
void write_text(const std::filesystem::path& p, const std::string& text);

}  // namespace marlo::testing
