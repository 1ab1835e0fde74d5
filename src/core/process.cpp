#include "core/process.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace marlo::process {
namespace {

// Closes every descriptor >= `from` except `keep`. Only async-signal-safe
// calls: it runs between fork and exec.
void close_from(int from, int keep, int max_fd) {
#ifdef SYS_close_range
  if (keep < from) {
    if (::syscall(SYS_close_range, from, ~0U, 0) == 0) return;
  } else {
    bool ok = true;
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
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::string dir = cwd.string();
  int max_fd = static_cast<int>(::sysconf(_SC_OPEN_MAX));
  if (max_fd <= 0 || max_fd > 65536) max_fd = 65536;

  // The grandchild reports an exec failure through this pipe; a successful
  // exec closes it (O_CLOEXEC) and the read sees end-of-file.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));

  pid_t child = ::fork();
  if (child < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    throw std::runtime_error(std::string("fork: ") + std::strerror(err));
  }
  if (child == 0) {
    ::close(report[0]);
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild > 0 ? 0 : 1);
    int self = static_cast<int>(::getpid());
    (void)!::write(report[1], &self, sizeof self);
    if (report[1] < 3) {  // keep the report pipe clear of the standard streams
      int moved = ::fcntl(report[1], F_DUPFD_CLOEXEC, 3);
      if (moved >= 0) report[1] = moved;
    }
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    close_from(3, report[1], max_fd);
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
      int err = -errno;
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(127);
    }
    ::execv(args[0], args.data());
    int err = -errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int pid = -1, err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &pid, sizeof pid);
  } while (n < 0 && errno == EINTR);
  if (n == sizeof pid) {
    ssize_t m;
    do {
      m = ::read(report[0], &err, sizeof err);
    } while (m < 0 && errno == EINTR);
    if (m != sizeof err) err = 0;
  }
  ::close(report[0]);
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
