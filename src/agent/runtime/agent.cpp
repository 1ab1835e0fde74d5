/*
 * Runs the agent loop on the calling thread. Each step builds a request from the system prompt and
 * history and passes it through the middleware chain to the model call. It then either ends on an
 * answer or runs the step's tool calls on detached workers that return results through ToolBatch's
 * mutex-guarded queue. Only the calling thread emits events and commits, and commit writes the
 * same messages to the checkpoint store and RunResult.messages. After a stop every tool call still
 * gets a tool message.
 */
#include "agent/runtime/agent.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace marlo::agent::runtime {

// The lambda captures the shared client, so the client stays alive as long as the returned call is
// held.
ModelCall streaming_call(std::shared_ptr<const ModelClient> client) {
  return [client](const ModelRequest& req, const std::function<void(const ModelChunk&)>& on_chunk,
                  const CancelToken* cancel) { return client->stream(req, on_chunk, cancel); };
}

// Specs and names are built once and reused for every request and batch; a max_parallel_tools
// below 1 becomes 1 so at least one worker starts.
Agent::Agent(AgentConfig config) : config_(std::move(config)) {
  for (const auto& t : config_.tools) {
    tool_specs_.push_back(t.spec());
    tool_names_.push_back(t.name);
  }
  if (config_.max_parallel_tools < 1) config_.max_parallel_tools = 1;
}

namespace {

// Tool calls of one step, run on detached workers: a stopped run waits only
// a bounded time for them. Results are handed back in completion order. The
// batch (and its stop token) lives as long as its last worker.
struct ToolBatch {
  enum class State { pending, running, done };

  std::vector<Tool> tools;  // copies: the workers may outlive the run
  std::vector<std::string> names;
  std::vector<ToolCall> calls;
  CancelToken cancel;  // what the tools watch; fired when the run stops
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;  // no further call starts
  // Index of the next call to claim; calls are claimed in order under mu.
  size_t next = 0;
  // Calls claimed but not yet finished; the stop wait ends when this reaches 0.
  size_t running = 0;
  // Per-call progress, read after a stop to tell calls never claimed from calls cut off.
  std::vector<State> state;
  // Results with their call index, waiting for the run thread to swap them out.
  std::deque<std::pair<size_t, ToolResult>> finished;

  // First tool with that name, or nullptr for an unknown name; invoke_tool receives the pointer
  // either way.
  const Tool* find(const std::string& name) const {
    for (const auto& t : tools)
      if (t.name == name) return &t;
    return nullptr;
  }

  // Each worker claims calls one by one until none are left or stop is set. The shared_ptr keeps
  // the batch alive after run returns. The tool runs outside the lock so other workers and the run
  // thread are not held up. calls is only written before the workers start, so reading it unlocked
  // does not race.
  static void work(std::shared_ptr<ToolBatch> self) {
    for (;;) {
      size_t i = 0;
      {
        std::lock_guard<std::mutex> g(self->mu);
        if (self->stop || self->next >= self->calls.size()) return;
        i = self->next++;
        self->state[i] = State::running;
        ++self->running;
      }
      const ToolCall& c = self->calls[i];
      ToolResult r = invoke_tool(self->find(c.name), c.name, c.arguments, ToolCallInfo{c.id, c.name, &self->cancel},
                                 self->names);
      {
        std::lock_guard<std::mutex> g(self->mu);
        // The done state and the queued result are set in one locked section, so anyone who sees
        // done under mu also finds the result queued.
        self->state[i] = State::done;
        --self->running;
        self->finished.emplace_back(i, std::move(r));
      }
      // Wakes the run thread, whose waits watch for a queued result or running reaching 0.
      self->cv.notify_all();
    }
  }
};

}  // namespace

