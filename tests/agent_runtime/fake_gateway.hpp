#pragma once
// A scripted OpenAI-compatible model gateway on a loopback port: each POST
// to /api/llm/chat/completions takes the next scripted reply, written in the
// pieces the script gives (odd sizes, splits inside UTF-8 characters), with
// optional stalls and a dropped connection. It also serves the skills list
// and records every request.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/fake_cloud.hpp"

namespace marlo::testing {

struct GatewayReply {
  int status = 200;
  std::string content_type = "text/event-stream";
  std::vector<std::string> pieces;  // written one write at a time
  // Before writing piece `stall_before`, wait `stall` (past an idle time-out);
  // a stall ends early when the gateway is stopped.
  size_t stall_before = static_cast<size_t>(-1);
  std::chrono::milliseconds stall{0};
  bool drop = false;  // close the connection after the pieces, without ending the body

  static GatewayReply sse(const std::vector<Json>& chunks, size_t piece_size = 0, bool done = true);
  static GatewayReply json(const Json& body, int status = 200);
};

// "data: <json>\n\n"
std::string sse_frame(const Json& chunk);
// A chat.completion.chunk with one choice carrying `delta` (and a finish reason).
Json delta_chunk(const Json& delta, const std::string& finish_reason = "", const std::string& id = "chatcmpl-1");
// Cuts bytes into pieces of `size` (the last may be shorter).
std::vector<std::string> cut_pieces(const std::string& bytes, size_t size);

class FakeGateway {
 public:
  FakeGateway();
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  int port() const;
  std::string base() const;  // http://127.0.0.1:<port>
  std::string url() const;   // base() + "/api/llm"

  void push(GatewayReply reply);          // next chat-completions reply
  void set_skills(int status, std::string body);
  void set_skills_ok(const std::vector<std::pair<std::string, std::string>>& skills);  // name -> SKILL.md text

  std::vector<RecordedRequest> requests(const std::string& path = "") const;
  size_t pending() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace marlo::testing
