// Strategy evaluation through the sandboxed worker: a warm PriceTarget route
// (the worker stays up between evaluations) against a cold process per
// evaluation, and the start-up time of one worker.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "strategy/signal_runner.hpp"
#include "strategy/strategy_host.hpp"
#include "strategy/strategy_loader.hpp"

namespace {

using namespace marlo;

Json price_target_route() {
  return Json{{"stock_code", "AAPL.US"},
              {"strategy_key", "PriceTarget"},
              {"custom_params",
               {{"stages",
                 {{{"id", "sl"}, {"trigger", "price_below"}, {"value", 150}, {"action", "sell_pct"}},
                  {{"id", "tp"}, {"trigger", "gain_pct_of_cost"}, {"value", 0.5}, {"action", "sell_pct"}},
                  {{"id", "add"}, {"trigger", "price_below"}, {"value", 170}, {"action", "buy"}, {"qty", 10}}}}}}};
}

const Identity WHO{"bench", "live", "", ""};

void check(benchmark::State& state, const Json& sig) {
  if (!sig.is_object() || sig.value("side", "") != "hold" || sig.value("reason", "").rfind("无 stage", 0) != 0)
    state.SkipWithError(("unexpected signal: " + sig.dump()).c_str());
}

void BM_WarmPriceTargetEvaluation(benchmark::State& state) {
  Json route = price_target_route();
  check(state, strategy::signal_runner::evaluate(route, WHO));  // worker up, script compiled
  for (auto _ : state) {
    Json sig = strategy::signal_runner::evaluate(route, WHO);
    benchmark::DoNotOptimize(sig);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WarmPriceTargetEvaluation)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The baseline: a new sandboxed process for every evaluation.
void BM_ColdProcessPerEvaluation(benchmark::State& state) {
  Json route = price_target_route();
  for (auto _ : state) {
    strategy::shutdown_workers();
    Json sig = strategy::signal_runner::evaluate(route, WHO);
    benchmark::DoNotOptimize(sig);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ColdProcessPerEvaluation)->Unit(benchmark::kMillisecond)->Iterations(15)->UseRealTime();

void BM_WorkerStartup(benchmark::State& state) {
  const auto cfg = strategy::host_config();
  const auto store = std::filesystem::weakly_canonical(paths::builtin_strategies_root());
  for (auto _ : state) {
    auto worker = strategy::Worker::start(cfg, store);
    benchmark::DoNotOptimize(worker.get());
  }
  state.counters["os_sandbox"] = strategy::sandbox_status().os_sandbox ? 1 : 0;
}
BENCHMARK(BM_WorkerStartup)->Unit(benchmark::kMillisecond)->Iterations(15)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "marlo-strategy-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  ::setenv("MARLO_DATA_HOME", tmpl.c_str(), 1);
  log::set_level(log::Level::warn);
  // A connected IB snapshot with a quote and a position, so the route runs
  // every read path of PriceTarget and holds.
  strategy::signal_runner::set_ibkr_status_reader([] {
    return Json{{"connected", true},
                {"quotes", {{"AAPL.US", {{"lastPrice", 180.0}}}}},
                {"positions", {{{"stock_code", "AAPL.US"}, {"volume", 10}, {"cost_price", 160.0}}}}};
  });
  strategy::init_strategy_store();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  strategy::shutdown_workers();
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return 0;
}
