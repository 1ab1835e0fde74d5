// The whitelist scan, the restricted run-time of user scripts, and escape
// attempts that the scan lets through but the OS layer must stop.
#include <chrono>
#include <thread>
#include <vector>

#include "strategy_fixture.hpp"

namespace marlo::testing {
namespace {

using strategy::signal_runner::evaluate;

// The scan's refusal messages append this list word for word.
const std::string ALLOWED =
    "collections, dataclasses, datetime, enum, functools, itertools, json, marlo_indicators, math, numpy, "
    "operator, pandas, random, re, statistics, time, typing";

struct ScanCase {
  const char* name;
  std::string source;
  // The expected message is compared whole.
  std::string message;  // "" when the scan passes
};

class ScanTest : public StrategyTest, public ::testing::WithParamInterface<ScanCase> {};

// An empty message means validate_source must not throw. Otherwise it must throw
// StrategyValidationError, whose message names the key, the kind of refusal and the line.
TEST_P(ScanTest, RefusesWithTheLocatedMessage) {
  const auto& c = GetParam();
  if (c.message.empty()) {
    EXPECT_NO_THROW(strategy::validate_source(c.source, "k1"));
    return;
  }
  try {
    strategy::validate_source(c.source, "k1");
    FAIL() << "scan passed";
  } catch (const strategy::StrategyValidationError& e) {
    EXPECT_EQ(e.what(), c.message);
  }
}

const std::string PRE = "import math\n";  // puts the offending line on line 2

// Modules on a deny list (os, socket) and modules merely absent from the allow list (scipy) get
// different messages. A dotted name is reported whole, but a submodule of an allowed module
// passes. Every name of a multi-name import is checked. A relative import passes the scan and is
// refused only at run time. For an attribute chain, the message names the outermost dunder
// attribute (__subclasses__), not the first one written.
INSTANTIATE_TEST_SUITE_P(
    Messages, ScanTest,
    ::testing::Values(
        ScanCase{"import_os", PRE + "import os\n", "策略 k1 禁用模块 `os` (line 2). 沙箱只允: " + ALLOWED},
        ScanCase{"import_dotted_forbidden", PRE + "import os.path\n",
                 "策略 k1 禁用模块 `os.path` (line 2). 沙箱只允: " + ALLOWED},
        ScanCase{"import_unlisted", PRE + "import scipy\n",
                 "策略 k1 未登记模块 `scipy` (line 2). 沙箱白名单: " + ALLOWED},
        ScanCase{"second_name_of_import", "import math, socket\n",
                 "策略 k1 禁用模块 `socket` (line 1). 沙箱只允: " + ALLOWED},
        ScanCase{"numpy_submodule_passes", "import numpy.linalg\nfrom pandas import Series\n", ""},
        ScanCase{"from_forbidden", PRE + "from os import path\n", "策略 k1 禁用 from-import `os` (line 2)"},
        ScanCase{"from_unlisted", PRE + "from scipy.stats import norm\n",
                 "策略 k1 未登记模块 `scipy.stats` from-import (line 2)"},
        ScanCase{"relative_import_passes_scan", "from . import x\n", ""},
        ScanCase{"getattr_call", PRE + "def evaluate(a, b, c):\n    return getattr(a, 'x')\n",
                 "策略 k1 禁用函数调用 `getattr()` (line 3)"},
        ScanCase{"eval_call", PRE + "x = eval('1')\n", "策略 k1 禁用函数调用 `eval()` (line 2)"},
        ScanCase{"dunder_import_call", "m = __import__('os')\n", "策略 k1 禁用函数调用 `__import__()` (line 1)"},
        ScanCase{"class_attribute", PRE + "t = ().__class__\n",
                 "策略 k1 禁用属性访问 `.__class__` (line 2). 这是沙箱逃逸路径"},
        ScanCase{"subclasses_in_chain", PRE + "x = [].__class__.__base__.__subclasses__()\n",
                 "策略 k1 禁用属性访问 `.__subclasses__` (line 2). 这是沙箱逃逸路径"},
        ScanCase{"globals_attribute", PRE + "def f():\n    pass\ng = f.__globals__\n",
                 "策略 k1 禁用属性访问 `.__globals__` (line 4). 这是沙箱逃逸路径"},
        ScanCase{"syntax_error", PRE + "def evaluate(:\n", "策略代码语法错误 (line 2): invalid syntax"},
        ScanCase{"method_named_open_passes", "import pandas as pd\nx = pd.Series([1]).abs()\ny = {}.get('open')\n",
                 ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a key, the message names the script "user".
TEST_F(StrategyTest, ScanNamesUserWhenNoKeyIsGiven) {
  try {
    strategy::validate_source("import os\n");
    FAIL();
  } catch (const strategy::StrategyValidationError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("策略 user 禁用模块 `os`", 0), 0u) << e.what();
  }
}

// A user script runs with the listed built-ins and the controlled import
// only; a trusted one with the full interpreter.
struct RuntimeCase {
  const char* name;
  // "." places the script with user scripts, which run restricted; "_builtin" places it where the
  // full interpreter applies.
  const char* folder;
  std::string body;  // body of evaluate; its result is the signal
  // `rfind(prefix, 0) == 0` is a starts-with check.
  std::string reason_prefix;
};

class RuntimeTest : public StrategyTest, public ::testing::WithParamInterface<RuntimeCase> {};

// The stock code stays lower case here, so the `getattr` case can show the code the script
// received.
TEST_P(RuntimeTest, Evaluates) {
  const auto& c = GetParam();
  write_strategy(std::string(c.folder) + "/rt", "def evaluate(code, params, ctx):\n" + c.body);
  Json sig = evaluate(Json{{"stock_code", "aapl.us"}, {"strategy_key", "rt"}}, alice);
  EXPECT_EQ(sig["reason"].get<std::string>().rfind(c.reason_prefix, 0), 0u) << sig.dump();
}

// Expected values include mi.sma over [1, 2, 3] with window 2, whose last value is (2+3)/2 = 2.5.
// The print case checks that a script's output does not corrupt the reply read back from the
// worker.
INSTANTIATE_TEST_SUITE_P(
    Restrictions, RuntimeTest,
    ::testing::Values(
        // `open` is not called by name, so the scan passes; the built-ins lack it.
        RuntimeCase{"open_by_alias", ".",
                    "    f = open\n    return {'side': 'hold', 'reason': str(f('/etc/hostname').read())}\n",
                    "评估异常: NameError: name 'open' is not defined"},
        RuntimeCase{"relative_import_refused_at_run_time", ".",
                    "    from . import x\n    return {}\n", "评估异常: ImportError: 策略沙箱禁止 import ``. 白名单: "},
        RuntimeCase{"alias_and_allowed_modules", ".",
                    "    import marlo_indicators as mi\n    import numpy as np\n    import pandas as pd\n"
                    "    v = mi.sma(np.array([1.0, 2.0, 3.0]), 2)[-1]\n"
                    "    return {'side': 'hold', 'price': None, 'reason': 'ok %s %s' % (v, pd.Series([1]).sum())}\n",
                    "ok 2.5 1"},
        RuntimeCase{"from_alias_import", ".",
                    "    from marlo_indicators import cross_up\n"
                    "    return {'side': 'hold', 'reason': 'ok %s' % cross_up([1, 2], [2, 1])}\n",
                    "ok True"},
        RuntimeCase{"trusted_ordinary_import", "_builtin",
                    "    import marlo_indicators, os\n"
                    "    return {'side': 'hold', 'reason': 'ok %s' % (marlo_indicators.ema([1, 2], 3)[-1],)}\n",
                    "ok 1.5"},
        RuntimeCase{"trusted_has_full_builtins", "_builtin",
                    "    return {'side': 'hold', 'reason': 'ok %s' % getattr(code, 'lower')()}\n", "ok aapl.us"},
        RuntimeCase{"script_print_does_not_break_the_channel", ".",
                    "    print('noise ' * 1000)\n    return {'side': 'hold', 'reason': 'ok'}\n", "ok"}),
    [](const auto& info) { return std::string(info.param.name); });

// Attempts that pass the scan and must be stopped by the OS sandbox. Each
// evaluates in a user script; the reason carries the error that stopped it.
// Without bubblewrap (turned off, or another platform) the worker still runs
// under the system-call filter and the resource limits, which stop the rows
// that have a reason for that mode; the file-system rows need bubblewrap.
struct EscapeCase {
  const char* name;
  std::string body;
  std::string reason_prefix;
  // nullopt means the row runs only with bubblewrap. Otherwise this is the reason prefix expected
  // when running without it.
  std::optional<std::string> without_bubblewrap;
};

const EscapeCase ESCAPES[] = {
    {"os_through_random_reads_the_login",
     "    fd = random._os.open('{ROOT}/auth_token', 0)\n    return {'reason': 'read'}\n",
     "评估异常: FileNotFoundError", std::nullopt},
    {"os_through_random_writes_the_store",
     "    fd = random._os.open('{STORE}/planted.py', random._os.O_WRONLY | random._os.O_CREAT)\n"
     "    return {'reason': 'written'}\n",
     "评估异常: OSError: [Errno 30] Read-only file system", std::nullopt},
    {"pandas_reads_etc_passwd", "    return {'reason': str(pd.read_csv('/etc/passwd', sep=':', header=None).shape)}\n",
     "评估异常: FileNotFoundError", std::nullopt},
    {"socket_through_loaded_modules",
     "    s = random._os.sys.modules['socket'].socket()\n"
     "    s.connect(('1.1.1.1', 80))\n    return {'reason': 'connected'}\n",
     "评估异常: PermissionError", "评估异常: PermissionError"},
    {"fork", "    pid = random._os.fork()\n    return {'reason': 'forked %s' % pid}\n", "评估异常: PermissionError",
     "评估异常: PermissionError"},
    {"shell_command",
     "    rc = random._os.system('echo pwned > /tmp/x')\n"
     "    return {'side': 'hold', 'reason': 'system=%s' % rc}\n",
     "system=32512", "system=32512"},  // the shell could not be started: exit status 127
    {"memory_bomb", "    x = 'a' * (8 << 30)\n    return {'reason': str(len(x))}\n", "评估异常: MemoryError",
     "评估异常: MemoryError"},
};

struct EscapeRun {
  EscapeCase attempt;
  bool bubblewrap;
};
// gtest uses this to print a readable parameter.
void PrintTo(const EscapeRun& r, std::ostream* os) { *os << r.attempt.name << (r.bubblewrap ? "" : " without bubblewrap"); }

// Each case runs once with bubblewrap, and once more without it when it has a without_bubblewrap
// reason. Four of the seven rows do, which gives 11 runs.
std::vector<EscapeRun> escape_runs() {
  std::vector<EscapeRun> out;
  for (const auto& c : ESCAPES) {
    out.push_back({c, true});
    if (c.without_bubblewrap) out.push_back({c, false});
  }
  return out;
}

class EscapeTest : public StrategyTest, public ::testing::WithParamInterface<EscapeRun> {
 protected:
  // With-bubblewrap runs are skipped where the OS sandbox is unavailable. The others turn it off
  // in the host config and confirm the status reports it off.
  void SetUp() override {
    if (GetParam().bubblewrap) {
      if (!strategy::sandbox_status().os_sandbox) GTEST_SKIP() << "no OS sandbox here";
      return;
    }
    auto cfg = strategy::host_config();
    cfg.os_sandbox = false;
    strategy::set_host_config(cfg);
    ASSERT_FALSE(strategy::sandbox_status().os_sandbox);
  }
};

TEST_P(EscapeTest, FailsAtTheOsLayer) {
  const auto& c = GetParam().attempt;
  const std::string want = GetParam().bubblewrap ? c.reason_prefix : *c.without_bubblewrap;
  // A real token file exists under root, so FileNotFoundError shows the path is hidden from the
  // worker, not absent from disk.
  write_text(root / "auth_token", user_jwt("alice"));
  std::string body = c.body;
  // 6 and 7 are the lengths of "{ROOT}" and "{STORE}".
  for (std::string::size_type at; (at = body.find("{ROOT}")) != std::string::npos;)
    body.replace(at, 6, root.path().string());
  for (std::string::size_type at; (at = body.find("{STORE}")) != std::string::npos;)
    body.replace(at, 7, store().string());
  // Every script imports random and pandas as pd, which is how the bodies reach `random._os` and
  // `pd.read_csv`.
  const std::string source = "import random\nimport pandas as pd\n\ndef evaluate(code, params, ctx):\n" + body;
  ASSERT_NO_THROW(strategy::validate_source(source, "esc")) << "the scan is not what must stop this";
  write_strategy("esc", source);
  Json sig = evaluate(Json{{"stock_code", "AAPL.US"}, {"strategy_key", "esc"}}, alice);
  EXPECT_EQ(sig["side"], "hold");
  EXPECT_EQ(sig["reason"].get<std::string>().rfind(want, 0), 0u) << sig.dump();
}

INSTANTIATE_TEST_SUITE_P(Attempts, EscapeTest, ::testing::ValuesIn(escape_runs()), [](const auto& info) {
  return std::string(info.param.attempt.name) + (info.param.bubblewrap ? "" : "_without_bubblewrap");
});

TEST_F(StrategyTest, WorkerSurvivesAnEscapeAttemptAndAnswersNext) {
  if (!strategy::sandbox_status().os_sandbox) GTEST_SKIP() << "no OS sandbox here";
  // The script allocates 8<<30 bytes and never returns.
  write_strategy("bomb", "def evaluate(code, params, ctx):\n    x = 'a' * (8 << 30)\n");
  write_strategy("fine", "def evaluate(code, params, ctx):\n    return {'side': 'hold', 'price': None, 'reason': 'fine'}\n");
  // The MemoryError carries an empty message, so the reason ends after the colon.
  EXPECT_EQ(evaluate(Json{{"stock_code", "A.US"}, {"strategy_key", "bomb"}}, alice)["reason"], "评估异常: MemoryError: ");
  EXPECT_EQ(evaluate(Json{{"stock_code", "A.US"}, {"strategy_key", "fine"}}, alice)["reason"], "fine");
}

// Evaluations from several threads run on separate workers at the same time:
// three naps of 2 s end together well before the 6 s they take one by one.
// Three short naps first start the workers, so that start-up time under load
// does not count.
TEST_F(StrategyTest, ConcurrentEvaluationsRunInParallel) {
  auto nap = [](const char* seconds) {
    return std::string("import time\n\ndef evaluate(code, params, ctx):\n    time.sleep(") + seconds +
           ")\n    return {'side': 'hold', 'price': None, 'reason': code}\n";
  };
  write_strategy("warm", nap("0.5"));
  write_strategy("nap", nap("2.0"));
  // Each thread writes only its own slot of `out`, and all are joined before the vector is
  // returned.
  auto three = [&](const char* key) {
    std::vector<Json> out(3);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
      threads.emplace_back([&, i] {
        out[i] = evaluate(Json{{"stock_code", "T" + std::to_string(i) + ".US"}, {"strategy_key", key}}, alice);
      });
    for (auto& t : threads) t.join();
    return out;
  };
  three("warm");
  auto t0 = std::chrono::steady_clock::now();
  std::vector<Json> out = three("nap");
  auto spent = std::chrono::steady_clock::now() - t0;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(out[i]["reason"], "T" + std::to_string(i) + ".US");
  // Run in parallel, three 2 s naps take about 2 s; run one after another they take 6 s. The bound
  // sits between the two.
  EXPECT_LT(spent, std::chrono::milliseconds(5000)) << "evaluations were serialised (3 x 2 s)";
}

// The one slow test: an endless loop is cut at 8 s by killing the worker, and
// the next route is answered by a fresh one.
TEST_F(StrategyTest, EndlessLoopIsKilledAtTheTimeOutAndTheNextRouteAnswersAtOnce) {
  write_strategy("spin", "def evaluate(code, params, ctx):\n    while True:\n        pass\n");
  write_strategy("fine", "def evaluate(code, params, ctx):\n    return {'side': 'hold', 'price': None, 'reason': 'fine'}\n");
  // This first call shows a worker already answers before the loop starts.
  ASSERT_EQ(evaluate(Json{{"stock_code", "A.US"}, {"strategy_key", "fine"}}, alice)["reason"], "fine");

  auto t0 = std::chrono::steady_clock::now();
  Json sig = evaluate(Json{{"stock_code", "A.US"}, {"strategy_key", "spin"}}, alice);
  auto spent = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(sig, (Json{{"side", "hold"},
                       {"price", nullptr},
                       {"reason", "策略超时 (疑似死循环): 策略 evaluate 超时 (8.0s), 疑似死循环或算法过重"}}));
  // The 7.9 s floor leaves slack for clock granularity below the 8.0 s limit.
  EXPECT_GE(spent, std::chrono::milliseconds(7900));
  EXPECT_LT(spent, std::chrono::seconds(30)) << "cut at the time-out, not later";
  EXPECT_TRUE(logged("[signal] A.US spin 超时"));

  // A route handed to the killed worker would fail or wait out another time-out.
  EXPECT_EQ(evaluate(Json{{"stock_code", "A.US"}, {"strategy_key", "fine"}}, alice)["reason"], "fine");
}

TEST_F(StrategyTest, ShortTimeOutKillsTheWorkerGroup) {
  write_strategy("spin", "def evaluate(code, params, ctx):\n    while True:\n        pass\n");
  // The time-out is passed per call, so this call is cut at 300 ms instead of 8 s.
  auto [fn, meta] = strategy::load_strategy("spin");
  try {
    strategy::call_evaluate(fn, "A.US", Json::object(), nullptr, std::chrono::milliseconds(300));
    FAIL();
  } catch (const strategy::StrategyTimeoutError& e) {
    // The message gives the time-out in seconds with one decimal: 300 ms becomes 0.3s.
    EXPECT_STREQ(e.what(), "策略 evaluate 超时 (0.3s), 疑似死循环或算法过重");
  }
}

}  // namespace
}  // namespace marlo::testing
