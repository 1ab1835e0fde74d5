/*
 * RAII guards that each change one piece of process-wide state and put it back: environment
 * variables through setenv/unsetenv, the backend URL through the net setters, the timeutil clock
 * hook and the log capture hook. Each constructor records the earlier value, or installs a hook
 * bound to this object, and its destructor restores that value or clears the hook with nullptr.
 * The clock and capture lambdas capture `this`, so a guard must outlive every call made through
 * its hook. Their mutexes let threads started by a test read and append while the test thread
 * changes values.
 */
#include "support/scoped.hpp"

#include <cstdlib>

#include "net/cloud_client.hpp"

namespace marlo::testing {

namespace {
// getenv gives null for an absent variable; mapping that to nullopt lets the restore step tell
// "absent" apart from "set to empty".
std::optional<std::string> getenv_opt(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
}
// The overwrite flag 1 replaces an existing value; nullopt removes the variable instead of setting
// it empty.
void put_env(const std::string& name, const std::optional<std::string>& value) {
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
}
}  // namespace

// previous_ reads name_ in the initialiser list, which works only because name_ is declared before
// previous_ in the class.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), previous_(getenv_opt(name_)) {
  put_env(name_, value);
}
ScopedEnv::~ScopedEnv() { put_env(name_, previous_); }
void ScopedEnv::set(std::optional<std::string> value) { put_env(name_, value); }

ScopedBackendUrl::ScopedBackendUrl(const std::string& url) : previous_(net::backend_url()) {
  net::set_backend_url(url);
}
ScopedBackendUrl::~ScopedBackendUrl() { net::set_backend_url(previous_); }
void ScopedBackendUrl::set(const std::string& url) { net::set_backend_url(url); }

// The hook reads through this object under the mutex; the destructor clears the hook rather than
// reinstating an earlier one.
ScopedClock::ScopedClock(timeutil::TimePoint start) : now_(start) {
  timeutil::set_clock_for_tests([this] { return now(); });
}
ScopedClock::~ScopedClock() { timeutil::set_clock_for_tests(nullptr); }
void ScopedClock::set(timeutil::TimePoint t) {
  std::lock_guard lock(mutex_);
  now_ = t;
}
void ScopedClock::advance(std::chrono::microseconds by) {
  std::lock_guard lock(mutex_);
  now_ += by;
}
timeutil::TimePoint ScopedClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

LogCapture::LogCapture() {
  // logger and message are copied into owned strings because the views need not outlive the
  // callback.
  log::set_capture([this](log::Level level, std::string_view logger, std::string_view message) {
    std::lock_guard lock(mutex_);
    lines_.push_back(Line{level, std::string(logger), std::string(message)});
  });
}
LogCapture::~LogCapture() { log::set_capture(nullptr); }

std::vector<LogCapture::Line> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}
// A nullopt level matches every level; the text is searched in the printed "[logger] message"
// form, so it may include the bracketed logger name.
int LogCapture::count(std::string_view text, std::optional<log::Level> level) const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const auto& l : lines_)
    if ((!level || l.level == *level) && l.printed().find(text) != std::string::npos) ++n;
  return n;
}
bool LogCapture::contains(std::string_view text, std::optional<log::Level> level) const {
  return count(text, level) > 0;
}
void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

}  // namespace marlo::testing
