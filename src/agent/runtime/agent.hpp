#pragma once
// The agent loop: model step, then the step's tool calls (concurrently),
// then the next model step, until the model answers without tool calls, the
// step cap is reached or the run is cancelled. Every streamed delta, every
// complete assistant message and every tool result goes to the caller's sink
// on the calling thread, and each finished step is committed to the
// checkpoint thread in one transaction.
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/runtime/checkpoint_store.hpp"
#include "agent/runtime/message.hpp"
#include "agent/runtime/model_client.hpp"
#include "agent/runtime/tool.hpp"

namespace marlo::agent::runtime {

struct StreamEvent {
  enum class Kind {
    chunk,        // a streamed delta of the assistant message being produced
    message,      // the complete assistant message of a step
    tool_result,  // a tool message, as soon as its call finished
  };
  Kind kind = Kind::chunk;
  int step = 0;     // 1-based model step
  ModelChunk chunk;  // kind == chunk
  Message message;   // kind == message or tool_result
};
using EventSink = std::function<void(const StreamEvent&)>;

// The model call itself: streams the request, reports deltas, returns the
// assembled message. The default is ModelClient::stream.
using ModelCall =
    std::function<Message(const ModelRequest&, const std::function<void(const ModelChunk&)>&, const CancelToken*)>;

// Runs before the model call of every step. It may change the request (what
// the model sees on this call only; the stored thread is untouched) and must
// call `next` to reach the model (or the next middleware).
using ModelCallNext = std::function<Message(ModelRequest&)>;
using ModelCallMiddleware = std::function<Message(ModelRequest& request, const ModelCallNext& next)>;

struct AgentConfig {
  ModelCall model_call;  // required
  std::vector<Tool> tools;
  std::string system_prompt;  // none when empty
  std::shared_ptr<CheckpointStore> checkpoints;  // none: the run keeps no history
  std::vector<ModelCallMiddleware> middleware;   // outermost first
  int max_steps = 40;                            // model calls per run
  int max_parallel_tools = 4;
  // When the run is stopped during tool calls: how long to wait for the
  // calls already running (they see the stop through their token). What
  // finishes in time is stored as it is; a call still running after that
  // is stored as RESULT_UNKNOWN_TOOL_RESULT.
  std::chrono::milliseconds tool_stop_grace{5000};
};

struct RunResult {
  std::vector<Message> messages;  // what this run added to the thread
  int steps = 0;
  bool cancelled = false;
};

struct StepLimitError : std::runtime_error {
  explicit StepLimitError(int steps)
      : std::runtime_error("the agent stopped after " + std::to_string(steps) + " model steps without a final answer") {}
};

// Stored results of tool calls cut off by a stop. A call that never started
// did nothing (status "error"); a call still running when the wait ran out
// may yet finish its work, so its outcome is unknown (status "unknown"), not
// failed: the model must check before repeating it.
inline constexpr const char* NOT_RUN_TOOL_RESULT = "Not run: the run was stopped before this tool call started.";
inline constexpr const char* RESULT_UNKNOWN_TOOL_RESULT =
    "Result unknown: the run was stopped while this tool call was still running; it may still have taken "
    "effect. Check its outcome before repeating it.";
inline constexpr const char* RESULT_UNKNOWN_STATUS = "unknown";

class Agent {
 public:
  explicit Agent(AgentConfig config);

  // Loads the thread, appends `input`, and loops. Model errors propagate
  // (after what was complete has been committed); a cancelled run returns
  // with `cancelled` set and a consistent thread: the partial answer text of
  // an interrupted model step is kept without its unfinished tool calls;
  // running tool calls are told to stop and waited for (tool_stop_grace),
  // each keeping its real result when it finishes in time and "result
  // unknown" otherwise; calls not yet started are not run.
  RunResult run(const std::string& thread_id, std::vector<Message> input, const EventSink& sink,
                const CancelToken* cancel = nullptr);

  const AgentConfig& config() const { return config_; }

 private:
  AgentConfig config_;
  Json tool_specs_ = Json::array();
  std::vector<std::string> tool_names_;
};

// A model call that streams through `client`.
ModelCall streaming_call(std::shared_ptr<const ModelClient> client);

}  // namespace marlo::agent::runtime
