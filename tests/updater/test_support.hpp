#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/temp_data_root.hpp"
#include "updater/update_sequence.hpp"

namespace marlo::updater::testing {

// A temporary folder removed with everything in it at the end of the test.
using ::marlo::testing::TempDir;

enum class EntryKind { File, Folder, Symlink };

struct ZipEntry {
  std::string name;
  std::string content;  // symlink target for a symlink
  unsigned mode = 0;    // permission bits stored in the entry; 0 = none
  EntryKind kind = EntryKind::File;
};

// Writes an archive with exactly these entries, names taken verbatim, file data
// stored uncompressed so that a test can find and damage it.
void write_zip(const std::filesystem::path& zip, const std::vector<ZipEntry>& entries);

// An archive with no entries at all.
void write_empty_zip(const std::filesystem::path& zip);

void write_text(const std::filesystem::path& file, const std::string& text, unsigned mode = 0644);
std::string read_text(const std::filesystem::path& file);
unsigned mode_of(const std::filesystem::path& file);

// Every entry below `root`, by relative path: "dir/" for folders, file content
// and mode for files, "-> target" for symlinks.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root);

// Relative paths of the regular files below `root`.
std::vector<std::string> file_list(const std::filesystem::path& root);

// Stand-in for a new main program (a shell script over /usr/bin/python3): it
// lists the descriptors it was started with, listens on 127.0.0.1:<--port>
// with the address and port reuse options of the real server (so that the old
// server's connections in TIME_WAIT do not keep it from binding),
// writes {pid, sid, cwd, argv, fds} as JSON to $STANDIN_REPORT and accepts
// until it is killed, or for one minute at most.
std::string stand_in_program();

// Sends SIGTERM to a process that is not our child and waits until it is gone
// (or a zombie); false when it is still there after five seconds.
bool stop_process(pid_t pid);

// A clock whose sleeps only move its time forward.
class FakeClock : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return now_; }
  void sleep_for(std::chrono::milliseconds duration) override {
    now_ += duration;
    slept_ += duration;
  }
  std::chrono::milliseconds slept() const { return slept_; }

 private:
  std::chrono::steady_clock::time_point now_{};
  std::chrono::milliseconds slept_{0};
};

}  // namespace marlo::updater::testing
