#pragma once

#include <sys/types.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace marlo::updater {

inline constexpr int DEFAULT_PORT = 5589;
inline constexpr const char* DEFAULT_MAIN_EXE_NAME = "MarloTrade";
inline constexpr const char* LOG_FILE_NAME = "update.log";

struct Options {
  std::filesystem::path zip;
  std::filesystem::path target;
  int port = DEFAULT_PORT;
  std::string main_exe_name = DEFAULT_MAIN_EXE_NAME;
  std::vector<std::filesystem::path> home_dirs;  // folders never emptied
};

// Waiting goes through a clock so that tests can run the sequence without
// sleeping for real.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

class SystemClock : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override;
  void sleep_for(std::chrono::milliseconds duration) override;
};

struct Outcome {
  int exit_status = 1;
  // The main program started: the new one, or after a refusal the old one again.
  std::optional<pid_t> started_pid;
};

// Makes a command-line path absolute and normal, without a trailing separator.
std::filesystem::path absolute_path(const std::filesystem::path& path);

// Short name of an error's kind for the log.
std::string error_kind(const std::exception& error);

// Runs the whole update once: checks the archive and the target before anything
// is deleted, waits for the old server to free its port, replaces the target's
// content with the archive, starts the new main program with `--port` and waits
// for it to listen. When a check refuses the update (nothing deleted yet), the
// untouched old main program of the target is started again on the port once
// the old server has freed it. Logs to `echo` and to update.log beside the
// archive.
Outcome run_update(const Options& options, Clock& clock, std::ostream* echo);

}  // namespace marlo::updater