// History is loaded before the input is committed, so the model sees stored messages followed by
// the input, and the input is stored even if the run is cancelled before its first step.
RunResult Agent::run(const std::string& thread_id, std::vector<Message> input, const EventSink& sink,
                     const CancelToken* cancel) {
  RunResult result;
  auto emit = [&](StreamEvent&& ev) {
    if (sink) sink(ev);
  };
  auto is_cancelled = [&] { return cancel && cancel->cancelled(); };
  auto commit = [&](const std::vector<Message>& msgs) {
    if (config_.checkpoints && !thread_id.empty()) config_.checkpoints->append(thread_id, msgs);
    result.messages.insert(result.messages.end(), msgs.begin(), msgs.end());
  };

  std::vector<Message> history;
  if (config_.checkpoints && !thread_id.empty()) history = config_.checkpoints->load(thread_id);
  commit(input);
  history.insert(history.end(), input.begin(), input.end());

  // Cancellation is checked before each model call. A max_steps of 0 or less throws StepLimitError
  // without calling the model.
  for (int step = 1; step <= config_.max_steps; ++step) {
    if (is_cancelled()) {
      result.cancelled = true;
      return result;
    }
    result.steps = step;
    ModelRequest request;
    // The system prompt goes into every request but is never committed to the thread.
    if (!config_.system_prompt.empty()) request.messages.push_back(Message::system(config_.system_prompt));
    request.messages.insert(request.messages.end(), history.begin(), history.end());
    request.tools = tool_specs_;

    std::string partial;  // answer text streamed so far in this step
    auto on_chunk = [&](const ModelChunk& c) {
      partial += c.content;
      StreamEvent ev;
      ev.kind = StreamEvent::Kind::chunk;
      ev.step = step;
      ev.chunk = c;
      emit(std::move(ev));
    };
    // The middleware chain, outermost first, ending in the model call.
    std::function<Message(ModelRequest&, size_t)> call_at = [&](ModelRequest& req, size_t i) -> Message {
      if (i < config_.middleware.size()) {
        return config_.middleware[i](req, [&, i](ModelRequest& r) { return call_at(r, i + 1); });
      }
      return config_.model_call(req, on_chunk, cancel);
    };

    Message assistant;
    try {
      assistant = call_at(request, 0);
    } catch (const CancelledError&) {
      // With nothing streamed, a cancelled step commits nothing; errors other than CancelledError
      // propagate without committing this step.
      if (!partial.empty()) commit({Message::assistant(partial)});
      result.cancelled = true;
      return result;
    }
    // The role is set whatever the model call returned, so the emitted and stored message is
    // always an assistant message.
    assistant.role = "assistant";
    {
      StreamEvent ev;
      ev.kind = StreamEvent::Kind::message;
      ev.step = step;
      ev.message = assistant;
      emit(std::move(ev));
    }
    if (!assistant.has_tool_calls()) {
      commit({assistant});
      history.push_back(std::move(assistant));
      return result;
    }

    // Tools of this step, at most max_parallel_tools at a time.
    auto batch = std::make_shared<ToolBatch>();
    // Everything the workers read is filled in before any worker starts; after that, only fields
    // guarded by mu change.
    batch->tools = config_.tools;
    batch->names = tool_names_;
    batch->calls = assistant.tool_calls;
    const size_t n = batch->calls.size();
    batch->state.assign(n, ToolBatch::State::pending);
    // Example: 3 calls with max_parallel_tools 4 start 3 workers; 10 calls start 4, each taking
    // the next call when its current one ends.
    size_t workers = std::min<size_t>(n, static_cast<size_t>(config_.max_parallel_tools));
    for (size_t w = 0; w < workers; ++w) std::thread(ToolBatch::work, batch).detach();

    // Indexed by call position, so stored tool messages follow the order of tool_calls while
    // events go out in completion order.
    std::vector<std::optional<Message>> results(n);
    size_t got = 0;
    auto take_finished = [&](std::deque<std::pair<size_t, ToolResult>>& ready) {
      for (auto& [i, r] : ready) {
        const ToolCall& c = batch->calls[i];
        Message tm = Message::tool(c.id, c.name, std::move(r.content), r.ok);
        StreamEvent ev;
        ev.kind = StreamEvent::Kind::tool_result;
        ev.step = step;
        ev.message = tm;
        emit(std::move(ev));
        results[i] = std::move(tm);
        ++got;
      }
      ready.clear();
    };
    bool stopped = false;
    while (got < n) {
      std::deque<std::pair<size_t, ToolResult>> ready;
      {
        std::unique_lock<std::mutex> lk(batch->mu);
        // The 50 ms timeout bounds how long a cancel goes unseen while no call finishes. The queue
        // is swapped out under the lock and handled after releasing it, so emitting events never
        // blocks workers.
        batch->cv.wait_for(lk, std::chrono::milliseconds(50), [&] { return !batch->finished.empty(); });
        ready.swap(batch->finished);
      }
      take_finished(ready);
      // A cancel only counts while calls are outstanding; once all n results are in, the step
      // completes normally.
      if (got < n && is_cancelled()) {
        stopped = true;
        break;
      }
    }
    std::vector<ToolBatch::State> final_state;
    if (stopped) {
      // No further call starts; the running ones are told to stop and get
      // a bounded time to finish, so that a write that lands is recorded.
      {
        std::lock_guard<std::mutex> g(batch->mu);
        // Set under mu so no worker claims another call after this; calls already claimed see
        // batch->cancel instead.
        batch->stop = true;
      }
      batch->cancel.cancel();
      const auto deadline = std::chrono::steady_clock::now() + config_.tool_stop_grace;
      for (;;) {
        std::deque<std::pair<size_t, ToolResult>> ready;
        bool idle = false;
        {
          std::unique_lock<std::mutex> lk(batch->mu);
          // Wakes on a new result, on running reaching 0, or at the deadline. final_state is
          // copied under the same lock as the last swap, so every call marked done in it has its
          // result in ready.
          batch->cv.wait_until(lk, deadline, [&] { return !batch->finished.empty() || batch->running == 0; });
          ready.swap(batch->finished);
          idle = batch->running == 0;
          if (idle || std::chrono::steady_clock::now() >= deadline) final_state = batch->state;
        }
        take_finished(ready);
        // A stop needs got < n, so n is at least 1 and the captured copy is never empty; that ends
        // this loop.
        if (!final_state.empty()) break;
      }
    }
    std::vector<Message> step_msgs;
    step_msgs.push_back(assistant);
    // Each call gets exactly one tool message, so every tool call in the assistant message is
    // answered. final_state is read only for calls without a result, which happens only after a
    // stop.
    for (size_t i = 0; i < n; ++i) {
      const ToolCall& c = batch->calls[i];
      if (results[i]) {
        step_msgs.push_back(std::move(*results[i]));
      } else if (final_state[i] == ToolBatch::State::pending) {
        step_msgs.push_back(Message::tool(c.id, c.name, NOT_RUN_TOOL_RESULT, false));
      } else {
        // Still running (or finished just after the wait ended).
        Message unknown = Message::tool(c.id, c.name, RESULT_UNKNOWN_TOOL_RESULT, false);
        unknown.status = RESULT_UNKNOWN_STATUS;
        step_msgs.push_back(std::move(unknown));
      }
    }
    // The assistant message and its tool messages are committed in one append.
    commit(step_msgs);
    history.insert(history.end(), step_msgs.begin(), step_msgs.end());
    if (stopped) {
      result.cancelled = true;
      return result;
    }
  }
  // Reached only when every step ended in tool calls.
  throw StepLimitError(config_.max_steps);
}

}  // namespace marlo::agent::runtime
