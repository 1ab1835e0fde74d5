#pragma once
// A fresh data root per test: MARLO_DATA_HOME points at a new temporary folder
// for the test's lifetime and the folder is removed afterwards.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace marlo::testing {

class TempDataRoot {
 public:
  TempDataRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "marlo-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    const char* old = std::getenv("MARLO_DATA_HOME");
    had_old_ = old != nullptr;
    if (old) old_ = old;
    ::setenv("MARLO_DATA_HOME", root_.c_str(), 1);
  }
  ~TempDataRoot() {
    if (had_old_) {
      ::setenv("MARLO_DATA_HOME", old_.c_str(), 1);
    } else {
      ::unsetenv("MARLO_DATA_HOME");
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempDataRoot(const TempDataRoot&) = delete;
  TempDataRoot& operator=(const TempDataRoot&) = delete;
  const std::filesystem::path& path() const { return root_; }

 private:
  std::filesystem::path root_;
  std::string old_;
  bool had_old_ = false;
};

}  // namespace marlo::testing
