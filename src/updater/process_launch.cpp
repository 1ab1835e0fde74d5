/*
 * Starts a program with posix_spawn, with the child's descriptors, working folder, session and
 * signals described up front by file actions and attributes. SpawnSetup owns both spawn objects
 * and destroys them on every exit, including when check throws on a failed setup call.
 */
#include "updater/process_launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <system_error>

extern char** environ;

namespace marlo::updater {

namespace {

// posix_spawn functions return an error number instead of setting errno, so that number becomes
// the system_error code.
void check(int code, const char* what) {
  if (code != 0) throw std::system_error(code, std::generic_category(), what);
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

}  // namespace

pid_t start_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                     const std::filesystem::path& working_dir) {
  SpawnSetup setup;
  check(posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0), "stdin");
  check(posix_spawn_file_actions_addchdir_np(&setup.actions, working_dir.c_str()), "chdir");
  // Closes every descriptor above standard error in the child, so descriptors of this process do
  // not reach it, even ones opened without close-on-exec.
  check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1), "closefrom");

  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored disposition survives exec, so an ignored SIGPIPE or SIGCHLD here would otherwise be
  // inherited by the child.
  for (int signal : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD}) sigaddset(&defaults, signal);
  check(posix_spawnattr_setsigmask(&setup.attributes, &no_signals), "sigmask");
  check(posix_spawnattr_setsigdefault(&setup.attributes, &defaults), "sigdefault");
  check(posix_spawnattr_setflags(&setup.attributes,
                                 POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
        "flags");

  std::vector<std::string> argv_text;
  argv_text.push_back(program.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into argv_text's strings, which must stay alive until posix_spawn returns.
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int code = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  if (code != 0) throw std::system_error(code, std::generic_category(), "启动失败 " + program.string());
  return pid;
}

}  // namespace marlo::updater
