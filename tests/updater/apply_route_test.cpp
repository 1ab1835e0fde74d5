#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/version.hpp"
#include "support/app_runner.hpp"
#include "support/scoped.hpp"
#include "support/temp_data_root.hpp"
#include "test_support.hpp"
#include "updater/archive_digest.hpp"
#include "updater/port_probe.hpp"

namespace marlo::updater::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks `done` first and then the deadline, sleeping 20 ms between tries, so a condition that
// becomes true during the last sleep still counts; it returns false only once `limit` has passed
// with `done` still false.
template <typename Done>
bool wait_until(Done done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Processes whose first argument is `program`: the updater copy runs detached
// from the server, so a failed test finds it this way to end it.
std::vector<pid_t> processes_running(const fs::path& program) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only entries of /proc whose names are all digits are processes; others such as "self" are
    // skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Arguments in cmdline are separated by NUL bytes, so comparing through c_str() stops at the
    // first NUL and sees only the program path.
    std::string command = read_text(entry.path() / "cmdline");
    if (command.c_str() == program.string()) out.push_back(std::stoi(name));
  }
  return out;
}

// The in-app upgrade as the user lives it: the running server's release-apply
// route hands over to a copy of the real MarloTradeUpdater and ends, the
// updater replaces the install folder and the new release listens on the port.
class InAppUpgrade : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(install() / "MarloTrade", "#!/bin/sh\nexit 0\n", 0755);
    write_text(install() / "old-only.txt", "from the old release");
    write_text(install() / "web" / "dist" / "index.html", "old interface");
    fs::copy_file(MARLO_UPDATER_PROGRAM, install() / "MarloTradeUpdater");
    // Overrides the version module so that the server under test takes this install's MarloTrade
    // as its own program, and the apply route therefore upgrades this folder.
    packaged.emplace(version::set_overrides_for_tests, version::Overrides{install() / "MarloTrade", true, "linux-test"},
                     version::Overrides{});
    report_env.emplace("STANDIN_REPORT", report().string());
    app = std::make_unique<::marlo::testing::AppRunner>();
    // The route ends the server through this hook, so recording the code here keeps the test
    // binary alive. The field is atomic because the hook can run on a server thread while the test
    // polls it.
    app->app().context->exit_process = [this](int code) { exit_code = code; };
  }

  void TearDown() override {
    app.reset();
    for (pid_t pid : processes_running(staging() / "MarloTradeUpdater")) ::kill(pid, SIGKILL);
    if (fs::exists(report())) {
      // Parsing without exceptions turns a half-written report into a discarded value, so
      // is_object() fails and TearDown does not throw.
      auto started = nlohmann::json::parse(read_text(report()), nullptr, false);
      if (started.is_object()) {
        EXPECT_TRUE(stop_process(started.at("pid").get<pid_t>()));
      }
    }
  }

  fs::path install() const { return dir / "Apps" / "MarloTrade"; }
  fs::path staging() const { return data_root / "update_staging"; }
  fs::path report() const { return dir / "report.json"; }

  ::marlo::testing::TempDataRoot data_root;
  TempDir dir;
  std::optional<::marlo::testing::ScopedHook> packaged;
  std::optional<::marlo::testing::ScopedEnv> report_env;
  std::unique_ptr<::marlo::testing::AppRunner> app;
  std::atomic<int> exit_code{-1};
};

TEST_F(InAppUpgrade, TheNewReleaseComesUpOnThePortOfTheOldServer) {
  fs::create_directories(staging());
  const std::string top = "MarloTrade-1.10.0/";
  write_zip(staging() / "new.zip", {
                                       {top, "", 0755, EntryKind::Folder},
                                       {top + "MarloTrade", stand_in_program(), 0755},
                                       {top + "MarloTradeUpdater", "#!/bin/sh\nexit 0\n", 0755},
                                       {top + "web/dist/index.html", "new interface", 0644},
                                   });
  // The description carries the zip's real digest, so the updater's SHA256 check passes.
  write_text(staging() / "new.meta.json",
             R"({"version": "1.10.0", "sha256": ")" + sha256_file(staging() / "new.zip") + "\"}");
  // The port is read now because later checks compare against it after the server is gone.
  const int port = app->port();

  auto answer = app->client().post("/api/local/release/apply", "");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json()["data"]["updater_pid_started"], true);

  // The server ends itself shortly after answering; here that means closing
  // its listening socket, which the updater must not have inherited.
  ASSERT_TRUE(wait_until([&] { return exit_code >= 0; }, 5s));
  EXPECT_EQ(exit_code, 0);
  // Destroying the runner closes the old server's socket, so the port the updater waits on becomes
  // free.
  app.reset();

  const fs::path log_file = staging() / "update.log";
  ASSERT_TRUE(wait_until(
      [&] {
        std::string log = read_text(log_file);
        // Stopping on either the completion line or any [ERROR] line makes a failed upgrade fail
        // fast, with the log attached, instead of at the 20 s limit.
        return log.find("升级流程完成") != std::string::npos || log.find("[ERROR]") != std::string::npos;
      },
      20s))
      << read_text(log_file);
  const std::string log = read_text(log_file);
  EXPECT_NE(log.find("端口 " + std::to_string(port) + " 已释放"), std::string::npos) << log;
  EXPECT_NE(log.find("SHA256 校验通过"), std::string::npos) << log;
  EXPECT_NE(log.find("新主 exe 已起 (端口 " + std::to_string(port) + " 监听中)"), std::string::npos) << log;
  EXPECT_EQ(log.find("[WARN]"), std::string::npos) << log;

  ASSERT_TRUE(fs::exists(report()));
  const auto started = nlohmann::json::parse(read_text(report()));
  // The new program must get exactly "--port <old port>" and nothing more.
  EXPECT_EQ(started.at("argv"), nlohmann::json::array({"--port", std::to_string(port)}));
  EXPECT_EQ(started.at("cwd"), fs::canonical(install()).string());
  // A session id equal to the pid means the new program leads its own session, detached from the
  // updater.
  EXPECT_EQ(started.at("sid"), started.at("pid"));
  // The exact set 0 to 3 shows that nothing more was inherited, such as the old server's listening
  // socket.
  EXPECT_EQ(started.at("fds"), nlohmann::json::array({0, 1, 2, 3}));
  EXPECT_TRUE(port_accepts(port, 500ms));

  // old-only.txt is gone, so the old install was cleared rather than merged with the new files.
  EXPECT_EQ(file_list(install()), (std::vector<std::string>{"MarloTrade", "MarloTradeUpdater", "web/dist/index.html"}));
  EXPECT_EQ(read_text(install() / "web" / "dist" / "index.html"), "new interface");
  // The staging folder keeps what it held, plus the updater copy and its log.
  for (const char* name : {"new.zip", "new.meta.json", "MarloTradeUpdater", "update.log"}) {
    EXPECT_TRUE(fs::exists(staging() / name)) << name;
  }
}

}  // namespace
}  // namespace marlo::updater::testing
