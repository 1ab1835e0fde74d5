/*
 * Protects the folder the update empties. check_target refuses any folder whose deletion would
 * lose more than an old program, and it must run before empty_target, which deletes whatever is
 * inside. Paths are compared after resolving the parts that exist, so a symlink to the root or to
 * a home folder is refused as well.
 */
#include "updater/target_guard.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "updater/update_error.hpp"

namespace marlo::updater {

namespace fs = std::filesystem;

namespace {

// weakly_canonical resolves the existing part through symlinks and normalizes the rest; on an
// error the path is only normalized lexically.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : out;
}

// Compares path elements in order: /a/b lies within /a, /ab does not, and every path lies within
// itself.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  auto [outer_end, inner_end] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return outer_end == outer.end();
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "'" + names[i] + "'";
  }
  return out + "]";
}

}  // namespace

void check_target(const fs::path& target, const fs::path& zip, std::string_view main_exe_name,
                  const std::vector<fs::path>& home_dirs) {
  std::error_code ec;
  auto status = fs::status(target, ec);
  if (!fs::exists(status)) return;
  if (!fs::is_directory(status)) throw UpdateError(fmt::format("目标 {} 不是目录", target.string()));

  const fs::path real = resolved(target);
  if (real == real.root_path()) {
    throw UpdateError(fmt::format("拒绝清理: 目标目录 {} 是根目录", target.string()));
  }
  for (const auto& home : home_dirs) {
    // Each home is resolved the same way as the target, so two spellings of one folder still
    // match.
    if (!home.empty() && real == resolved(home)) {
      throw UpdateError(fmt::format("拒绝清理: 目标目录 {} 是用户主目录", target.string()));
    }
  }

  std::vector<std::string> found;
  for (const char* marker : DATA_ROOT_MARKERS) {
    // Markers are looked up below the target as given, and only folders count: a plain file named
    // users refuses nothing.
    if (fs::is_directory(target / marker, ec)) found.emplace_back(marker);
  }
  if (!found.empty()) {
    throw UpdateError(fmt::format(
        "拒绝清理: 目标目录 {} 含数据目录 {} — 客户端装在了数据根里.\n"
        "  请把整个 MarloTrade 程序目录移到独立位置 (例如 D:\\Apps\\MarloTrade) 再升级,\n"
        "  数据 (%LOCALAPPDATA%\\MarloTrade\\users 等) 不要跟程序混放.",
        target.string(), quoted_list(found)));
  }

  if (!fs::is_regular_file(target / main_exe_name, ec)) {
    throw UpdateError(
        fmt::format("拒绝清理: 目标目录 {} 里没有主 exe {}, 不像程序目录", target.string(), main_exe_name));
  }
  // The archive must not be inside the target, or emptying the target would delete the archive
  // itself.
  if (lies_within(resolved(zip), real)) {
    throw UpdateError(fmt::format("拒绝清理: zip {} 在目标目录 {} 里面", zip.string(), target.string()));
  }
}

std::vector<fs::path> current_home_dirs() {
  std::vector<fs::path> homes;
  if (const char* home = std::getenv("HOME"); home && *home) homes.emplace_back(home);
  // sysconf returns -1 when there is no fixed limit, and 16384 bytes is used then.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* result = nullptr;
  // When the lookup fails or finds nothing, only $HOME stays in the list; when both succeed the
  // same folder may appear twice.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir) {
    homes.emplace_back(result->pw_dir);
  }
  return homes;
}

void empty_target(const fs::path& target, UpdateLog& log) {
  log.line(fmt::format("清理旧版目录: {}", target.string()));
  std::error_code ec;
  if (!fs::exists(target, ec)) {
    log.line("目标目录不存在, 跳过清理");
    return;
  }
  std::vector<fs::path> entries;
  // Entries are listed completely before any is deleted, so removal never disturbs the iteration;
  // the iterator throws if the target cannot be listed.
  for (const auto& entry : fs::directory_iterator(target)) entries.push_back(entry.path());
  for (const auto& entry : entries) {
    std::error_code remove_error;
    fs::remove_all(entry, remove_error);
    if (remove_error) log.line(fmt::format("[WARN] 删除失败 {}: {}", entry.string(), remove_error.message()));
  }
}

}  // namespace marlo::updater
