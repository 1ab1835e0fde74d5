// The agent loop with a scripted model: parallel and failing tools, the step
// cap, cancellation at every stage, and what the checkpoint thread holds
// afterwards. One end-to-end run goes through the real client and gateway.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "agent/runtime/agent.hpp"
#include "agent_runtime/fake_gateway.hpp"
#include "core/files.hpp"
#include "support/temp_data_root.hpp"

namespace marlo::agent::runtime {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every assistant message with tool calls is followed by exactly one result
// per call, and no tool result stands alone.
void expect_consistent(const std::vector<Message>& thread) {
  // Walks the thread once. A tool message reached at the top of the loop did not follow a call
  // message directly. After an assistant message with calls, the tool messages that follow are
  // compared as a set of ids, so their order does not matter.
  for (size_t i = 0; i < thread.size(); ++i) {
    const Message& m = thread[i];
    if (m.role == "tool") {
      ADD_FAILURE() << "tool result without its call at " << i;
      continue;
    }
    if (m.role != "assistant" || !m.has_tool_calls()) continue;
    std::set<std::string> want;
    for (const auto& c : m.tool_calls) want.insert(c.id);
    std::set<std::string> got;
    size_t j = i + 1;
    for (; j < thread.size() && thread[j].role == "tool"; ++j) got.insert(thread[j].tool_call_id);
    EXPECT_EQ(got, want) << "results of the step at " << i;
    // Moves i to the last tool result so that ++i lands on the message after the run. If there are
    // no results, j is i + 1 and i stays where it was.
    i = j - 1;
  }
}

// Builds an assistant message that carries the given calls; its text defaults to empty.
Message call_msg(std::vector<ToolCall> calls, std::string text = "") {
  Message m = Message::assistant(std::move(text));
  m.tool_calls = std::move(calls);
  return m;
}

// A model that answers from a script and records what it was sent.
struct ScriptedModel {
  // Guards steps and seen while a model call pops a step and records its request.
  std::mutex mu;
  // Each step has the model-call signature and decides what one model call streams, returns or
  // throws.
  std::deque<std::function<Message(const ModelRequest&, const std::function<void(const ModelChunk&)>&,
                                    const CancelToken*)>>
      steps;
  // Each request the model received, in call order.
  std::vector<ModelRequest> seen;

