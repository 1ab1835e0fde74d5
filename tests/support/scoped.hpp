#pragma once
// Guards for the process-wide state a test changes: environment variables,
// the business clock, the log capture and the replaceable hooks of the
// modules (backend URL, fetchers, readers, time-outs). Each guard sets its
// value when it is made and puts the previous one back when it goes, so a
// failing assertion or an exception cannot leave the next test with it.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "core/timeutil.hpp"

namespace marlo::testing {

// An environment variable set (or removed, with nullopt) for the guard's
// lifetime; afterwards it has its earlier value again, or stays absent if
// it had none.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(std::optional<std::string> value);  // another value while the guard holds

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// A replaceable module hook with a value for the guard's lifetime:
//   ScopedHook fetcher(market::set_calendar_fetcher, fake, nullptr);
// `previous` is what the hook held before the test: the module's getter where
// it has one (net::backend_url()), otherwise its documented default (nullptr,
// nullopt, an empty override). `set` is called with `value` now and with
// `previous` when the guard goes.
class ScopedHook {
 public:
  template <class Set, class Value, class Previous>
  ScopedHook(Set set, Value value, Previous previous)
      : restore_([set, previous = std::move(previous)]() mutable { set(std::move(previous)); }) {
    set(std::move(value));
  }
  ~ScopedHook() { restore_(); }
  ScopedHook(const ScopedHook&) = delete;
  ScopedHook& operator=(const ScopedHook&) = delete;

 private:
  std::function<void()> restore_;
};

// The cloud base URL (net::set_backend_url) for the guard's lifetime; the
// earlier one afterwards.
class ScopedBackendUrl {
 public:
  explicit ScopedBackendUrl(const std::string& url);
  ~ScopedBackendUrl();
  ScopedBackendUrl(const ScopedBackendUrl&) = delete;
  ScopedBackendUrl& operator=(const ScopedBackendUrl&) = delete;

  void set(const std::string& url);  // another URL while the guard holds

 private:
  std::string previous_;
};

// The business clock (timeutil::now) standing still at a chosen instant that
// the test moves; the real clock again when the guard goes. Safe to read from
// the threads the test starts.
class ScopedClock {
 public:
  explicit ScopedClock(timeutil::TimePoint start);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

  void set(timeutil::TimePoint t);
  void advance(std::chrono::microseconds by);
  timeutil::TimePoint now() const;

 private:
  mutable std::mutex mutex_;  // guards now_
  timeutil::TimePoint now_;
};

// Every log line written while the guard lives (the process log is quiet
// meanwhile); the capture is removed when it goes.
class LogCapture {
 public:
  struct Line {
    log::Level level;
    std::string logger;
    std::string message;
    // The line as the log prints it after the time: "[component] message".
    std::string printed() const { return "[" + logger + "] " + message; }
  };
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const;
  // Whether a printed line ("[component] message") contains `text` (at `level` when given).
  bool contains(std::string_view text, std::optional<log::Level> level = std::nullopt) const;
  int count(std::string_view text, std::optional<log::Level> level = std::nullopt) const;
  void clear();

 private:
  mutable std::mutex mutex_;  // guards lines_
  std::vector<Line> lines_;
};

}  // namespace marlo::testing
