#pragma once
// Where strategy scripts run: persistent Python worker processes, each inside
// an OS sandbox where the platform has one (bubblewrap on Linux: no network,
// read-only system and strategy store, private /tmp, a seccomp filter against
// fork and sockets) and always under resource limits. The server and a worker
// speak length-prefixed JSON over a socket pair; a script's context calls come
// back to the server over the same socket, so data access stays here.
//
// An evaluation that overruns its time-out kills the worker's process group;
// the caller gets StrategyTimeoutError at once and the next request starts a
// fresh worker.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/unique_fd.hpp"

namespace marlo::strategy {

// Base of every failure of loading or running a strategy. type_name() is the
// name shown in hold reasons ("策略加载失败: <type>: <message>").
struct StrategyError : std::runtime_error {
  StrategyError(std::string type, const std::string& what) : std::runtime_error(what), type_(std::move(type)) {}
  const std::string& type_name() const { return type_; }

 private:
  std::string type_;
};

// No script for the key (or the locked version).
struct StrategyNotFoundError : StrategyError {
  explicit StrategyNotFoundError(const std::string& what) : StrategyError("StrategyNotFoundError", what) {}
};
// The whitelist scan refused a script; the message locates the problem.
struct StrategyValidationError : StrategyError {
  explicit StrategyValidationError(const std::string& what) : StrategyError("StrategyValidationError", what) {}
};
// An evaluation overran its time-out.
struct StrategyTimeoutError : StrategyError {
  explicit StrategyTimeoutError(const std::string& what) : StrategyError("StrategyTimeoutError", what) {}
};
// The script raised: type_name() is the script's exception type.
struct StrategyScriptError : StrategyError {
  StrategyScriptError(std::string type, const std::string& what, std::string trace)
      : StrategyError(std::move(type), what), traceback(std::move(trace)) {}
  std::string traceback;
};
// The worker could not start, died, or broke the protocol.
struct StrategyWorkerError : StrategyError {
  explicit StrategyWorkerError(const std::string& what) : StrategyError("StrategyWorkerError", what) {}
};

struct HostConfig {
  std::filesystem::path python = "/usr/bin/python3";
  // Folder of marlo_worker.py and _indicators.py (and builtin/ strategies).
  std::filesystem::path program_dir;
  bool os_sandbox = true;  // bubblewrap when installed
  std::uint64_t memory_limit = 1ull << 30;  // address space of a worker
  int max_workers = 3;
  std::chrono::milliseconds start_timeout{15000};
};

// settings.json "strategy": {"python": "...", "osSandbox": true/false}
// over the defaults; program_dir is strategies/ beside the program, else the
// one of the source tree.
HostConfig host_config();
// Replaces the configuration (nullopt: back to settings). Running workers
// are replaced at their next use.
void set_host_config(std::optional<HostConfig> config);

// A context call of a running script: method name and argument list in,
// JSON value out. Never throws into the worker: failures answer null.
using CallHandler = std::function<Json(const std::string& method, const Json& args)>;

// One worker process.
class Worker {
 public:
  // Starts a worker for the given strategy store and waits for it to be
  // ready. Throws StrategyWorkerError.
  static std::unique_ptr<Worker> start(const HostConfig& config, const std::filesystem::path& store);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Sends one request and answers context calls until the final reply
  // ("loaded", "result", "ok" or "error"), which is returned. Past the
  // deadline the process group is killed and StrategyTimeoutError is
  // thrown with `timeout_message`. A dead worker throws StrategyWorkerError.
  Json request(const Json& message, const CallHandler& on_call, std::chrono::steady_clock::time_point deadline,
               const std::string& timeout_message);

  bool alive() const { return pid_ > 0 && static_cast<bool>(fd_); }
  int pid() const { return pid_; }
  bool sandboxed() const { return sandboxed_; }
  const std::string& fingerprint() const { return fingerprint_; }
  void kill();

 private:
  Worker() = default;
  int pid_ = -1;
  UniqueFd fd_;
  bool sandboxed_ = false;
  std::string fingerprint_;
};

// Runs one request on a pooled worker (starting one when none is idle, up
// to max_workers). A reply of type "error" is thrown as
// StrategyValidationError or StrategyScriptError.
Json run_in_worker(const Json& message, const CallHandler& on_call, std::chrono::milliseconds timeout,
                   const std::string& timeout_message);

// Ends every idle worker; busy ones end when their request is done.
void shutdown_workers();

// Whether workers start inside bubblewrap with the current configuration,
// and why not when they do not.
struct SandboxStatus {
  bool os_sandbox = false;
  std::string detail;
};
SandboxStatus sandbox_status();

}  // namespace marlo::strategy
