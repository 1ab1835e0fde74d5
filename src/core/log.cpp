/*
 * Sends each log line to an optional capture hook and then, if its level reaches the threshold, to
 * a spdlog logger on standard error. The logger is built lazily on first use, so init only forces
 * that construction early. The hook is held under a mutex, and the threshold is an atomic, so
 * write reads the level without locking.
 */
#include "core/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <mutex>

namespace marlo::log {
namespace {

std::mutex g_mu;
Capture g_capture;
std::atomic<int> g_level{static_cast<int>(Level::info)};

std::shared_ptr<spdlog::logger> sink_logger() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto l = std::make_shared<spdlog::logger>("marlo", sink);
    // The logger name varies per call, so it is part of the message.
    l->set_pattern("%Y-%m-%d %H:%M:%S,%e %v");
    // The logger lets every level through; filtering happens in write against g_level, so
    // set_level needs no spdlog call.
    l->set_level(spdlog::level::trace);
    l->flush_on(spdlog::level::trace);
    return l;
  }();
  return logger;
}

spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    default: return spdlog::level::err;
  }
}

}  // namespace

void init() { (void)sink_logger(); }

void set_level(Level level) { g_level = static_cast<int>(level); }

void set_capture(Capture capture) {
  std::lock_guard<std::mutex> g(g_mu);
  g_capture = std::move(capture);
}

void write(Level level, std::string_view logger, std::string_view message) {
  {
    std::lock_guard<std::mutex> g(g_mu);
    // The hook runs before the level check, so it also sees lines below the threshold.
    if (g_capture) g_capture(level, logger, message);
  }
  if (static_cast<int>(level) < g_level.load()) return;
  sink_logger()->log(to_spd(level), "[{}] {}", logger, message);
}

}  // namespace marlo::log
