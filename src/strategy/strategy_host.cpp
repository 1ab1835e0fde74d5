/*
 * Runs strategy scripts in pooled Python worker processes, each reached over a Unix socket pair
 * that carries 4-byte length-prefixed JSON frames. host_config picks the interpreter, program
 * directory and sandbox flag, and an override from set_host_config beats the settings file.
 * Worker::start builds a bubblewrap command line when bwrap is usable, or else a bare interpreter
 * run with resource limits and a seccomp filter applied in the child. It forks on the one spawner
 * thread and waits for a "ready" frame. run_in_worker borrows a worker from the pool, answers its
 * "call" frames through the handler, returns it, and turns an "error" reply into exceptions;
 * shutdown_workers bumps the pool generation.
 */
#include "strategy/strategy_host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#ifdef __linux__
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include "core/log.hpp"
#include "core/paths.hpp"

extern char** environ;

namespace marlo::strategy {
namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

namespace {

constexpr const char* LOG = "strategy_host";
// 64u << 20 is 67,108,864 bytes; read_frame treats a larger length prefix as a broken stream
// instead of allocating it.
constexpr std::uint32_t MAX_FRAME = 64u << 20;
constexpr const char* BWRAP = "/usr/bin/bwrap";

// When config_override holds a value, host_config returns it whole and never reads the settings
// file.
std::mutex config_mutex;
std::optional<HostConfig> config_override;

// An empty path comes back when /proc/self/exe cannot be read, e.g. where /proc is absent.
fs::path self_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

// Prefers a strategies directory beside the binary, then the build-time source tree; with neither,
// it still returns the beside path so Worker::start reports the missing script.
fs::path default_program_dir() {
  std::error_code ec;
  auto beside = self_dir() / "strategies";
  if (fs::exists(beside / "marlo_worker.py", ec)) return beside;
#ifdef MARLO_SOURCE_DIR
  return fs::path(MARLO_SOURCE_DIR) / "strategies";
#else
  return beside;
#endif
}

// ---- seccomp -------------------------------------------------------------

#ifdef __linux__
#if defined(__x86_64__)
constexpr std::uint32_t NATIVE_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t NATIVE_ARCH = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t NATIVE_ARCH = 0;
#endif

// Classic BPF checked in order: architecture, then syscall number, the deny list (EPERM), clone3
// (ENOSYS), clone without CLONE_THREAD (EPERM); all else is allowed. An empty program on unknown
// architectures means no filter is applied.
std::vector<sock_filter> seccomp_filter() {
  std::vector<sock_filter> f;
  if (NATIVE_ARCH == 0) return f;
  auto ret = [&](std::uint32_t v) { f.push_back(BPF_STMT(BPF_RET | BPF_K, v)); };
  // The errno action makes a denied call fail with EPERM instead of killing the process.
  const std::uint32_t deny = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
  f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  // jt=1 skips the deny return below when the architecture matches.
  f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NATIVE_ARCH, 1, 0));
  ret(deny);  // another ABI (int 0x80 and the like): nothing is allowed
  f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
#if defined(__x86_64__)
  // x32 calls carry bit 0x40000000 in the number; at or above it falls into deny, below it jf=1
  // skips the deny.
  f.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1));  // x32
  ret(deny);
#endif
  const long denied[] = {
#ifdef SYS_fork
      SYS_fork,
#endif
#ifdef SYS_vfork
      SYS_vfork,
#endif
      SYS_socket, SYS_ptrace, SYS_process_vm_readv, SYS_process_vm_writev, SYS_unshare, SYS_setns, SYS_mount,
      SYS_umount2, SYS_pivot_root, SYS_chroot, SYS_bpf, SYS_perf_event_open, SYS_keyctl, SYS_add_key,
      SYS_request_key, SYS_userfaultfd,
#ifdef SYS_io_uring_setup
      SYS_io_uring_setup,
#endif
  };
  for (long nr : denied) {
    // A match falls through to the deny return; a miss skips over it to the next test.
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 1));
    ret(deny);
  }
#ifdef SYS_clone3
  f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(SYS_clone3), 0, 1));
  // A C library that sees ENOSYS from clone3 can fall back to plain clone, which the check below
  // then vets.
  ret(SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA));
