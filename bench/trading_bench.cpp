// One virtual fill, end to end, on a real local.db file: a buy and then a
// sell of the same shares through the simulated broker (connection, write
// transaction, account, task, position and trade rows, commit).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/log.hpp"
#include "trading/sim_broker.hpp"
#include "trading/sim_state.hpp"

namespace {

namespace fs = std::filesystem;
using marlo::Json;

struct TempRoot {
  TempRoot() {
    std::string tmpl = (fs::temp_directory_path() / "marlo-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
    ::setenv("MARLO_DATA_HOME", path.c_str(), 1);
  }
  ~TempRoot() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

const marlo::Identity WHO{"bench", "sim", "", ""};
const Json ROUTE = {{"stock_code", "AAPL.US"}, {"stock_name", "Apple"}, {"strategy_key", "PriceTarget"},
                    {"_signal_reason", "bench"}};

void BM_VirtualFill(benchmark::State& state) {
  TempRoot root;
  marlo::log::set_level(marlo::log::Level::warn);
  marlo::trading::sim_state::ensure_task(WHO, "PriceTarget");
  for (auto _ : state) {
    Json buy = marlo::trading::sim_broker::virtual_fill(WHO, "AAPL.US", "buy", 10, 180.5, ROUTE);
    Json sell = marlo::trading::sim_broker::virtual_fill(WHO, "AAPL.US", "sell", 10, 181.0, ROUTE);
    if (buy["ok"] != true || sell["ok"] != true) state.SkipWithError("fill refused");
    benchmark::DoNotOptimize(sell);
  }
  state.counters["fills"] = benchmark::Counter(2.0 * static_cast<double>(state.iterations()),
                                               benchmark::Counter::kIsRate);
}
// One iteration is a buy and its sell: two fills.
BENCHMARK(BM_VirtualFill)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