  // Queues a step that streams the message's whole text as one chunk and returns the message
  // unchanged. No chunk is sent when the text is empty or there is no callback.
  void reply(Message m) {
    steps.push_back([m](const ModelRequest&, const std::function<void(const ModelChunk&)>& on_chunk,
                        const CancelToken*) {
      ModelChunk c;
      c.content = m.text();
      if (on_chunk && !c.content.empty()) on_chunk(c);
      return m;
    });
  }
  ModelCall call() {
    // The callable captures this, so the ScriptedModel must outlive any agent that uses it. The
    // step is popped under mu but runs after unlocking, so a step that blocks or throws does not
    // hold the lock.
    return [this](const ModelRequest& r, const std::function<void(const ModelChunk&)>& on_chunk,
                  const CancelToken* cancel) {
      decltype(steps)::value_type step;
      {
        std::lock_guard<std::mutex> g(mu);
        seen.push_back(r);
        // When the script runs out, the model answers with a fixed text instead of failing.
        if (steps.empty()) return Message::assistant("(script ended)");
        step = steps.front();
        steps.pop_front();
      }
      return step(r, on_chunk, cancel);
    };
  }
};

// A tool with no parameters that sleeps d on the thread calling it and then returns answer.
Tool sleeper(std::string name, std::chrono::milliseconds d, std::string answer) {
  return make_tool(name, "sleeps", Json{{"type", "object"}, {"properties", Json::object()}},
                   [d, answer](const Json&) {
                     std::this_thread::sleep_for(d);
                     return answer;
                   });
}

class LoopTest : public ::testing::Test {
 protected:
  // Each test gets a fresh checkpoint database under its own temporary root.
  void SetUp() override { store = std::make_shared<CheckpointStore>(root.path() / "checkpoints.sqlite"); }
  Agent make(std::vector<Tool> tools, int max_steps = 40) {
    AgentConfig cfg;
    cfg.model_call = model.call();
    cfg.tools = std::move(tools);
    cfg.system_prompt = "sys";
    cfg.checkpoints = store;
    cfg.max_steps = max_steps;
    return Agent(std::move(cfg));
  }
  marlo::testing::TempDataRoot root;
  std::shared_ptr<CheckpointStore> store;
  ScriptedModel model;
};

// Six calls in one step. slow waits for a signal, fast returns at once, boom throws, c4 passes a
// number where a string is required, c5 names a tool that does not exist, and c6 sends arguments
// that lack the closing brace.
TEST_F(LoopTest, ParallelToolsReportInCompletionOrderAndAFailingToolDoesNotStopTheRun) {
  Tool boom = make_tool("boom", "throws", Json{{"type", "object"}}, [](const Json&) -> std::string {
    throw std::runtime_error("HTTP 403");
  });
  Tool typed = make_tool("typed", "needs a string", Json{{"type", "object"},
                                                         {"properties", Json{{"q", Json{{"type", "string"}}}}},
                                                         {"required", Json::array({"q"})}},
                         [](const Json& a) { return "got " + a["q"].get<std::string>(); });
  model.reply(call_msg({{"c1", "slow", "{}"},
                        {"c2", "fast", "{}"},
                        {"c3", "boom", "{}"},
                        {"c4", "typed", "{\"q\": 5}"},
                        {"c5", "nope", "{}"},
                        {"c6", "typed", "{\"q\":\"x\""}}));
  model.reply(Message::assistant("完成"));
  // The slow tool ends only once the five other results have been reported:
  // with tools run one after another, or results held back until all are
  // done, it gives up after 30 s and says so.
  auto others_reported = std::make_shared<std::promise<void>>();
  std::shared_future<void> others_seen = others_reported->get_future().share();
  Tool slow = make_tool("slow", "waits for the others", Json{{"type", "object"}, {"properties", Json::object()}},
                        [others_seen](const Json&) {
                          return std::string(others_seen.wait_for(30s) == std::future_status::ready ? "slow done"
                                                                                                    : "slow alone");
                        });
  Agent agent = make({slow, sleeper("fast", 0ms, "fast done"), boom, typed});

  std::vector<std::string> order;
  std::vector<std::pair<std::string, bool>> results;
  RunResult r = agent.run("u1:web:a", {Message::user("查")}, [&](const StreamEvent& ev) {
    if (ev.kind == StreamEvent::Kind::tool_result) {
      order.push_back(ev.message.tool_call_id);
      results.emplace_back(ev.message.text(), ev.message.status == "success");
      // Releases the slow tool once five results are in, unless c1 was the fifth. order reaches
      // size 5 only once, so set_value runs at most once.
      if (order.size() == 5 && order.back() != "c1") others_reported->set_value();
    }
  });

  EXPECT_FALSE(r.cancelled);
  // Two model calls: one that asked for the six tools and one that gave the final answer.
  EXPECT_EQ(r.steps, 2);
  ASSERT_EQ(order.size(), 6u);
  EXPECT_EQ(order.back(), "c1") << "the slow tool finishes last";
  std::map<std::string, std::pair<std::string, bool>> by_id;
  // Pairs each reported id with its text and status, so the checks below do not depend on the
  // order of the five quick results.
  for (size_t i = 0; i < order.size(); ++i) by_id[order[i]] = results[i];
  EXPECT_EQ(by_id["c1"], std::make_pair(std::string("slow done"), true)) << "tools of one step run concurrently";
  // A thrown exception becomes an error result whose text is "Error: " followed by the exception
  // message.
  EXPECT_EQ(by_id["c3"], std::make_pair(std::string("Error: HTTP 403"), false));
  EXPECT_FALSE(by_id["c4"].second);
  EXPECT_NE(by_id["c4"].first.find("'q' must be of type string"), std::string::npos);
  EXPECT_FALSE(by_id["c5"].second);
  EXPECT_NE(by_id["c5"].first.find("nope is not a valid tool"), std::string::npos);
  EXPECT_EQ(by_id["c6"], std::make_pair(std::string("got x"), true)) << "missing closing brace repaired";

  // The second model call saw every result; the thread is stored whole.
  ASSERT_EQ(model.seen.size(), 2u);
  // 1 system prompt + 1 user message + 1 assistant call message + 6 results = 9 messages sent to
  // the model.
  EXPECT_EQ(model.seen[1].messages.size(), 1u + 1u + 1u + 6u);
  std::vector<Message> thread = store->load("u1:web:a");
  // Stored: user message, call message, six results and final answer = 9; the system prompt is not
  // part of the thread.
  ASSERT_EQ(thread.size(), 9u);
  expect_consistent(thread);
  // Index 2 holds the first result. c1 was reported last, but it is stored first because storage
  // follows call order.
  EXPECT_EQ(thread[2].tool_call_id, "c1") << "results stored in call order";
  // Index 4 is c3, the tool that threw.
  EXPECT_EQ(thread[4].status, "error");
  EXPECT_EQ(thread.back().text(), "完成");
}

TEST_F(LoopTest, HistoryIsLoadedAndTheMiddlewareChangesOnlyWhatTheModelSees) {
  // Two stored messages plus the new question make three. The middleware drops the first, so the
  // model sees two, starting with the old answer.
  store->append("u1:s", {Message::user("旧问题"), Message::assistant("旧回答")});
  model.reply(Message::assistant("新回答"));
  AgentConfig cfg;
  cfg.model_call = model.call();
  cfg.checkpoints = store;
  cfg.middleware = {[](ModelRequest& req, const ModelCallNext& next) {
    // Edits a copy of the request, which leaves the agent's own message list unchanged; the stored
    // count of 4 below depends on that.
    ModelRequest shorter = req;
    shorter.messages.erase(shorter.messages.begin());  // drop the oldest
    return next(shorter);
  }};
  Agent agent(std::move(cfg));
  agent.run("u1:s", {Message::user("新问题")}, nullptr);
  ASSERT_EQ(model.seen.size(), 1u);
  ASSERT_EQ(model.seen[0].messages.size(), 2u);
  EXPECT_EQ(model.seen[0].messages[0].text(), "旧回答");
  EXPECT_EQ(store->count("u1:s"), 4u) << "the stored thread keeps everything";
}

TEST_F(LoopTest, StepCapStopsWithAConsistentThread) {
  // Five scripted call replies against a cap of 3. The run throws after the third step, having
  // stored the user message plus three call/result pairs = 7.
  for (int i = 0; i < 5; ++i) model.reply(call_msg({{"c" + std::to_string(i), "fast", "{}"}}));
  Agent agent = make({sleeper("fast", 0ms, "ok")}, 3);
  EXPECT_THROW(agent.run("t", {Message::user("loop")}, nullptr), StepLimitError);
  std::vector<Message> thread = store->load("t");
  EXPECT_EQ(thread.size(), 1u + 3u * 2u);
  expect_consistent(thread);
}

TEST_F(LoopTest, ModelFailureKeepsTheInputAndCompleteSteps) {
  // The first step completes with its call and result, and then the second model call throws. The
  // stored user, assistant and tool messages stay, and the error reaches the caller.
  model.reply(call_msg({{"c1", "fast", "{}"}}));
  model.steps.push_back([](const ModelRequest&, const std::function<void(const ModelChunk&)>&,
                           const CancelToken*) -> Message { throw ModelHttpError(500, "boom"); });
  Agent agent = make({sleeper("fast", 0ms, "ok")});
  EXPECT_THROW(agent.run("t", {Message::user("q")}, nullptr), ModelHttpError);
  std::vector<Message> thread = store->load("t");
  EXPECT_EQ(thread.size(), 3u);
  expect_consistent(thread);
}

TEST_F(LoopTest, CancellationLeavesAConsistentThread) {
  struct Case {
    const char* name;
    std::function<void(ScriptedModel&, CancelToken&)> script;
    std::vector<std::string> roles;  // stored after the run
    std::string last_text;
  };
  // In the first case the slow tool cancels and then holds on, so its result is stored as the
  // unknown marker. In the second, the model streams partial text and cancels. In the third, it
  // cancels before any chunk, leaving only the user input.
  std::vector<Case> cases = {
      {"during a slow tool: past the wait its result is unknown",
       [](ScriptedModel& m, CancelToken&) { m.reply(call_msg({{"c1", "slow", "{}"}, {"c2", "fast", "{}"}})); },
       {"user", "assistant", "tool", "tool"},
       RESULT_UNKNOWN_TOOL_RESULT},
      {"while the answer streams: the partial text is kept",
       [](ScriptedModel& m, CancelToken& cancel) {
         m.steps.push_back([&cancel](const ModelRequest&, const std::function<void(const ModelChunk&)>& on_chunk,
                                     const CancelToken*) -> Message {
           ModelChunk c;
           c.content = "写到一半";
           on_chunk(c);
           cancel.cancel();
           throw CancelledError();
         });
       },
       {"user", "assistant"},
       "写到一半"},
      {"before the first chunk: only the input is kept",
       [](ScriptedModel& m, CancelToken& cancel) {
         m.steps.push_back([&cancel](const ModelRequest&, const std::function<void(const ModelChunk&)>&,
                                     const CancelToken*) -> Message {
           cancel.cancel();
           throw CancelledError();
         });
       },
       {"user"},
       "q"},
  };
  // Each case uses a fresh model and token, but they all share the store; the thread id comes from
  // the case name.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedModel m;
    CancelToken cancel;
    c.script(m, cancel);
    AgentConfig cfg;
    cfg.model_call = m.call();
    // The slow tool cancels the run as it starts and then holds on until the
    // test lets it go (30 s at most): the run must end without waiting for it.
    struct Held {
      std::promise<void> release;
      std::shared_future<void> released = release.get_future().share();
      std::atomic<bool> finished{false};
    };
    // Held is shared so that the tool, which may still be running after the run returns, keeps the
    // promise and the flag alive.
    auto held = std::make_shared<Held>();
    Tool slow = make_tool("slow", "holds on", Json{{"type", "object"}, {"properties", Json::object()}},
                          [held, &cancel](const Json&) {
                            cancel.cancel();
                            held->released.wait_for(30s);
                            held->finished = true;
                            return std::string("late");
                          });
    cfg.tools = {slow, sleeper("fast", 0ms, "fast done")};
    cfg.checkpoints = store;
    // 100 ms bounds how long the run waits for tools after cancellation, far below the slow tool's
    // 30 s hold.
    cfg.tool_stop_grace = 100ms;
    Agent agent(std::move(cfg));
    const std::string thread_id = std::string("t-") + c.name;
    RunResult r = agent.run(thread_id, {Message::user("q")}, nullptr, &cancel);
    // Checked before release. Had the run waited for the slow tool, finished would already be
    // true.
    EXPECT_FALSE(held->finished) << "a slow tool is not waited for";
    // Lets a still-waiting slow tool return. In the cases where the slow tool never ran, nobody
    // waits on it and this has no effect.
    held->release.set_value();
    EXPECT_TRUE(r.cancelled);
    std::vector<Message> thread = store->load(thread_id);
    std::vector<std::string> roles;
    for (const auto& msg : thread) roles.push_back(msg.role);
    EXPECT_EQ(roles, c.roles);
    expect_consistent(thread);
    ASSERT_FALSE(thread.empty());
    bool found = false;
    // last_text must appear somewhere in the stored thread: the unknown marker, the partial answer
    // or the input, depending on the case.
    for (const auto& msg : thread) found = found || msg.text() == c.last_text;
    EXPECT_TRUE(found);
  }
}