#endif
  // clone: threads (CLONE_THREAD) only.
  f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(SYS_clone), 0, 4));
  // Reached only for clone (the jf=4 above jumps a non-clone over these four instructions to the
  // final allow); args[0] holds the flags word.
  f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
  // CLONE_THREAD set goes to allow; clear skips to deny, so process-creating clones get EPERM.
  f.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1));
  ret(SECCOMP_RET_ALLOW);
  ret(deny);
  // Default: any syscall not listed is allowed.
  ret(SECCOMP_RET_ALLOW);
  return f;
}
#endif

// ---- the spawner thread ----------------------------------------------------
// bubblewrap's --die-with-parent (and PR_SET_PDEATHSIG) follow the thread that
// forked, not the process: workers are forked by one thread that lives as
// long as the server, never by a request thread that ends with its request.

class Spawner {
 public:
  static Spawner& get() {
    // Heap-allocated and never freed, so the detached loop never touches a destroyed mutex at
    // process exit.
    static Spawner* s = new Spawner();  // never destroyed: the thread lives with the process
    return *s;
  }
  // Queues fn and blocks the caller until the spawner thread has run it; the result or exception
  // comes back through the future. The shared_ptr lets a move-only packaged_task sit in a copyable
  // std::function.
  template <class F>
  auto run(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto result = task->get_future();
    {
      std::lock_guard lock(mutex_);
      queue_.emplace_back([task] { (*task)(); });
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  // One detached loop runs jobs one at a time in FIFO order, so every fork comes from this same
  // long-lived thread.
  Spawner() {
    std::thread([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mutex_);
          cv_.wait(lock, [this] { return !queue_.empty(); });
          job = std::move(queue_.front());
          queue_.pop_front();
        }
        // Runs outside the lock so other threads can queue jobs meanwhile.
        job();
      }
    }).detach();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

// An empty string means bubblewrap will be used; the settings flag is checked before the binary.
std::string bwrap_unavailable_reason(const HostConfig& cfg) {
#ifndef __linux__
  (void)cfg;
  return "no OS sandbox on this platform";
#else
  if (!cfg.os_sandbox) return "turned off in settings (strategy.osSandbox)";
  if (::access(BWRAP, X_OK) != 0) return std::string(BWRAP) + " not installed";
  return {};
#endif
}

// sandboxed tells Worker::start whether to hand the seccomp program to bwrap on fd 3 or apply it
// in the child itself.
struct Launch {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  bool sandboxed = false;
};

Launch build_launch(const HostConfig& cfg, const fs::path& store) {
  Launch l;
  const fs::path worker = cfg.program_dir / "marlo_worker.py";
  // A fixed environment, nothing inherited from the server; numeric libraries are pinned to one
  // thread and the hash seed is fixed. Python's -I runs isolated and -B skips writing bytecode.
  l.env = {"PATH=/usr/bin:/bin", "HOME=/tmp", "LANG=C.UTF-8", "LC_ALL=C.UTF-8", "OPENBLAS_NUM_THREADS=1",
           "OMP_NUM_THREADS=1", "MKL_NUM_THREADS=1", "PYTHONHASHSEED=0"};
  std::vector<std::string> py = {cfg.python.string(), "-I", "-B", worker.string()};
  if (!bwrap_unavailable_reason(cfg).empty()) {
    l.argv = py;
    return l;
  }
  l.sandboxed = true;
  auto& a = l.argv;
  // New namespaces including network, killed with its parent, a new session, no capabilities,
  // uid/gid 65534, and read-only /usr.
  a = {BWRAP, "--unshare-all", "--die-with-parent", "--new-session", "--cap-drop", "ALL", "--uid", "65534", "--gid",
       "65534", "--ro-bind", "/usr", "/usr", "--ro-bind-try", "/etc/alternatives", "/etc/alternatives"};
  // On merged-/usr systems these are symlinks and are recreated as symlinks; real directories are
  // bound read-only; missing ones are skipped.
  for (const char* top : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
    std::error_code ec;
    auto st = fs::symlink_status(top, ec);
    if (ec || !fs::exists(st)) continue;
    if (fs::is_symlink(st)) {
      a.insert(a.end(), {"--symlink", fs::read_symlink(top, ec).string(), top});
    } else if (fs::is_directory(st)) {
      a.insert(a.end(), {"--ro-bind", top, top});
    }
  }
  a.insert(a.end(), {"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp"});
  // An interpreter outside /usr brings its own prefix.
  std::error_code ec;
  fs::path python = fs::canonical(cfg.python, ec);
  // An interpreter outside /usr gets its grandparent bound, e.g. /opt/py/bin/python3 binds
  // /opt/py; a canonical failure skips this.
  if (!ec && python.string().rfind("/usr/", 0) != 0) {
    auto prefix = python.parent_path().parent_path().string();
    a.insert(a.end(), {"--ro-bind", prefix, prefix});
  }
  const std::string prog = fs::weakly_canonical(cfg.program_dir).string();
  const std::string st = fs::weakly_canonical(store).string();
  // --seccomp 3 makes bwrap read the filter from fd 3, which the child sets up before exec.
  a.insert(a.end(), {"--ro-bind", prog, prog, "--ro-bind", st, st, "--chdir", "/tmp", "--seccomp", "3", "--"});
  // The worker path is rewritten to the resolved program directory, since that is the path bound
  // inside the sandbox.
  py[3] = (fs::path(prog) / "marlo_worker.py").string();
  a.insert(a.end(), py.begin(), py.end());
  return l;
}

// Pointers into v's strings plus a null terminator; they stay valid only while v lives unchanged.
std::vector<char*> cstrs(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// ---- framing ----------------------------------------------------------------

int remaining_ms(steady::time_point deadline) {
  // A past deadline gives 0, so poll returns at once; the cap of 2^30 ms keeps the value within
  // int.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

enum class Io { ok, timeout, closed };

// Retries EINTR with the time left recomputed; revents without the asked events (hangup, error)
// counts as closed.
Io wait_fd(int fd, short events, steady::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int ms = remaining_ms(deadline);
    int r = ::poll(&p, 1, ms);
    if (r > 0) {
      if (p.revents & events) return Io::ok;
      return Io::closed;
    }
    if (r == 0) return Io::timeout;
    if (errno != EINTR) return Io::closed;
  }
}

Io write_all(int fd, const std::string& data, steady::time_point deadline) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a dead peer into an error return instead of SIGPIPE in the server; on
    // EAGAIN it polls until writable, bounded by the one deadline.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Io w = wait_fd(fd, POLLOUT, deadline);
      if (w != Io::ok) return w;
      continue;
    }
    return Io::closed;
  }
  return Io::ok;
}

