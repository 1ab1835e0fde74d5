// Appending one chat turn (user, assistant and one tool row) to a session
// that already holds N rows. The metadata line is rewritten in place, so the
// cost must not grow with N.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "agent/session_store.hpp"
#include "core/identity.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = marlo::agent::session_store;

// One turn is three rows: a user question, an assistant answer of 60 repeated sentences with one
// tool call, and a tool row whose tool_call_id matches that call's id.
marlo::Json make_turn(int i) {
  std::string answer;
  for (int k = 0; k < 60; ++k) answer += "腾讯控股当前估值处于历史中位附近, ";
  return marlo::Json::array(
      {marlo::Json{{"role", "user"}, {"content", "第 " + std::to_string(i) + " 个问题: 00700.HK 现在适合加仓吗?"}},
       marlo::Json{{"role", "assistant"},
                   {"content", answer},
                   {"tool_calls", marlo::Json::array({marlo::Json{
                                      {"id", "call_" + std::to_string(i)},
                                      {"type", "function"},
                                      {"function", {{"name", "marlo_api"}, {"arguments", R"({"path":"/api/trade/quote"})"}}}}})}},
       marlo::Json{{"role", "tool"},
                   {"tool_call_id", "call_" + std::to_string(i)},
                   {"name", "marlo_api"},
                   {"content", std::string(2048, 'q') + "...(truncated)"}}});
}

void BM_AppendTurn(benchmark::State& state) {
  char tmpl[] = "/tmp/marlo-session-bench-XXXXXX";
  // Each run gets its own temporary data home, removed at the end of the run.
  const fs::path root = ::mkdtemp(tmpl);
  ::setenv("MARLO_DATA_HOME", root.c_str(), 1);
  const marlo::Identity id{"bench", "live", "", ""};
  // The row count is part of the key, so each argument writes its own session.
  const std::string key = "web:bench" + std::to_string(state.range(0));
  store::AppendOptions opt;
  opt.auto_title_from = "00700.HK 现在适合加仓吗?";
  // Cloud sync is off, so the timing covers only the local append.
  opt.sync_cloud = false;
  // Integer division: 2000 rows requested gives 666 turns, which is 1998 rows before timing.
  for (int i = 0; i < state.range(0) / 3; ++i) store::append_messages(id, key, make_turn(i), opt);
  const marlo::Json turn = make_turn(-1);
  // The same turn is appended each iteration, so the session grows by three rows per iteration
  // beyond the starting count.
  for (auto _ : state) store::append_messages(id, key, turn, opt);
  state.counters["rows_before"] = static_cast<double>(state.range(0));
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_AppendTurn)->Arg(200)->Arg(2000)->Arg(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
