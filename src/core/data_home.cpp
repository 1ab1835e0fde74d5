/*
 * Chooses the program's data folder from the environment and makes sure it exists.
 */
#include "core/data_home.hpp"

#include <cstdlib>
#include <string>

#include "core/utf8.hpp"

namespace marlo {
namespace fs = std::filesystem;

namespace {
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}
}  // namespace

fs::path data_home() {
  fs::path root;
  // A blank or whitespace-only MARLO_DATA_HOME counts as unset.
  std::string override_dir = utf8::trim(env("MARLO_DATA_HOME"));
  if (!override_dir.empty()) {
    root = override_dir;
  } else {
#if defined(_WIN32)
    root = fs::path(env("LOCALAPPDATA")) / "MarloTrade";
#elif defined(__APPLE__)
    root = fs::path(env("HOME")) / "Library" / "Application Support" / "MarloTrade";
#else
    std::string xdg = env("XDG_DATA_HOME");
    root = xdg.empty() ? fs::path(env("HOME")) / ".local" / "share" / "MarloTrade"
                       : fs::path(xdg) / "MarloTrade";
#endif
  }
  // A failure to create the folder is not reported, and the path is returned either way. An empty
  // HOME or LOCALAPPDATA yields a relative path.
  std::error_code ec;
  fs::create_directories(root, ec);
  return root;
}

}  // namespace marlo