Io read_exact(int fd, char* buf, size_t size, steady::time_point deadline) {
  size_t off = 0;
  while (off < size) {
    ssize_t n = ::recv(fd, buf + off, size - off, MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    // End of stream before size bytes, even mid-message, is reported as closed.
    if (n == 0) return Io::closed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      Io w = wait_fd(fd, POLLIN, deadline);
      if (w != Io::ok) return w;
      continue;
    }
    return Io::closed;
  }
  return Io::ok;
}

// A 4-byte big-endian length, then the JSON; a 300-byte body is prefixed 00 00 01 2C.
std::string frame(const Json& msg) {
  std::string body = dump_json(msg);
  std::uint32_t n = static_cast<std::uint32_t>(body.size());
  std::string out;
  out.reserve(body.size() + 4);
  out.push_back(static_cast<char>((n >> 24) & 0xff));
  out.push_back(static_cast<char>((n >> 16) & 0xff));
  out.push_back(static_cast<char>((n >> 8) & 0xff));
  out.push_back(static_cast<char>(n & 0xff));
  out += body;
  return out;
}

// Reads one message: Io status and the parsed value.
Io read_frame(int fd, steady::time_point deadline, Json& out) {
  unsigned char head[4];
  Io r = read_exact(fd, reinterpret_cast<char*>(head), 4, deadline);
  if (r != Io::ok) return r;
  std::uint32_t n = (std::uint32_t(head[0]) << 24) | (std::uint32_t(head[1]) << 16) | (std::uint32_t(head[2]) << 8) |
                    std::uint32_t(head[3]);
  if (n > MAX_FRAME) return Io::closed;
  std::string body(n, '\0');
  r = read_exact(fd, body.data(), n, deadline);
  if (r != Io::ok) return r;
  auto parsed = try_parse_json(body);
  // An unparsable or non-object body is reported as closed, so callers only ever receive objects.
  if (!parsed || !parsed->is_object()) return Io::closed;
  out = std::move(*parsed);
  return Io::ok;
}

