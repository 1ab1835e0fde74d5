#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/unique_fd.hpp"
#include "support/ports.hpp"
#include "test_support.hpp"
#include "updater/archive_digest.hpp"
#include "updater/port_probe.hpp"

// The test's own environment, copied after the extra entries so the updater sees both.
extern char** environ;

namespace marlo::updater::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts the updater program with `args`, its output into `output` (or into the
// descriptor `output_fd`), the extra environment entries and one descriptor
// deliberately left open for it to inherit, as a careless parent would.
pid_t start_updater(const std::vector<std::string>& args, const fs::path& output,
                    const std::vector<std::string>& extra_env, int output_fd = -1) {
  // argv[0] is the updater's built path, which posix_spawn also uses as the program to run.
  std::vector<std::string> argv_text = {MARLO_UPDATER_PROGRAM};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The char pointers point into argv_text, which is not resized after this point, so they stay
  // valid until the spawn.
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // Extra entries go before the inherited ones.
  std::vector<std::string> env_text(extra_env);
  for (char** entry = environ; *entry; ++entry) env_text.emplace_back(*entry);
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output_fd >= 0) {
    // A caller-supplied descriptor becomes the child's standard output; otherwise the output file
    // is opened in append mode, so output from several runs in one test accumulates.
    posix_spawn_file_actions_adddup2(&actions, output_fd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  // File actions run in order, so standard error ends up wherever standard output was just
  // pointed.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  UniqueFd leaked(::open("/dev/null", O_RDONLY));  // no O_CLOEXEC on purpose
  pid_t pid = -1;
  int code = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  // The parent's copy is closed once the child has its own.
  leaked.reset();
  posix_spawn_file_actions_destroy(&actions);
  // Returns -1 when the spawn fails, which run reports through EXPECT_GT.
  return code == 0 ? pid : -1;
}

// Polls every 20 ms without blocking. A normal exit gives its status, and a signal gives 128 plus
// the signal number, so SIGKILL (9) reads as 137. Gives nullopt when the limit passes first,
// leaving the child running.
std::optional<int> wait_exit(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

class UpdaterProgram : public ::testing::Test {
 protected:
  // Only an updater that run did not see exit is killed and reaped here, so a hung updater does
  // not outlive the test.
  void TearDown() override {
    if (updater_pid > 0 && !exited) {
      ::kill(updater_pid, SIGKILL);
      ::waitpid(updater_pid, nullptr, 0);
    }
    if (stand_in_pid > 0) {
      EXPECT_TRUE(stop_process(stand_in_pid));
    }
  }

  // Waits up to 30 s. exited tells TearDown whether the process still needs killing.
  std::optional<int> run(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                         int output_fd = -1) {
    updater_pid = start_updater(args, dir / "updater.out", env, output_fd);
    // A failed spawn fails the test and returns nullopt without waiting.
    EXPECT_GT(updater_pid, 0);
    if (updater_pid <= 0) return std::nullopt;
    auto status = wait_exit(updater_pid, 30s);
    exited = status.has_value();
    return status;
  }

  TempDir dir;
  pid_t updater_pid = -1;
  bool exited = false;
  pid_t stand_in_pid = -1;
};

TEST_F(UpdaterProgram, InstallsTheReleaseAndStartsTheNewProgram) {
  const fs::path stage = dir / "data" / "update_staging";
  const fs::path app = dir / "Apps" / "MarloTrade";
  const fs::path report = dir / "report.json";
  fs::create_directories(stage);
  write_text(app / "MarloTrade", "old program", 0755);
  write_text(app / "stale.txt", "old");
  write_text(app / "old_dir" / "nested" / "f", "old");

  // The archive's single top folder, which the updater is expected to strip so its contents land
  // directly in app.
  const std::string top = "MarloTrade-9.9.9/";
  // The modes are chosen to test normalisation. The main program stored as 0644, the updater and
  // start.sh stored as 0, and the setuid 04755 helper are all expected as 0755 afterwards, while
  // the 0640 page keeps its mode.
  write_zip(stage / "new.zip", {
                                   {top, "", 0755, EntryKind::Folder},
                                   {top + "MarloTrade", stand_in_program(), 0644},
                                   {top + "MarloTradeUpdater", "#!/bin/sh\nexit 0\n", 0},
                                   {top + "start.sh", "#!/bin/sh\n", 0},
                                   {top + "web/dist/index.html", "<html></html>", 0640},
                                   {top + "lib/helper", "helper", 04755},
                               });
  // The metadata carries the archive's real SHA-256, so the updater's checksum step passes.
  write_text(stage / "new.meta.json",
             R"({"version": "9.9.9", "sha256": ")" + sha256_file(stage / "new.zip") + R"(", "size_bytes": 1})");
  // The old server's port, freed for the new program just before the updater starts.
  ::marlo::testing::ReservedPort old_server_port;
  const int port = old_server_port.port();
  old_server_port.release();

  auto status = run({"--zip", (stage / "new.zip").string(), "--target", app.string(), "--port", std::to_string(port)},
                    {"STANDIN_REPORT=" + report.string()});
  ASSERT_TRUE(fs::exists(report)) << read_text(dir / "updater.out");
  const auto started = nlohmann::json::parse(read_text(report));
  stand_in_pid = started.at("pid").get<pid_t>();
  ASSERT_EQ(status, 0) << read_text(dir / "updater.out");

  // The new program runs in its folder, in a session of its own, with only the
  // port as argument and nothing but the three standard descriptors (the fourth
  // is the listing of its own descriptors).
  EXPECT_EQ(started.at("argv"), nlohmann::json::array({"--port", std::to_string(port)}));
  EXPECT_EQ(started.at("cwd"), app.string());
  EXPECT_EQ(started.at("sid"), started.at("pid"));
  EXPECT_EQ(started.at("fds"), nlohmann::json::array({0, 1, 2, 3}));
  EXPECT_TRUE(port_accepts(port, 500ms));

  EXPECT_EQ(file_list(app), (std::vector<std::string>{"MarloTrade", "MarloTradeUpdater", "lib/helper", "start.sh",
                                                       "web/dist/index.html"}));
  EXPECT_EQ(mode_of(app / "MarloTrade"), 0755u);
  EXPECT_EQ(mode_of(app / "MarloTradeUpdater"), 0755u);
  EXPECT_EQ(mode_of(app / "start.sh"), 0755u);
  EXPECT_EQ(mode_of(app / "web" / "dist" / "index.html"), 0640u);
  EXPECT_EQ(mode_of(app / "lib" / "helper"), 0755u);

  const std::string log = read_text(stage / "update.log");
  for (const std::string& line : std::vector<std::string>{
           "SHA256 校验通过",
           "端口 " + std::to_string(port) + " 已释放",
           "zip 单顶层目录: MarloTrade-9.9.9 (剥掉一层)",
           "新主 exe 已起 (端口 " + std::to_string(port) + " 监听中)",
           "升级流程完成, updater 退出",
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(log.find("[WARN]"), std::string::npos) << log;
  EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
  // Every log line has the time stamp, and standard output carries the same lines.
  EXPECT_EQ(log.rfind("[20", 0), 0u);
  // The log text must appear whole inside the captured standard output.
  EXPECT_NE(read_text(dir / "updater.out").find(log), std::string::npos);
}

TEST_F(UpdaterProgram, CommandLineMistakesExitWithOne) {
  // Each case lacks a required option, has a non-numeric or out-of-range port, or has an unknown
  // flag.
  const std::vector<std::vector<std::string>> mistakes = {
      {},
      {"--zip", "new.zip"},
      {"--target", "app"},
      {"--zip", "new.zip", "--target", "app", "--port", "abc"},
      {"--zip", "new.zip", "--target", "app", "--port", "70000"},
      {"--zip", "new.zip", "--target", "app", "--unknown"},
  };
  for (const auto& args : mistakes) {
    // The last argument names the failing case; the empty case is labelled separately.
    EXPECT_EQ(run(args), 1) << (args.empty() ? "(no arguments)" : args.back());
  }
  // --help succeeds, and its text, appended to the same output file, must mention the
  // --main-exe-name option.
  EXPECT_EQ(run({"--help"}), 0);
  EXPECT_NE(read_text(dir / "updater.out").find("--main-exe-name"), std::string::npos);
}

TEST_F(UpdaterProgram, AMissingArchiveExitsWithOneAndLogsBesideIt) {
  fs::create_directories(dir / "stage");
  auto status = run({"--zip", (dir / "stage" / "new.zip").string(), "--target", (dir / "app").string()});
  EXPECT_EQ(status, 1);
  const std::string log = read_text(dir / "stage" / "update.log");
  // Without --port the log shows port 5589.
  EXPECT_NE(log.find("port:   5589"), std::string::npos) << log;
  EXPECT_NE(log.find("[ERROR] 升级失败: UpdateError: zip 不存在: " + (dir / "stage" / "new.zip").string()),
            std::string::npos)
      << log;
}

TEST_F(UpdaterProgram, KeepsGoingWhenItsOutputPipeIsGone) {
  // The main program may hand over a pipe whose reader ends with it.
  int pipe_ends[2];
  // The read end is closed at once, so every write the updater makes to its output finds no
  // reader.
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  UniqueFd read_end(pipe_ends[0]), write_end(pipe_ends[1]);
  read_end.reset();
  fs::create_directories(dir / "stage");
  auto status = run({"--zip", (dir / "stage" / "new.zip").string(), "--target", (dir / "app").string()}, {},
                    write_end.get());
  // The parent's write end is closed only after the child has ended, since run waits for the exit.
  write_end.reset();
  EXPECT_EQ(status, 1);  // a normal failure, not the end by SIGPIPE
  EXPECT_NE(read_text(dir / "stage" / "update.log").find("[ERROR] 升级失败: UpdateError: zip 不存在"),
            std::string::npos);
}

}  // namespace
}  // namespace marlo::updater::testing
