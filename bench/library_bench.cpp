// Project library benchmarks: parsing a realistic trading plan, and listing
// a library of 500 projects with 20 files each.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/identity.hpp"
#include "library/plan_md_io.hpp"
#include "library/projects.hpp"

// Passed to posix_spawnp so each find child inherits this process's environment.
extern char** environ;

namespace fs = std::filesystem;
using namespace marlo;

namespace {

// About 300 lines: the five parts with twelve scenarios, an option note and
// the machine-written tail sections.
std::string realistic_plan() {
  std::string s = "# 腾讯控股 (00700.HK) · 交易计划\n\n> 状态: 进行中 · 意图: 持有 · 周期: 波段\n";
  s += "<!-- meta: status=active intent=hold time_horizon=swing -->\n\n";
  s += "## 当前操作建议\n\n**继续持有** — 站稳 MA20, 等回踩 MA10 再看\n理由: 回购持续托底, 估值处于历史低位\n\n";
  s += "## 仓位计划\n\n- 目标区间: 10% ~ 15%\n- 来源: 用户拍板\n\n";
  s += "## 出场计划\n\n";
  // Three categories of four scenarios, each scenario seven lines including the trailing blank
  // line.
  for (const char* cat : {"止盈", "止损", "其它"}) {
    s += "### " + std::string(cat) + "\n\n";
    for (int i = 0; i < 4; ++i) {
      s += "#### 场景 " + std::to_string(i) + "\n- 触发: 收盘价 < MA20 * 0.99\n- 动作: 限价卖出 30% @ 352.5 元\n";
      s += "- 说明: 分批离场, 防止单日大跌\n- *已触发于 2026-05-17 10:31*\n补充一句自由文字\n\n";
    }
  }
  s += "## 加仓计划\n\n### 跌补\n\n";
  for (int i = 0; i < 4; ++i)
    s += "#### 跌补 " + std::to_string(i) + "\n- 触发: 价格 <= 300 元\n- 动作: 限价买入 500 股 @ 299.8 元\n\n";
  s += "## 判断逻辑\n\n";
  for (int i = 0; i < 40; ++i) s += "- 第 " + std::to_string(i) + " 条理由: 回购持续, 游戏版号恢复, 广告业务回暖。\n";
  s += "\n## 期权收租\n\n### 当前档\n\n- 档位：下月\n- 到期：2026-06-19\n- IV：25.3%\n\n### 台账\n\n";
  // The day digit runs 1 through 9 and wraps back to 1 at i = 9, so every ledger line keeps a
  // single-digit day.
  for (int i = 0; i < 10; ++i) s += "- 2026-05-0" + std::to_string(i % 9 + 1) + " · 下月 · 卖出看跌 360 @ 2.50\n";
  s += "\n## 待确认信号\n<!-- pending-signals: 自动维护, 用户/AI 不要手改, Phase 3.3 会加 [接受]/[忽略] 按钮 -->\n\n";
  for (int i = 0; i < 30; ++i)
    s += "- [ ] **15:30 · ma_cross·实盘** · 触发了**买入**条件 @ ¥380.000 (约 100 股) · 理由: 金叉\n"
         "  <!-- ps-id: live-2026-05-02-00700.HK-buy-1530" + std::to_string(10 + i) + " -->\n";
  s += "\n## 自动信号流 (Wren 策略 + 实盘执行)\n<!-- auto-signals: 自动维护, 用户/AI 不要手改, 改了下次会被覆盖 -->\n\n";
  s += "### 2026-05-03\n\n| 时间 | 来源 | 动作 | 价格 | 数量 | 理由 |\n|---|---|---|---:|---:|---|\n";
  for (int i = 0; i < 40; ++i) s += "| 10:01 | ma_cross·模拟 | 卖出 | 390.000 | 100 股 | 止盈 |\n";
  s += "\n<!-- plan_footer -->\n";
  return s;
}

void BM_parse_plan_md(benchmark::State& state) {
  const std::string plan = realistic_plan();
  long lines = 0;
  // Newlines are counted once, outside the timed loop, and reported as the lines counter beside
  // the parse time.
  for (char c : plan) lines += c == '\n';
  for (auto _ : state) benchmark::DoNotOptimize(library::plan_md_io::parse_plan_md(plan));
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_parse_plan_md)->Unit(benchmark::kMicrosecond);

struct Library {
  fs::path root;
  Library() {
    // The process id in the folder name keeps two runs on one machine from sharing a tree, and the
    // data home points there so list_projects reads this tree.
    root = fs::temp_directory_path() / ("marlo-library-bench-" + std::to_string(::getpid()));
    ::setenv("MARLO_DATA_HOME", root.c_str(), 1);
    fs::path projects = root / "users" / "bench" / "live" / "projects";
    for (int p = 0; p < 500; ++p) {
      // Odd projects go under stocks with names like "01001.HK-公司1" for p = 1; even ones go under
      // themes, such as "主题0".
      fs::path dir = projects / (p % 2 ? "stocks" : "themes") /
                     (p % 2 ? "0" + std::to_string(1000 + p) + ".HK-公司" + std::to_string(p) : "主题" + std::to_string(p));
      fs::create_directories(dir / "research");
      // Fifteen files at the project top and five in research/, each holding one byte.
      for (int f = 0; f < 20; ++f) std::ofstream(dir / (f < 15 ? "" : "research/") / ("文件" + std::to_string(f) + ".md")) << "x";
    }
  }
  ~Library() {
    std::error_code ec;
    // The error_code overload keeps cleanup in the destructor from throwing.
    fs::remove_all(root, ec);
  }
};

void BM_list_projects_500x20(benchmark::State& state) {
  // Built on the first run of this benchmark and kept for later runs in the same process, so the
  // tree is made only once.
  static Library lib;
  Identity who{"bench", "live", "", ""};
  library::projects::list_projects(who, "all", false);  // first listing writes the missing metadata
  for (auto _ : state) {
    Json out = library::projects::list_projects(who, "all", false);
    // SkipWithError marks the run as failed, so a listing that misses projects cannot report a
    // time.
    if (out["total"] != 500) state.SkipWithError("wrong total");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_list_projects_500x20)->Unit(benchmark::kMillisecond);

// One run of `find` with these arguments (stdout to /dev/null): wall and
// CPU (user + system) milliseconds of the child.
struct Cost {
  double wall = 0, cpu = 0;
};
Cost run_find(const std::vector<std::string>& args) {
  // The file action reopens descriptor 1 on /dev/null in the child, so find's output costs no
  // terminal or pipe time.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int status = 0;
  struct rusage ru {};
  // wait4 both reaps the child and fills ru with its user and system time; if the spawn fails
  // nothing is waited for, and the CPU figure stays 0 from the zeroed rusage.
  if (posix_spawnp(&pid, "find", &actions, nullptr, argv.data(), environ) == 0) ::wait4(pid, &status, 0, &ru);
  auto t1 = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&actions);
  // A timeval of 1 s and 500 µs gives 1000.5 ms.
  auto ms = [](const timeval& tv) { return tv.tv_sec * 1e3 + tv.tv_usec / 1e3; };
  return {std::chrono::duration<double, std::milli>(t1 - t0).count(), ms(ru.ru_utime) + ms(ru.ru_stime)};
}

// Measures CPU time of the calling thread only, comparable to the child's user plus system time; 2
// s and 5,000,000 ns give 2005 ms.
double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // With an even count this takes the upper middle: four samples give index 2, the third smallest;
  // an empty list gives 0.
  return v.empty() ? 0 : v[v.size() / 2];
}