// The stop arrives while a file-writing tool runs (the tool itself presses
// stop, so the order is fixed). The run tells the tool through its token,
// waits for it a bounded time, and stores what really happened: the write
// that landed, the write the tool gave up, or "result unknown" when the tool
// outlives the wait. A call that had not started is not run.
TEST_F(LoopTest, StoppingDuringToolsStoresWhatTheToolsReallyDid) {
  const fs::path target = root.path() / "note.txt";
  struct Case {
    const char* name;
    // The tool's work after the stop was pressed.
    std::function<std::string(const fs::path&, const CancelToken&, std::shared_future<void>)> work;
    std::chrono::milliseconds grace;
    bool file_written_when_run_returns;
    std::string text;
    std::string status;
  };
  // Case one ignores the token, sleeps 200 ms and writes, so the 5 s grace outlasts it and its
  // real result is kept. Case two polls the token every 10 ms for up to 5 s. Case three blocks on
  // a gate the test opens only after the run returns, so with 50 ms of grace no file exists yet.
  std::vector<Case> cases = {
      {"a write that ignores the stop lands and its own result is stored",
       [](const fs::path& p, const CancelToken&, std::shared_future<void>) {
         std::this_thread::sleep_for(200ms);
         write_file_atomic(p, "持仓笔记");
         return std::string("已写入 note.txt");
       },
       5000ms, true, "已写入 note.txt", "success"},
      {"a tool that watches its token stops before writing",
       [](const fs::path&, const CancelToken& cancel, std::shared_future<void>) {
         for (int i = 0; i < 500 && !cancel.cancelled(); ++i) std::this_thread::sleep_for(10ms);
         return std::string(cancel.cancelled() ? "已停止, 没有写入" : "token never fired");
       },
       5000ms, false, "已停止, 没有写入", "success"},
      {"a write still running after the wait is result unknown, not failed",
       [](const fs::path& p, const CancelToken&, std::shared_future<void> gate) {
         gate.wait();
         write_file_atomic(p, "持仓笔记");
         return std::string("已写入 note.txt");
       },
       50ms, false, RESULT_UNKNOWN_TOOL_RESULT, RESULT_UNKNOWN_STATUS},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's file, so exists() reflects only this case.
    fs::remove(target);
    CancelToken run_cancel;
    std::promise<void> gate;
    std::shared_future<void> gate_f = gate.get_future().share();
    std::promise<void> tool_done;
    std::future<void> tool_done_f = tool_done.get_future();
    Tool writer = make_tool("write_note", "writes a note", Json{{"type", "object"}},
                            [&, gate_f](const Json&, const CancelToken& cancel) {
                              run_cancel.cancel();  // the user presses stop while the write runs
                              std::string out = c.work(target, cancel, gate_f);
                              tool_done.set_value();
                              return out;
                            });
    ScriptedModel m;
    m.reply(call_msg({{"w1", "write_note", "{}"}, {"w2", "fast", "{}"}}));
    AgentConfig cfg;
    cfg.model_call = m.call();
    cfg.tools = {writer, sleeper("fast", 0ms, "fast done")};
    cfg.checkpoints = store;
    cfg.max_parallel_tools = 1;  // the second call waits behind the writer
    cfg.tool_stop_grace = c.grace;
    Agent agent(std::move(cfg));
    const std::string thread_id = std::string("stop-") + c.name;
    RunResult r = agent.run(thread_id, {Message::user("记一下")}, nullptr, &run_cancel);

    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(fs::exists(target), c.file_written_when_run_returns);
    std::vector<Message> thread = store->load(thread_id);
    expect_consistent(thread);
    ASSERT_EQ(thread.size(), 4u);
    // Index 2 is w1's result and index 3 is w2's, in call order.
    EXPECT_EQ(thread[2].tool_call_id, "w1");
    EXPECT_EQ(thread[2].text(), c.text);
    EXPECT_EQ(thread[2].status, c.status);
    EXPECT_EQ(thread[3].tool_call_id, "w2");
    // w2 was queued behind the writer and never started, so it gets the not-run marker with error
    // status.
    EXPECT_EQ(thread[3].text(), NOT_RUN_TOOL_RESULT);
    EXPECT_EQ(thread[3].status, "error");

    // Opens the gate for the third case and waits for the tool, so its late write cannot land
    // during the next case.
    gate.set_value();
    ASSERT_EQ(tool_done_f.wait_for(10s), std::future_status::ready);
  }
}

