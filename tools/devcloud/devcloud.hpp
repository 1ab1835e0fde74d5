#pragma once
// A local stand-in for the cloud backend, for development, demonstrations and
// tests: the trading calendar, simulated K-lines and quotes, stock names, the
// stock watchlist, and a login that hands out unsigned tokens. Every answer is
// the cloud's envelope {code, msg, data}. All market data is synthetic.
#include <memory>
#include <set>
#include <string>

namespace marlo::devcloud {

struct Options {
  std::string host = "127.0.0.1";
  int port = 5011;  // 0: any free port
  // Weekdays on which no exchange opens ("YYYY-MM-DD").
  std::set<std::string> holidays;
};

class DevCloud {
 public:
  explicit DevCloud(Options options);
  ~DevCloud();
  DevCloud(const DevCloud&) = delete;
  DevCloud& operator=(const DevCloud&) = delete;

  // Binds the listening socket; returns the port (throws when it cannot).
  int bind();
  // Serves until stop(); blocks.
  void serve();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Simulated daily close of a code on a day (days since 1970-01-01): the same
// answer on every call, so K-lines and quotes agree with each other.
double simulated_close(const std::string& code, long day);

}  // namespace marlo::devcloud
