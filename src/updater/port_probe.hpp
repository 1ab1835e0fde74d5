#pragma once

#include <chrono>

namespace marlo::updater {

// True when a TCP connect to 127.0.0.1:<port> succeeds within the time-out.
bool port_accepts(int port, std::chrono::milliseconds timeout);

}  // namespace marlo::updater
