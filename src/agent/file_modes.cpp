/*
 * Removes group and other permission bits at start-up from a fixed set of agent folders, the
 * checkpoint database and its side files, and each user's per-mode agent folders and
 * preferences.md under the data home. Every path goes through owner_only, which leaves missing
 * entries and links untouched; any exception ends the pass with one warning.
 */
#include "agent/file_modes.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/data_home.hpp"
#include "core/log.hpp"

namespace marlo::agent {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view LOGGER = "agent";

// Owner bits only; a symbolic link or a missing entry is left alone.
void owner_only(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return;
  // Keeps only the owner's rwx bits, so 0644 becomes 0600 and 0755 becomes 0700; setuid, setgid
  // and sticky bits are dropped too, which is why the check below compares against 07777.
  const mode_t want = st.st_mode & 0700;
  if ((st.st_mode & 07777) == want) return;
  if (::chmod(p.c_str(), want) != 0)
    log::warn(LOGGER, "无法收紧权限 {}: {}", p.string(), std::strerror(errno));
}

// Folders of `base`, whatever their names; never following a link.
template <class F>
void each_folder(const fs::path& base, F&& f) {
  std::error_code ec;
  // A missing or unreadable base leaves the loop empty; an entry whose type cannot be read is
  // skipped.
  for (const auto& entry : fs::directory_iterator(base, ec)) {
    std::error_code e2;
    if (entry.is_symlink(e2) || !entry.is_directory(e2)) continue;
    f(entry.path());
  }
}

}  // namespace

void restrict_agent_file_modes() {
  try {
    const fs::path home = data_home();
    const fs::path runtime = home / "agents" / "deepagents";
    owner_only(home / "agents");
    owner_only(runtime);
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
      owner_only(runtime / (std::string("checkpoints.sqlite") + suffix));
    each_folder(home / "users", [](const fs::path& user) {
      owner_only(user / "agents");
      owner_only(user / "agents" / "deepagents");
      for (const char* m : {"live", "sim"}) {
        const fs::path mode = user / m;
        owner_only(mode / "agents");
        owner_only(mode / "agents" / "deepagents");
        owner_only(mode / "agents" / "deepagents" / "sessions");
        owner_only(mode / "data" / "preferences.md");
      }
    });
  } catch (const std::exception& e) {
    log::warn(LOGGER, "收紧 agent 文件权限失败: {}", e.what());
  }
}

}  // namespace marlo::agent
