// Agent runtime overhead on loopback: the loop per streamed chunk, one tool
// round trip (model call, tool, model call), and build_agent with a warm
// skills cache.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/base64.hpp"
#include "agent/runner/runner.hpp"
#include "agent/runner/skills_backend.hpp"
#include "agent/runtime/agent.hpp"
#include "core/log.hpp"

namespace {

using namespace marlo;
using namespace marlo::agent;

// Builds one server-sent event line holding a chunk with a single choice at index 0; finish_reason
// is JSON null unless a reason is passed.
std::string frame(const Json& delta, const char* finish = nullptr) {
  Json choice = Json{{"index", 0}, {"delta", delta}, {"finish_reason", finish ? Json(finish) : Json()}};
  return "data: " + dump_json(Json{{"id", "c"}, {"choices", Json::array({choice})}}) + "\n\n";
}

// A gateway that streams `chunks` content pieces per answer, or a tool call
// when the last message is the user's and the request asks for tools.
struct Gateway {
  // The singleton built by gateway() owns this server, so every benchmark in the process talks to
  // the same listener and port.
  httplib::Server svr;
  std::thread thread;
  int port = 0;
  // Set by make_agent before each benchmark and read by the request handler on the server thread.
  int chunks = 1000;
  std::string skills_body;

  Gateway() {
    svr.Post("/api/llm/chat/completions", [this](const httplib::Request& in, httplib::Response& out) {
      Json body = Json::parse(in.body);
      // A tool call is sent only when the request offers tools and the last message is a user
      // message whose content is exactly "tool", as BM_ToolRoundTrip sends; "hi" from
      // BM_StreamedChunk gets content pieces.
      bool want_tool = body.contains("tools") && body["messages"].back()["role"] == "user" &&
                       body["messages"].back()["content"] == "tool";
      std::string all;
      if (want_tool) {
        all = frame(Json{{"tool_calls", Json::array({Json{{"index", 0}, {"id", "t1"},
                                                          {"function", Json{{"name", "echo"}, {"arguments", "{\"v\":1}"}}}}})}},
                    "tool_calls");
      } else {
        // Once the tool result is the last message, the answer is a single piece, so a round trip
        // is tool call, echo, then one short reply.
        int n = body["messages"].back()["role"] == "tool" ? 1 : chunks;
        // Only the final frame carries "stop": with n = 3, frames one and two have a null
        // finish_reason and frame three has "stop".
        for (int i = 0; i < n; ++i) all += frame(Json{{"content", "股价 "}}, i + 1 == n ? "stop" : nullptr);
      }
      all += "data: [DONE]\n\n";
      out.set_header("Connection", "close");
      out.set_content(all, "text/event-stream");
    });
    svr.Get("/api/agent/skills", [this](const httplib::Request&, httplib::Response& out) {
      out.set_header("Connection", "close");
      out.set_content(skills_body, "application/json");
    });
    // Binds a free port on loopback before the thread starts, so url() is valid as soon as the
    // constructor returns.
    port = svr.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { svr.listen_after_bind(); });
    while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() must come before join(), because listen_after_bind blocks until the server is stopped.
  ~Gateway() {
    svr.stop();
    thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/api/llm"; }
};

// A function-local static, constructed on first use and destroyed after main returns.
Gateway& gateway() {
  static Gateway g;
  return g;
}

// Changes the shared gateway's chunk count for every later request, and gives the agent one tool,
// "echo", that returns its arguments as JSON text.
runtime::Agent make_agent(int chunks) {
  gateway().chunks = chunks;
  runtime::ModelSettings s;
  s.base_url = gateway().url();
  runtime::AgentConfig cfg;
  cfg.model_call = runtime::streaming_call(std::make_shared<runtime::ModelClient>(s));
  cfg.tools = {runtime::make_tool("echo", "echo", Json{{"type", "object"}}, [](const Json& a) { return dump_json(a); })};
  return runtime::Agent(std::move(cfg));
}

void BM_StreamedChunk(benchmark::State& state) {
  const int chunks = static_cast<int>(state.range(0));
  runtime::Agent agent = make_agent(chunks);
  size_t seen = 0;
  for (auto _ : state) {
    // Counts only chunk events; the total over all iterations feeds both the items-processed rate
    // and the per_chunk counter.
    agent.run("", {runtime::Message::user("hi")}, [&](const runtime::StreamEvent& ev) {
      if (ev.kind == runtime::StreamEvent::Kind::chunk) ++seen;
    });
  }
  state.SetItemsProcessed(static_cast<int64_t>(seen));
  // Seconds per chunk (printed with a time unit), HTTP and parsing included.
  state.counters["per_chunk"] =
      benchmark::Counter(static_cast<double>(seen), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Real time is used because most of the work happens on the server thread and the network path,
// not on the benchmark thread's CPU.
BENCHMARK(BM_StreamedChunk)->Arg(1)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ToolRoundTrip(benchmark::State& state) {
  runtime::Agent agent = make_agent(1);
  for (auto _ : state) agent.run("", {runtime::Message::user("tool")}, nullptr);
}
BENCHMARK(BM_ToolRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ToolRoundTripInProcess(benchmark::State& state) {
  // The loop and the tool dispatch alone, with a model that answers at once.
  runtime::AgentConfig cfg;
  // Answers without streaming and ignores the chunk callback and cancel token; the first call sees
  // a user message last and asks for echo, and the call after the tool result returns "done".
  cfg.model_call = [](const runtime::ModelRequest& r, const std::function<void(const runtime::ModelChunk&)>&,
                      const runtime::CancelToken*) {
    if (r.messages.back().role == "user") {
      runtime::Message m = runtime::Message::assistant("");
      m.tool_calls = {{"t1", "echo", "{\"v\":1}"}};
      return m;
    }
    return runtime::Message::assistant("done");
  };
  cfg.tools = {runtime::make_tool("echo", "echo", Json{{"type", "object"}}, [](const Json& a) { return dump_json(a); })};
  runtime::Agent agent(std::move(cfg));
  for (auto _ : state) agent.run("", {runtime::Message::user("tool")}, nullptr);
}
BENCHMARK(BM_ToolRoundTripInProcess)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BuildAgentWarmSkills(benchmark::State& state) {
  // Eight skills, each front matter followed by 8000 filler bytes, base64-encoded into the body
  // the gateway serves at /api/agent/skills.
  Json skills = Json::object();
  for (const char* name : {"trade-protocol", "options-protocol", "wren-analysis", "industry-research", "risk-profile",
                           "user-preferences", "global-context", "im-channel"}) {
    std::string text = std::string("---\nname: ") + name + "\ndescription: 技能说明, 何时使用\n---\n" + std::string(8000, 'x');
    skills[name] = Json{{"content", base64_encode(text)}};
  }
  gateway().skills_body = dump_json(Json{{"code", 200}, {"data", Json{{"skills", skills}}}});
  runner::BuildAgentArgs args;
  args.gateway_url = gateway().url();
  args.user_jwt = "jwt";
  args.session_key = "web:bench";
  args.user_id = "bench";
  // The workspace sits under the data home that main removes at exit.
  args.workspace_root = std::filesystem::temp_directory_path() / "marlo-agent-bench" / "ws";
  args.user_query = "帮我看看这只股票";
  args.preferences_block = runner::preferences_block_for("## 风险偏好\n\n- 单票不超过 10%\n");
  runner::build_agent(args);  // fills the skills cache and opens the checkpoint store
  for (auto _ : state) benchmark::DoNotOptimize(runner::build_agent(args));
}
BENCHMARK(BM_BuildAgentWarmSkills)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The data home is set before any benchmark runs, so every file the agent and runner write lands
  // in this temporary folder, which is removed after the runs.
  auto home = std::filesystem::temp_directory_path() / "marlo-agent-bench";
  std::filesystem::create_directories(home);
  setenv("MARLO_DATA_HOME", home.c_str(), 1);
  // Keeps info and debug logging out of the benchmark output.
  log::set_level(log::Level::warn);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(home);
  return 0;
}