// The listing against `find` over the same tree, alternating in one run so
// that all see the same machine load; this machine's file-system calls set
// the absolute figures, so the ratios are what count (target <= 1.2).
// `find` names every entry from the folder listings alone; `find -printf
// %T@` also reads each entry's status, as the listing must for the newest
// file time. Counters are medians: wall and CPU milliseconds, and ratios.
void BM_list_projects_vs_find(benchmark::State& state) {
  static Library lib;
  Identity who{"bench", "live", "", ""};
  // Warm-up listing outside the loop, so no timed sample includes the first-time metadata writes.
  library::projects::list_projects(who, "all", false);
  const std::string tree = (lib.root / "users" / "bench" / "live" / "projects").string();
  std::vector<double> list_wall, list_cpu, find_wall, find_cpu, stat_wall, stat_cpu;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // CPU time is read around the listing alone; the two find runs that follow are timed
    // separately by run_find.
    double c0 = thread_cpu_ms();
    Json out = library::projects::list_projects(who, "all", false);
    list_cpu.push_back(thread_cpu_ms() - c0);
    list_wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(out);
    Cost f = run_find({"find", tree});
    find_wall.push_back(f.wall);
    find_cpu.push_back(f.cpu);
    // -printf "%T@" prints each entry's modification time, so this run must read every entry's
    // status.
    Cost g = run_find({"find", tree, "-printf", "%T@\n"});
    stat_wall.push_back(g.wall);
    stat_cpu.push_back(g.cpu);
  }
  auto put = [&](const char* name, double v) { state.counters[name] = v; };
  const double lw = median(list_wall), lc = median(list_cpu), fw = median(find_wall), fc = median(find_cpu),
               sw = median(stat_wall), sc = median(stat_cpu);
  put("list_wall", lw);
  put("list_cpu", lc);
  put("find_wall", fw);
  put("find_cpu", fc);
  put("findT_wall", sw);
  put("findT_cpu", sc);
  // A zero median, for example when find could not be spawned, yields ratio 0 instead of a
  // division by zero; list 12 ms against find 10 ms gives 1.2, the target.
  put("wall_ratio", fw > 0 ? lw / fw : 0);
  put("cpu_ratio", fc > 0 ? lc / fc : 0);
  put("wall_ratioT", sw > 0 ? lw / sw : 0);
  put("cpu_ratioT", sc > 0 ? lc / sc : 0);
}
// The three-second minimum gives more samples, which steadies the medians.
BENCHMARK(BM_list_projects_vs_find)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
