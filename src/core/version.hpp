#pragma once
// The program's version, where it runs from, and the client headers that
// every forward to the cloud carries.
#include <filesystem>
#include <optional>
#include <string>

#include "core/headers.hpp"

namespace marlo::version {

inline constexpr const char* BUILT_IN_VERSION = "0.3.14";

// The version in force: version.txt beside a packaged executable (trimmed,
// when non-empty) overrides the built-in one.
std::string current();
// The version for X-Client-Version: current() when packaged, else "".
std::string header_value();
// "win64", "macos-arm64", or "" on any other system.
std::string platform_value();
void inject_client_headers(Headers& headers);

// The running executable (resolved) and its folder.
std::filesystem::path executable_path();
std::filesystem::path program_dir();
// A packaged install ships the web interface beside the program
// (<program dir>/web/dist/index.html); a build tree does not.
bool is_packaged();
// The web interface folder: beside the program when packaged, else the
// source checkout's web/dist.
std::filesystem::path web_dist_dir();

// Test hooks: pretend to be a packaged executable at `exe`, or run on a
// platform. Empty optionals restore the real values.
struct Overrides {
  std::optional<std::filesystem::path> executable;
  std::optional<bool> packaged;
  std::optional<std::string> platform;
};
void set_overrides_for_tests(Overrides overrides);

}  // namespace marlo::version
