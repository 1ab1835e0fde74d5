/*
 * Finds where the running program lives and whether it is a packaged install, and derives the
 * version string, web folder and client headers from that. Tests can set overrides that replace
 * the executable path, the packaged flag or the platform. Each lookup copies the overrides under a
 * mutex and uses the real value for any field left empty.
 */
#include "core/version.hpp"

#include <unistd.h>

#include <mutex>

#include "core/files.hpp"
#include "core/utf8.hpp"

namespace marlo::version {
namespace fs = std::filesystem;

namespace {
std::mutex g_mu;
Overrides g_overrides;

Overrides overrides() {
  std::lock_guard<std::mutex> g(g_mu);
  // Returns a copy, so callers read the optionals without holding the lock.
  return g_overrides;
}

fs::path real_executable() {
  std::error_code ec;
  // When the /proc link cannot be read, a fixed file name in the current directory is used
  // instead.
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) return p;
  return fs::current_path(ec) / "MarloTrade";
}
}  // namespace

void set_overrides_for_tests(Overrides o) {
  std::lock_guard<std::mutex> g(g_mu);
  g_overrides = std::move(o);
}

fs::path executable_path() {
  auto o = overrides();
  return o.executable ? *o.executable : real_executable();
}

fs::path program_dir() { return executable_path().parent_path(); }

bool is_packaged() {
  auto o = overrides();
  if (o.packaged) return *o.packaged;
  std::error_code ec;
  // Packaged means the web interface's index.html is a regular file beside the program; an error
  // from the check counts as not packaged.
  return fs::is_regular_file(program_dir() / "web" / "dist" / "index.html", ec);
}

fs::path web_dist_dir() {
  if (is_packaged()) return program_dir() / "web" / "dist";
#ifdef MARLO_SOURCE_DIR
  return fs::path(MARLO_SOURCE_DIR) / "web" / "dist";
#else
  return program_dir() / "web" / "dist";
#endif
}

std::string current() {
  if (is_packaged()) {
    // A version.txt that is missing, unreadable, throwing or empty after trimming falls through to
    // the built-in version.
    try {
      if (auto text = read_file(program_dir() / "version.txt")) {
        std::string v = utf8::trim(*text);
        if (!v.empty()) return v;
      }
    } catch (const std::exception&) {
    }
  }
  return BUILT_IN_VERSION;
}

std::string header_value() { return is_packaged() ? current() : std::string(); }

std::string platform_value() {
  auto o = overrides();
  if (o.platform) return *o.platform;
#if defined(_WIN32)
  return "win64";
#elif defined(__APPLE__) && defined(__aarch64__)
  return "macos-arm64";
#else
  return "";
#endif
}

void inject_client_headers(Headers& headers) {
  std::string v = header_value();
  // Empty values add no header, so a build tree sends no version header and another platform sends
  // no platform header.
  if (!v.empty()) headers.set("X-Client-Version", v);
  std::string p = platform_value();
  if (!p.empty()) headers.set("X-Marlo-Platform", p);
}

}  // namespace marlo::version
