/*
 * Creates unique temporary folders with mkdtemp and removes them again. TempDataRoot saves
 * MARLO_DATA_HOME and MARLO_AUTH_TOKEN, points the first at its new folder and unsets the second.
 * Its destructor restores both variables before deleting the folder tree. Whole-file read and
 * write helpers complete the set.
 */
#include "support/temp_data_root.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace marlo::testing {
namespace fs = std::filesystem;

namespace {
std::optional<std::string> getenv_opt(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}
void restore(const char* name, const std::optional<std::string>& v) {
  if (v) ::setenv(name, v->c_str(), 1);
  else ::unsetenv(name);
}
}  // namespace

fs::path make_temp_dir(const std::string& prefix) {
  // mkdtemp replaces the six trailing X characters in place, so the buffer must be writable and
  // the template must end in exactly those six.
  std::string tmpl = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  fs::remove_all(path_, ec);
}

TempDataRoot::TempDataRoot()
    : root_(make_temp_dir("marlo-root-")),
      old_home_(getenv_opt("MARLO_DATA_HOME")),
      old_token_(getenv_opt("MARLO_AUTH_TOKEN")) {
  ::setenv("MARLO_DATA_HOME", root_.c_str(), 1);
  ::unsetenv("MARLO_AUTH_TOKEN");
}

TempDataRoot::~TempDataRoot() {
  restore("MARLO_DATA_HOME", old_home_);
  restore("MARLO_AUTH_TOKEN", old_token_);
  std::error_code ec;
  fs::remove_all(root_, ec);
}

// Binary mode keeps the bytes exactly as stored, with no newline translation.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const fs::path& p, const std::string& text) {
  // Missing parent folders are created first; create_directories throws if that fails.
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << text;
}

}  // namespace marlo::testing
