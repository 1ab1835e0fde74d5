#pragma once
// Client of an OpenAI-compatible chat-completions endpoint: streaming (SSE)
// with content, reasoning and tool-call deltas, and plain one-shot calls.
// curl stays out of this header.
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/runtime/cancel.hpp"
#include "agent/runtime/message.hpp"
#include "core/headers.hpp"
#include "core/json.hpp"

namespace marlo::agent::runtime {


struct ModelSettings {
  std::string base_url;  // requests go to <base_url>/chat/completions
  std::string api_key;   // Authorization: Bearer <api_key> (none when empty)
  std::string model = "auto";
  std::optional<double> temperature;
  std::optional<int> max_tokens;
  Headers headers;  // extra headers on every request
  // Longest silence of the connection (before the answer starts or between
  // two reads); a long answer that keeps streaming is never cut.
  std::chrono::milliseconds idle_timeout{180000};
  std::chrono::milliseconds connect_timeout{10000};
  Json extra_body = Json::object();  // merged into every request body
};

struct ModelRequest {
  std::vector<Message> messages;
  Json tools = Json::array();        // chat-completions tool specs
  Json extra_body = Json::object();  // merged last (per-call overrides)
};

struct ToolCallChunk {
  int index = -1;  // -1: the delta had no index
  std::string id, name, arguments;
};

// One streamed delta.
struct ModelChunk {
  std::string id;  // completion id
  std::string content;
  std::string reasoning;
  std::vector<ToolCallChunk> tool_calls;
  std::string finish_reason;
  Json usage;  // null unless the chunk carried usage
};

// ---- errors ------------------------------------------------------------------

struct ModelError : std::runtime_error {
  using std::runtime_error::runtime_error;
  virtual const char* type_name() const { return "ModelError"; }
};

// The connection failed: refused, dropped mid-answer, silent past the idle
// time-out. Callers treat these as network failures.
struct ModelConnectionError : ModelError {
  enum class Kind { connect, idle_timeout, dropped, other };
  ModelConnectionError(Kind kind, const std::string& what) : ModelError(what), kind(kind) {}
  Kind kind;
  const char* type_name() const override;
};

// The gateway answered with a status other than 200.
struct ModelHttpError : ModelError {
  ModelHttpError(int status, std::string body);
  int status;
  std::string body;
  const char* type_name() const override { return "ModelHttpError"; }
};

// The stream carried an error event (`event: error` or a chunk with `error`).
struct ModelStreamError : ModelError {
  ModelStreamError(Json error, const std::string& what) : ModelError(what), error(std::move(error)) {}
  Json error;
  const char* type_name() const override { return "ModelStreamError"; }
};

// A 200 answer that is not a chat completion (nor a stream of one). A
// gateway that refuses with HTTP 200 and a JSON body ({"code": 401, "msg":
// "..."}) lands here: `body` keeps that answer and what() carries its `msg`.
struct ModelResponseError : ModelError {
  explicit ModelResponseError(const std::string& what, std::string body = {})
      : ModelError(what), body(std::move(body)) {}
  std::string body;
  const char* type_name() const override { return "ModelResponseError"; }
};

struct CancelledError : ModelError {
  CancelledError() : ModelError("cancelled") {}
  const char* type_name() const override { return "CancelledError"; }
};

// ---- assembly ----------------------------------------------------------------

// Builds tool calls from streamed fragments. Fragments are matched by index;
// a new id on an index already holding a complete call starts another call
// (gateways that put every call at index 0); fragments without index or id
// continue the last call. Calls without id get "call_" + 24 hex digits.
class ToolCallAssembler {
 public:
  void add(const ToolCallChunk& chunk);
  std::vector<ToolCall> finish();
  bool empty() const { return calls_.empty(); }

 private:
  std::vector<ToolCall> calls_;
  std::vector<std::pair<int, size_t>> by_index_;  // index -> position in calls_
};

// Parses one `data:` payload of a stream into a chunk (nullopt: not a chunk,
// e.g. a keep-alive object). Throws ModelStreamError for an error payload.
std::optional<ModelChunk> parse_stream_chunk(const Json& data);

// ---- client ------------------------------------------------------------------

class ModelClient {
 public:
  // Throws std::invalid_argument when a header name or value (the API key
  // included) holds CR, LF or NUL, or a name is empty or holds ':' or a space:
  // such a value would end the header line and start another.
  explicit ModelClient(ModelSettings settings);

  // Streams one completion. on_chunk sees every delta as it arrives (on the
  // calling thread); the result is the assembled assistant message. Throws
  // the errors above; CancelledError when `cancel` fires (within ~50 ms).
  Message stream(const ModelRequest& request, const std::function<void(const ModelChunk&)>& on_chunk,
                 const CancelToken* cancel = nullptr) const;

  // One non-streaming completion (choices[0].message).
  Message complete(const ModelRequest& request, const CancelToken* cancel = nullptr) const;

  Json request_body(const ModelRequest& request, bool stream) const;
  std::string url() const;
  const ModelSettings& settings() const { return settings_; }

 private:
  ModelSettings settings_;
};

std::string random_hex(size_t digits);

}  // namespace marlo::agent::runtime
