#pragma once
// Process log: standard error, level INFO, lines "time [logger] message".
// spdlog stays out of this header; callers format with fmt.
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace marlo::log {

enum class Level { debug, info, warn, error };

void init();  // idempotent; called once at start-up
void write(Level level, std::string_view logger, std::string_view message);
void set_level(Level level);

// Tests capture log lines with this hook (nullptr to remove).
using Capture = std::function<void(Level, std::string_view logger, std::string_view message)>;
void set_capture(Capture capture);

template <class... A>
void debug(std::string_view logger, fmt::format_string<A...> f, A&&... a) {
  write(Level::debug, logger, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view logger, fmt::format_string<A...> f, A&&... a) {
  write(Level::info, logger, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view logger, fmt::format_string<A...> f, A&&... a) {
  write(Level::warn, logger, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void error(std::string_view logger, fmt::format_string<A...> f, A&&... a) {
  write(Level::error, logger, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace marlo::log
