#pragma once
// Loopback ports for tests without guessing: the system picks the port and
// this process keeps it until the test lets it go.

namespace marlo::testing {

// A TCP socket bound to 127.0.0.1 on a port the system chose. While it is
// bound and not listening, connections to the port are refused and no other
// program can take it; listen() makes it accept (connections queue and are
// never answered) and release() frees the port for the program under test.
class ReservedPort {
 public:
  ReservedPort();
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  int port() const { return port_; }
  void listen();
  // After listen(): whether a connection came in (it waits, unanswered).
  bool has_pending_connection() const;
  void release();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port of this process where nothing listens for as long as it runs.
int refused_port();

}  // namespace marlo::testing
