/*
 * Runs one update: it validates the archive and the target, waits for the old server to free its
 * port, empties the target, unpacks, starts the new main program and waits for it to listen. All
 * waiting goes through Clock, and each loop polls against a deadline read from it. The deleting
 * flag splits failures in two: before it is set nothing has changed and the old main program is
 * restarted, and after it nothing is restarted.
 */
#include "updater/update_sequence.hpp"

#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "updater/archive_digest.hpp"
#include "updater/port_probe.hpp"
#include "updater/process_launch.hpp"
#include "updater/release_archive.hpp"
#include "updater/target_guard.hpp"
#include "updater/update_error.hpp"
#include "updater/update_log.hpp"

namespace marlo::updater {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Each probe may take up to PROBE_TIMEOUT, so a loop can run past its deadline by about one probe.
// The log texts spell out 30s and 60s themselves.
constexpr auto PORT_RELEASE_WAIT = 30s;
constexpr auto PORT_RELEASE_PROBE_EVERY = 500ms;
constexpr auto PAUSE_BEFORE_REPLACING = 2s;
constexpr auto START_WAIT = 60s;
constexpr auto START_PROBE_EVERY = 1s;
constexpr auto PROBE_TIMEOUT = 500ms;

// True when the port was free within the wait.
bool wait_for_port_release(int port, Clock& clock, UpdateLog& log) {
  log.line(fmt::format("等待端口 {} 释放 (最多 30s)...", port));
  const auto deadline = clock.now() + PORT_RELEASE_WAIT;
  // The port counts as released once a probe finds nothing accepting on it.
  while (clock.now() < deadline) {
    if (!port_accepts(port, PROBE_TIMEOUT)) {
      log.line(fmt::format("端口 {} 已释放", port));
      return true;
    }
    clock.sleep_for(PORT_RELEASE_PROBE_EVERY);
  }
  return false;
}

// `which` names the program in the log: "新主 exe" or "旧主 exe".
void wait_for_listener(int port, std::string_view which, Clock& clock, UpdateLog& log) {
  log.line(fmt::format("等待{} 监听端口 {} (最多 60s)...", which, port));
  const auto deadline = clock.now() + START_WAIT;
  while (clock.now() < deadline) {
    if (port_accepts(port, PROBE_TIMEOUT)) {
      log.line(fmt::format("{} 已起 (端口 {} 监听中)", which, port));
      return;
    }
    clock.sleep_for(START_PROBE_EVERY);
  }
  // A listener that never appears is only a warning, and the caller does not fail the update for
  // it.
  log.line(fmt::format("[WARN] {} 60s 内没起来, 用户需要手动启动", which));
}

// Rejects names that are empty, name the folder itself or its parent, or contain a slash and so
// point below or outside the target.
bool valid_main_exe_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

void check_main_exe_name(const std::string& name) {
  if (!valid_main_exe_name(name)) throw UpdateError(fmt::format("主 exe 名不合法: {}", name));
}

// After a refusal nothing was deleted: the program that handed over goes back
// up on its port instead of leaving the user with nothing running. Only the
// main program of the target, the one the update would have replaced, is
// started, and only once the old server has let go of the port.
std::optional<pid_t> restart_old_program(const fs::path& target, const Options& options, Clock& clock,
                                         UpdateLog& log) {
  // The failed check may have been about the name itself, so it is tested again here without
  // throwing.
  if (!valid_main_exe_name(options.main_exe_name)) return std::nullopt;
  const fs::path main_exe = target / options.main_exe_name;
  std::error_code ec;
  if (!fs::is_regular_file(main_exe, ec)) return std::nullopt;
  log.line(fmt::format("旧版未改动, 重新启动旧主 exe: {}", main_exe.string()));
  if (!wait_for_port_release(options.port, clock, log)) {
    log.line(fmt::format("[WARN] 端口 {} 仍被占用, 旧主 exe 可能还在运行, 不再启动", options.port));
    return std::nullopt;
  }
  std::optional<pid_t> pid;
  try {
    // The restarted program runs with the target as its working folder and gets the port through
    // --port, just as a new one would.
    pid = start_detached(main_exe, {"--port", std::to_string(options.port)}, target);
  } catch (const std::exception& error) {
    log.line(fmt::format("[ERROR] 重新启动旧主 exe 失败: {}: {}", error_kind(error), error.what()));
    return std::nullopt;
  }
  wait_for_listener(options.port, "旧主 exe", clock, log);
  return pid;
}

}  // namespace