// Idle workers whose fingerprint differs are discarded on acquire; start_timeout and max_workers
// are not part of it, so changing only those keeps running workers.
std::string fingerprint_of(const HostConfig& cfg, const fs::path& store) {
  return cfg.python.string() + "|" + cfg.program_dir.string() + "|" + (cfg.os_sandbox ? "1" : "0") + "|" +
         std::to_string(cfg.memory_limit) + "|" + store.string();
}

}  // namespace

// Re-reads the settings file on each call; python must be a non-empty string and osSandbox a
// boolean, otherwise the HostConfig default stays.
HostConfig host_config() {
  {
    std::lock_guard lock(config_mutex);
    if (config_override) return *config_override;
  }
  HostConfig cfg;
  cfg.program_dir = default_program_dir();
  Json settings = paths::read_settings_file();
  if (auto it = settings.find("strategy"); it != settings.end() && it->is_object()) {
    if (auto p = it->find("python"); p != it->end() && p->is_string() && !p->get<std::string>().empty())
      cfg.python = p->get<std::string>();
    if (auto s = it->find("osSandbox"); s != it->end() && s->is_boolean()) cfg.os_sandbox = s->get<bool>();
  }
  return cfg;
}

// nullopt clears the override; running workers are replaced lazily when their fingerprint stops
// matching.
void set_host_config(std::optional<HostConfig> config) {
  std::lock_guard lock(config_mutex);
  config_override = std::move(config);
}

SandboxStatus sandbox_status() {
  auto reason = bwrap_unavailable_reason(host_config());
  if (reason.empty()) return {true, "bubblewrap: no network, read-only system and strategy store, private /tmp"};
  return {false, reason};
}

// ---- Worker --------------------------------------------------------------

std::unique_ptr<Worker> Worker::start(const HostConfig& cfg, const fs::path& store) {
  std::error_code ec;
  // Checked before any descriptor or process is created.
  if (!fs::exists(cfg.program_dir / "marlo_worker.py", ec))
    throw StrategyWorkerError("策略进程脚本不存在: " + (cfg.program_dir / "marlo_worker.py").string());
  Launch launch = build_launch(cfg, store);
  auto argv = cstrs(launch.argv);
  auto envp = cstrs(launch.env);
  const std::string exe = launch.argv[0];

  // ours stays with the server; theirs becomes the worker's stdin/stdout.
  UniqueFd ours, theirs;
  {
    int sv[2];
    // CLOEXEC keeps the pair out of other exec'd children; dup2 in the child gives stdin and
    // stdout copies without that flag.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
      throw StrategyWorkerError(std::string("socketpair: ") + std::strerror(errno));
    ours.reset(sv[0]);
    theirs.reset(sv[1]);
  }

#ifdef __linux__
  // Built before fork so the child does no allocation.
  auto filter = seccomp_filter();
  sock_fprog prog{static_cast<unsigned short>(filter.size()), filter.data()};
  // Read end of a pipe holding the seccomp program; bubblewrap reads it as fd 3.
  UniqueFd bpf_read;
  if (launch.sandboxed) {
    int bpf[2];
    // The whole program is written before fork; the write end closes at scope exit, so bwrap sees
    // end of file after it.
    if (::pipe2(bpf, O_CLOEXEC) != 0) throw StrategyWorkerError(std::string("pipe: ") + std::strerror(errno));
    bpf_read.reset(bpf[0]);
    UniqueFd bpf_write(bpf[1]);
    const auto bytes = filter.size() * sizeof(sock_filter);
    if (::write(bpf_write.get(), filter.data(), bytes) != static_cast<ssize_t>(bytes))
      throw StrategyWorkerError("seccomp program not written");
  }
#endif
  // memory_limit becomes the address-space limit set in the child.
  const rlim_t as_limit = static_cast<rlim_t>(cfg.memory_limit);

  // Runs on the spawner thread, so a failed fork reports its errno as -errno.
  pid_t pid = Spawner::get().run([&]() -> pid_t {
    pid_t child = ::fork();
    if (child < 0) return -errno;
    if (child != 0) return child;
    // Child: only async-signal-safe calls from here to exec.
    ::setpgid(0, 0);
    ::dup2(theirs.get(), 0);
    ::dup2(theirs.get(), 1);
#ifdef __linux__
    if (launch.sandboxed) {
      // If the pipe already landed on fd 3 only CLOEXEC is cleared; else dup2 makes fd 3.
      // close_range then keeps 0–3 with bwrap, 0–2 without.
      if (bpf_read.get() == 3) ::fcntl(3, F_SETFD, 0);
      else ::dup2(bpf_read.get(), 3);
    }
    ::syscall(SYS_close_range, launch.sandboxed ? 4u : 3u, ~0u, 0u);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#else
    // Without close_range, descriptors 3 through 1023 are closed one by one.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
#endif
    // No core dumps, 64 open files, files up to 16,777,216 bytes, and the address-space cap.
    rlimit core{0, 0};
    ::setrlimit(RLIMIT_CORE, &core);
    rlimit files{64, 64};
    ::setrlimit(RLIMIT_NOFILE, &files);
    rlimit fsize{16u << 20, 16u << 20};
    ::setrlimit(RLIMIT_FSIZE, &fsize);
    rlimit as{as_limit, as_limit};
    ::setrlimit(RLIMIT_AS, &as);
    // An ignored SIGPIPE would stay ignored through exec, so the default is restored.
    signal(SIGPIPE, SIG_DFL);
#ifdef __linux__
    // Without bwrap the filter is installed directly; no_new_privs is needed to install it
    // unprivileged.
    if (!launch.sandboxed && !filter.empty()) {
      ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog);
    }
#endif
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  });
  // The child holds its own copies now.
  theirs.reset();
