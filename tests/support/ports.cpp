#include "support/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace marlo::testing {

ReservedPort::ReservedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // errno is saved first because close could overwrite it.
    const int err = errno;
    ::close(fd_);
    throw std::runtime_error(std::string("bind 127.0.0.1:0: ") + std::strerror(err));
  }
  port_ = ntohs(addr.sin_port);
}

ReservedPort::~ReservedPort() { release(); }

void ReservedPort::listen() {
  // Fails on a released socket, where fd_ is -1.
  if (fd_ < 0 || ::listen(fd_, 16) != 0) throw std::runtime_error("listen on a released port");
}

bool ReservedPort::has_pending_connection() const {
  pollfd p{fd_, POLLIN, 0};
  // A timeout of 0 makes poll check once without waiting.
  return fd_ >= 0 && ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

void ReservedPort::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int refused_port() {
  // A function-local static is created on the first call and lives until the process ends, so
  // every call returns the same port.
  static ReservedPort held;  // never released: refused until the process ends
  return held.port();
}

}  // namespace marlo::testing
