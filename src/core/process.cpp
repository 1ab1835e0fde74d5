/*
 * Starts a program detached by forking twice. The child starts a new session, forks again and
 * exits, so the parent can reap it at once. The grandchild sets up its descriptors and execs. A
 * close-on-exec pipe carries the outcome back: first the grandchild's pid, then a negative errno
 * if chdir or exec fails. A successful exec closes the pipe, so the parent's second read finds
 * nothing.
 */
#include "core/process.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "core/unique_fd.hpp"

namespace marlo::process {
namespace {

// Closes every descriptor >= `from` except `keep`. Only async-signal-safe
// calls: it runs between fork and exec.
void close_from(int from, int keep, int max_fd) {
#ifdef SYS_close_range
  if (keep < from) {
    // When a close_range call fails, or SYS_close_range is not defined, the loop below closes
    // descriptors one by one.
    if (::syscall(SYS_close_range, from, ~0U, 0) == 0) return;
  } else {
    bool ok = true;
    // With keep inside the range, two calls skip it: [from, keep-1] and [keep+1, max]. For from 3
    // and keep 3, only the second call runs.
    if (keep > from && ::syscall(SYS_close_range, from, keep - 1, 0) != 0) ok = false;
    if (ok && ::syscall(SYS_close_range, keep + 1, ~0U, 0) == 0) return;
  }
#endif
  for (int fd = from; fd < max_fd; ++fd)
    if (fd != keep) ::close(fd);
}

}  // namespace

int spawn_detached(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
  if (argv.empty()) throw std::runtime_error("empty argv");
  // argv and the folder are turned into C strings before fork, so the child only uses what already
  // exists.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::string dir = cwd.string();
  int max_fd = static_cast<int>(::sysconf(_SC_OPEN_MAX));
  // Bound for the fallback close loop; a missing or very large limit is capped at 65536.
  if (max_fd <= 0 || max_fd > 65536) max_fd = 65536;

  // The grandchild reports an exec failure through this pipe; a successful
  // exec closes it (O_CLOEXEC) and the read sees end-of-file.
  UniqueFd report_read, report_write;
  {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    report_read.reset(report[0]);
    report_write.reset(report[1]);
  }

  pid_t child = ::fork();
  if (child < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (child == 0) {
    // Only async-signal-safe calls until exec; the handles are never
    // destroyed here (every path ends in exec or _exit).
    ::close(report_read.get());
    ::setsid();
    pid_t grandchild = ::fork();
    // The intermediate child exits 0 once the grandchild exists, or 1 if the second fork failed.
    // The grandchild is not a session leader, so it cannot acquire a controlling terminal.
    if (grandchild != 0) ::_exit(grandchild > 0 ? 0 : 1);
    int report = report_write.get();
    // The pid is written first so the parent learns it even if a later step fails.
    int self = static_cast<int>(::getpid());
    (void)!::write(report, &self, sizeof self);
    if (report < 3) {  // keep the report pipe clear of the standard streams
      int moved = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
      if (moved >= 0) report = moved;
    }
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    // Descriptors 0-2 now point at /dev/null, and everything above them except the report pipe is
    // closed.
    close_from(3, report, max_fd);
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
      int err = -errno;
      (void)!::write(report, &err, sizeof err);
      ::_exit(127);
    }
    ::execv(args[0], args.data());
    int err = -errno;
    (void)!::write(report, &err, sizeof err);
    ::_exit(127);
  }
  report_write.reset();
  int status = 0;
  // Reaps the intermediate child. The reads below then block until the grandchild writes or the
  // last write end closes.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int pid = -1, err = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &pid, sizeof pid);
  } while (n < 0 && errno == EINTR);
  if (n == sizeof pid) {
    ssize_t m;
    do {
      m = ::read(report_read.get(), &err, sizeof err);
    } while (m < 0 && errno == EINTR);
    // A short or empty second read means exec succeeded and closed the pipe, so err stays 0.
    if (m != sizeof err) err = 0;
  }
  report_read.reset();
  // No pid means the second fork failed or the grandchild ended before writing.
  if (n != sizeof pid || pid <= 0) throw std::runtime_error("无法启动进程");
  if (err < 0) throw std::runtime_error(std::string(std::strerror(-err)) + ": " + argv[0]);
  return pid;
}

bool open_with_desktop(const std::string& target) {
#if defined(__APPLE__)
  const char* opener = "/usr/bin/open";
#else
  const char* opener = "/usr/bin/xdg-open";
#endif
  if (::access(opener, X_OK) != 0) return false;
  try {
    spawn_detached({opener, target});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace marlo::process