#ifdef __linux__
  // The parent's copy of the pipe read end is no longer needed once the child has fd 3.
  bpf_read.reset();
#endif
  // A negative pid carries the fork errno from the spawner thread.
  if (pid < 0) throw StrategyWorkerError(std::string("fork: ") + std::strerror(-pid));
  ::fcntl(ours.get(), F_SETFL, ::fcntl(ours.get(), F_GETFL) | O_NONBLOCK);

  std::unique_ptr<Worker> w(new Worker());
  w->pid_ = pid;
  w->fd_ = std::move(ours);
  w->sandboxed_ = launch.sandboxed;
  w->fingerprint_ = fingerprint_of(cfg, store);
  Json ready;
  Io r = read_frame(w->fd_.get(), steady::now() + cfg.start_timeout, ready);
  // Anything but an op "ready" frame within start_timeout kills the child and throws.
  if (r != Io::ok || ready.value("op", "") != "ready") {
    w->kill();
    throw StrategyWorkerError(r == Io::timeout ? "策略进程启动超时" : "策略进程启动失败 (解释器或沙箱不可用)");
  }
  return w;
}

Worker::~Worker() { kill(); }

// Closes the socket, SIGKILLs the process group (setpgid made the pid its id) and the pid, then
// reaps it; pid_ = -1 makes a second call do nothing.
void Worker::kill() {
  fd_.reset();
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

// One deadline covers the send and every round trip; "call" frames get "return" frames, any other
// op is the final reply. On I/O failure the worker is killed: timeout throws StrategyTimeoutError
// with timeout_message, anything else StrategyWorkerError.
Json Worker::request(const Json& message, const CallHandler& on_call, steady::time_point deadline,
                     const std::string& timeout_message) {
  if (!alive()) throw StrategyWorkerError("策略进程已退出");
  // fail always throws; the Json return type only lets `return fail(r)` compile.
  auto fail = [&](Io r) -> Json {
    kill();
    if (r == Io::timeout) throw StrategyTimeoutError(timeout_message);
    throw StrategyWorkerError("策略进程异常退出");
  };
  Io r = write_all(fd_.get(), frame(message), deadline);
  if (r != Io::ok) return fail(r);
  for (;;) {
    Json reply;
    r = read_frame(fd_.get(), deadline, reply);
    if (r != Io::ok) return fail(r);
    const std::string op = reply.value("op", "");
    if (op != "call") return reply;
    Json value;
    // Without a handler, or when it throws, the script receives null.
    if (on_call) {
      try {
        value = on_call(reply.value("method", ""), reply.contains("args") ? reply["args"] : Json::array());
      } catch (const std::exception& e) {
        log::warn(LOG, "context call {} failed: {}", reply.value("method", ""), e.what());
        value = nullptr;
      }
    }
    // A context call that used up the time (a slow cloud) still ends the evaluation.
    if (steady::now() >= deadline) return fail(Io::timeout);
    r = write_all(fd_.get(), frame(Json{{"op", "return"}, {"value", value}}), deadline);
    if (r != Io::ok) return fail(r);
  }
}

// ---- pool -------------------------------------------------------------------

namespace {

class Pool {
 public:
  // Drops idle workers that are stale or dead and reuses the newest idle one. Otherwise it starts
  // one while total_ < max(1, max_workers) (0 still allows 1), or waits for a release. The slot is
  // counted before unlocking so concurrent callers cannot exceed the cap.
  std::unique_ptr<Worker> acquire(const HostConfig& cfg, const fs::path& store) {
    const std::string fp = fingerprint_of(cfg, store);
    std::vector<std::unique_ptr<Worker>> stale;
    std::unique_lock lock(mutex_);
    for (;;) {
      for (auto it = idle_.begin(); it != idle_.end();) {
        if ((*it)->fingerprint() != fp || !(*it)->alive()) {
          stale.push_back(std::move(*it));
          it = idle_.erase(it);
          --total_;
        } else {
          ++it;
        }
      }
      if (!idle_.empty()) {
        auto w = std::move(idle_.back());
        idle_.pop_back();
        lock.unlock();
        return w;
      }
      if (total_ < std::max(1, cfg.max_workers)) break;
      cv_.wait(lock);
    }
    ++total_;
    lock.unlock();
    // Destroyed outside the lock, since each destructor kills and reaps a process.
    stale.clear();
    try {
      auto w = Worker::start(cfg, store);
      log_start(*w);
      return w;
    } catch (...) {
      // A failed start gives its slot back and wakes one waiter.
      std::lock_guard relock(mutex_);
      --total_;
      cv_.notify_one();
      throw;
    }
  }

  void release(std::unique_ptr<Worker> w, std::uint64_t generation) {
    std::unique_ptr<Worker> drop;
    {
      std::lock_guard lock(mutex_);
      // Dead workers or ones borrowed before a shutdown are destroyed after the lock is released
      // rather than pooled.
      if (w->alive() && generation == generation_) {
        idle_.push_back(std::move(w));
      } else {
        --total_;
        drop = std::move(w);
      }
    }
    cv_.notify_one();
  }

  std::uint64_t generation() {
    std::lock_guard lock(mutex_);
    return generation_;
  }

  void shutdown() {
    std::vector<std::unique_ptr<Worker>> drop;
    {
      std::lock_guard lock(mutex_);
      // Busy workers still hold the old generation and are dropped when released.
      ++generation_;
      total_ -= static_cast<int>(idle_.size());
      drop.swap(idle_);
    }
    cv_.notify_all();
  }

 private:
  void log_start(const Worker& w) {
    // Only the first worker started in the process logs the sandbox state.
    bool first = !logged_.exchange(true);
    if (w.sandboxed()) {
      if (first) log::info(LOG, "策略进程在 OS 沙箱 (bubblewrap) 里运行");
    } else if (first) {
      log::warn(LOG, "OS 沙箱未启用 ({}), 策略进程只有资源限制", sandbox_status().detail);
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Worker>> idle_;
  int total_ = 0;
  std::uint64_t generation_ = 0;
  std::atomic<bool> logged_{false};
};

Pool& pool() {
  // Never freed, like the spawner.
  static Pool* p = new Pool();
  return *p;
}

}  // namespace

Json run_in_worker(const Json& message, const CallHandler& on_call, std::chrono::milliseconds timeout,
                   const std::string& timeout_message) {
  HostConfig cfg = host_config();
  fs::path store = fs::weakly_canonical(paths::builtin_strategies_root());
  // Read before acquire, so a shutdown during the request makes release discard this worker.
  const std::uint64_t gen = pool().generation();
  auto worker = pool().acquire(cfg, store);
  Json reply;
  try {
    reply = worker->request(message, on_call, steady::now() + timeout, timeout_message);
  } catch (...) {
    // request already killed the worker on I/O failure, so release frees its slot.
    pool().release(std::move(worker), gen);
    throw;
  }
  pool().release(std::move(worker), gen);
  if (reply.value("op", "") == "error") {
    const std::string type = reply.value("type", "Exception");
    const std::string msg = reply.value("message", "");
    // Only StrategyValidationError keeps its own exception; every other type becomes
    // StrategyScriptError with type, message and traceback.
    if (type == "StrategyValidationError") throw StrategyValidationError(msg);
    throw StrategyScriptError(type, msg, reply.value("traceback", ""));
  }
  return reply;
}

void shutdown_workers() { pool().shutdown(); }

}  // namespace marlo::strategy
