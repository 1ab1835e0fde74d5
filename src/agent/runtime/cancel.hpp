#pragma once
// A stop request shared between a run and the work it started (the model
// call, the tool calls): set from any thread, polled by the work.
#include <atomic>

namespace marlo::agent::runtime {

class CancelToken {
 public:
  void cancel() { flag_.store(true, std::memory_order_relaxed); }
  bool cancelled() const { return flag_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> flag_{false};
};

}  // namespace marlo::agent::runtime