TEST_F(LoopTest, ConcurrentRunsShareOneStore) {
  // Eight threads each run five turns on their own thread id against one store. Each turn stores
  // user, call, result and answer, so 4 × 5 = 20 messages per thread.
  constexpr int RUNS = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < RUNS; ++i) {
    threads.emplace_back([this, i] {
      AgentConfig cfg;
      cfg.model_call = [](const ModelRequest& req, const std::function<void(const ModelChunk&)>&,
                          const CancelToken*) {
        // Returns a call when the last message is the user's and an answer after the tool result,
        // so every turn makes exactly two model calls.
        if (req.messages.back().role == "user") return call_msg({{"c", "fast", "{}"}});
        return Message::assistant("done");
      };
      cfg.tools = {sleeper("fast", 1ms, "ok")};
      cfg.checkpoints = store;
      Agent agent(std::move(cfg));
      for (int turn = 0; turn < 5; ++turn) agent.run("t" + std::to_string(i), {Message::user("q")}, nullptr);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < RUNS; ++i) {
    std::vector<Message> thread = store->load("t" + std::to_string(i));
    EXPECT_EQ(thread.size(), 5u * 4u);
    expect_consistent(thread);
  }
  // Clearing one thread leaves the others' rows untouched.
  store->clear("t0");
  EXPECT_EQ(store->count("t0"), 0u);
  EXPECT_EQ(store->count("t1"), 20u);
}

TEST(LoopOverHttp, ToolRoundTripThroughTheGateway) {
  using marlo::testing::delta_chunk;
  marlo::testing::FakeGateway gw;
  marlo::testing::TempDataRoot root;
  // The first reply streams reasoning and then one call whose arguments arrive in two fragments,
  // cut into 7-byte pieces. The second reply streams the answer in 3-byte pieces.
  gw.push(marlo::testing::GatewayReply::sse(
      {delta_chunk(Json{{"reasoning_content", "要查"}}),
       delta_chunk(Json{{"tool_calls", Json::array({Json{{"index", 0}, {"id", "call_1"},
                                                          {"function", Json{{"name", "echo"}, {"arguments", "{\"v\":"}}}}})}}),
       delta_chunk(Json{{"tool_calls", Json::array({Json{{"index", 0}, {"function", Json{{"arguments", "\"蓝\"}"}}}}})}}),
       delta_chunk(Json::object(), "tool_calls")},
      7));
  gw.push(marlo::testing::GatewayReply::sse({delta_chunk(Json{{"content", "结果是蓝"}}, "stop")}, 3));
  ModelSettings s;
  s.base_url = gw.url();
  AgentConfig cfg;
  cfg.model_call = streaming_call(std::make_shared<ModelClient>(s));
  cfg.tools = {make_tool("echo", "echo", Json{{"type", "object"}}, [](const Json& a) { return a["v"].get<std::string>(); })};
  cfg.checkpoints = std::make_shared<CheckpointStore>(root.path() / "c.sqlite");
  Agent agent(std::move(cfg));
  std::vector<StreamEvent::Kind> kinds;
  agent.run("t", {Message::user("颜色?")}, [&](const StreamEvent& ev) { kinds.push_back(ev.kind); });
  // The last event is the final answer message.
  EXPECT_EQ(kinds.back(), StreamEvent::Kind::message);
  auto reqs = gw.requests("/api/llm/chat/completions");
  ASSERT_EQ(reqs.size(), 2u);
  Json second = Json::parse(reqs[1].body)["messages"];
  // Three messages: the user question, the assistant call carrying its reasoning and the joined
  // arguments, and the tool result that echo returned. No system prompt is configured here.
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[1]["reasoning_content"], "要查");
  EXPECT_EQ(second[1]["tool_calls"][0]["function"]["arguments"], "{\"v\":\"蓝\"}");
  EXPECT_EQ(second[2]["content"], "蓝");
}

}  // namespace
}  // namespace marlo::agent::runtime
