#pragma once
// The cloud's chat-session service, scripted on a FakeCloud: an in-memory
// store behind list, get, upsert, append, delete, rename and seed, with a
// per-operation override (refuse, fail, or any reply) and a log of the
// operations it served.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/fake_cloud.hpp"

namespace marlo::testing {

class FakeSessionCloud {
 public:
  // Installs itself as the fake cloud's fallback handler.
  explicit FakeSessionCloud(FakeCloud& cloud);

  // Operation names: list, get, upsert, append, delete, rename, seed.
  void script(const std::string& op, FakeReply reply);
  void clear_script(const std::string& op);

  void put(const std::string& key, Json session);  // full session object
  std::optional<Json> session(const std::string& key) const;
  std::vector<std::string> keys() const;
  std::vector<std::string> ops() const;  // "get web:a", "upsert web:a", "list", ...

 private:
  FakeReply handle(const RecordedRequest& req);
  mutable std::mutex mu_;
  std::map<std::string, Json> sessions_;
  std::map<std::string, FakeReply> scripted_;
  std::vector<std::string> ops_;
};

}  // namespace marlo::testing