std::chrono::steady_clock::time_point SystemClock::now() { return std::chrono::steady_clock::now(); }

void SystemClock::sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

fs::path absolute_path(const fs::path& path) {
  fs::path out = fs::absolute(path).lexically_normal();
  // lexically_normal leaves a trailing separator as an empty last element, so /opt/app/ becomes
  // /opt/app, while the root keeps its slash.
  if (!out.has_filename() && out != out.root_path()) out = out.parent_path();
  return out;
}

std::string error_kind(const std::exception& error) {
  // ZipError derives from UpdateError and filesystem_error from system_error, so each subclass is
  // tested before its base.
  if (dynamic_cast<const ZipError*>(&error)) return "ZipError";
  if (dynamic_cast<const UpdateError*>(&error)) return "UpdateError";
  if (dynamic_cast<const fs::filesystem_error*>(&error)) return "FileSystemError";
  if (dynamic_cast<const std::system_error*>(&error)) return "SystemError";
  return "Error";
}

Outcome run_update(const Options& options, Clock& clock, std::ostream* echo) {
  const fs::path zip = absolute_path(options.zip);
  const fs::path target = absolute_path(options.target);
  const int port = options.port;
  // The log sits beside the archive, outside the target, so emptying the target cannot delete it.
  UpdateLog log(zip.parent_path() / LOG_FILE_NAME, echo);

  log.line(std::string(60, '='));
  log.line("MarloTrade Updater 启动");
  log.line(fmt::format("zip:    {}", zip.string()));
  log.line(fmt::format("target: {}", target.string()));
  log.line(fmt::format("port:   {}", port));

  Outcome outcome;
  std::string_view step = "检查 zip";
  bool deleting = false;
  try {
    // Everything that can refuse the update is checked before the first deletion.
    std::error_code ec;
    if (!fs::is_regular_file(zip, ec)) throw UpdateError(fmt::format("zip 不存在: {}", zip.string()));
    check_main_exe_name(options.main_exe_name);
    check_staged_digest(zip, log);
    ReleaseArchive archive = ReleaseArchive::open(zip);
    ExtractionPlan plan = archive.check(options.main_exe_name, log);

    step = "检查目标目录";
    check_target(target, zip, options.main_exe_name, options.home_dirs);

    step = "等待端口释放";
    if (!wait_for_port_release(port, clock, log)) log.line("[WARN] 等端口超时, 主 exe 可能没退干净, 继续硬覆盖");
    clock.sleep_for(PAUSE_BEFORE_REPLACING);

    step = "清理旧版目录";
    // Set before empty_target, so any failure from here on leaves the partly replaced target as it
    // is, with nothing restarted.
    deleting = true;
    empty_target(target, log);

    step = "解压";
    archive.unpack(plan, target, options.main_exe_name, log);

    step = "启动新主 exe";
    const fs::path main_exe = target / options.main_exe_name;
    log.line(fmt::format("启动新主 exe: {}", main_exe.string()));
    if (!fs::is_regular_file(main_exe, ec)) throw UpdateError(fmt::format("新主 exe 不存在: {}", main_exe.string()));
    outcome.started_pid = start_detached(main_exe, {"--port", std::to_string(port)}, target);

    step = "等待新主 exe";
    wait_for_listener(port, "新主 exe", clock, log);

    log.line("升级流程完成, updater 退出");
    outcome.exit_status = 0;
  } catch (const std::exception& error) {
    log.line(fmt::format("[ERROR] 升级失败: {}: {}", error_kind(error), error.what()));
    log.line(fmt::format("  出错步骤: {}", step));
    outcome.exit_status = 1;
    // Launch errors during the restart are logged inside restart_old_program, and exit_status
    // stays 1 either way.
    if (!deleting) outcome.started_pid = restart_old_program(target, options, clock, log);
  }
  return outcome;
}

}  // namespace marlo::updater
