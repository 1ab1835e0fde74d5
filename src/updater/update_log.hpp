#pragma once

#include <filesystem>
#include <ostream>
#include <string_view>

namespace marlo::updater {

// The updater's log: every line is "[YYYY-MM-DD HH:MM:SS] <message>" in local
// time, echoed to a stream (standard output in the program) and appended to a
// file. The file is opened per line so that a crash loses nothing; a failure
// to append is ignored, the echo still shows the line.
class UpdateLog {
 public:
  UpdateLog(std::filesystem::path file, std::ostream* echo);

  void line(std::string_view message);

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  std::ostream* echo_;
};

}  // namespace marlo::updater
