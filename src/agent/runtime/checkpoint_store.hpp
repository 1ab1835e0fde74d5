#pragma once
// Conversation threads in one SQLite file. One connection serves every
// thread of the process (calls are serialised); each append is one
// transaction, so a step's assistant message and its tool results are stored
// together or not at all.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/runtime/message.hpp"

namespace marlo::db {
class Connection;
}

namespace marlo::agent::runtime {

class CheckpointStore {
 public:
  // Opens (creating) the database and its tables.
  explicit CheckpointStore(const std::filesystem::path& path);
  ~CheckpointStore();
  CheckpointStore(const CheckpointStore&) = delete;
  CheckpointStore& operator=(const CheckpointStore&) = delete;

  std::size_t count(const std::string& thread_id);
  std::vector<Message> load(const std::string& thread_id);
  // Appends the messages in order, atomically.
  void append(const std::string& thread_id, const std::vector<Message>& messages);
  void clear(const std::string& thread_id);

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::mutex mu_;
  std::unique_ptr<db::Connection> conn_;
};

}  // namespace marlo::agent::runtime
