/*
 * Prefixes each message with a local timestamp, then writes it to the optional echo stream and
 * appends it to the log file. The file is opened with O_APPEND for every line and closed right
 * after it.
 */
#include "updater/update_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "core/unique_fd.hpp"

namespace marlo::updater {

namespace {

std::string local_timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  char text[32];
  // The 19 characters of the timestamp and the terminator fit well within 32 bytes.
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

}  // namespace

UpdateLog::UpdateLog(std::filesystem::path file, std::ostream* echo)
    : file_(std::move(file)), echo_(echo) {}

void UpdateLog::line(std::string_view message) {
  std::string text = "[" + local_timestamp() + "] ";
  text.append(message);
  text.push_back('\n');
  if (echo_) {
    *echo_ << text;
    echo_->flush();
  }
  UniqueFd fd(::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd) return;
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), data, left);
    // A failed or zero-byte write ends the attempt, and the rest of the line is dropped without a
    // retry.
    if (n <= 0) break;
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace marlo::updater
