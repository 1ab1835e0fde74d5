#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "core/unique_fd.hpp"
#include "test_support.hpp"
#include "update_fixture.hpp"

namespace marlo::updater::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A listening socket on an ephemeral loopback port, standing for an old server
// that does not go away.
class Listener {
 public:
  Listener() {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_.get(), 256) != 0 || ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(address.sin_port);
  }
  int port() const { return port_; }

 private:
  UniqueFd fd_;
  int port_ = 0;
};

size_t position(const std::string& text, const std::string& part) {
  size_t at = text.find(part);
  EXPECT_NE(at, std::string::npos) << "missing: " << part << "\n" << text;
  return at;
}

TEST_F(UpdateFixture, ReplacesTheProgramAndStartsItInItsFolder) {
  Outcome result = run();
  ASSERT_EQ(result.exit_status, 0) << log_text();
  ASSERT_TRUE(result.started_pid);
  int status = 0;
  ASSERT_EQ(::waitpid(*result.started_pid, &status, 0), *result.started_pid);
  outcome.started_pid.reset();

  EXPECT_EQ(file_list(app()), (std::vector<std::string>{"MarloTrade", "readme.txt"}));
  EXPECT_EQ(read_text(app() / "readme.txt"), "new readme");
  EXPECT_EQ(read_text(started_file()), "--port " + std::to_string(options.port) + "\n");

  // The log tells the whole story in order; the echo carries the same lines.
  const std::string log = log_text();
  EXPECT_EQ(echo.str(), log);
  const std::string steps[] = {
      std::string(60, '=') + "\n",
      "MarloTrade Updater 启动",
      "zip:    " + zip().string(),
      "target: " + app().string(),
      "port:   " + std::to_string(options.port),
      "等待端口 " + std::to_string(options.port) + " 释放 (最多 30s)...",
      "端口 " + std::to_string(options.port) + " 已释放",
      "清理旧版目录: " + app().string(),
      "解压 " + zip().string() + " -> " + app().string(),
      "zip 单顶层目录: Rel (剥掉一层)",
      "解压完成",
      "启动新主 exe: " + (app() / "MarloTrade").string(),
      "等待新主 exe 监听端口 " + std::to_string(options.port) + " (最多 60s)...",
      "[WARN] 新主 exe 60s 内没起来, 用户需要手动启动",
      "升级流程完成, updater 退出",
  };
  size_t last = 0;
  for (const auto& step : steps) {
    size_t at = position(log, step);
    EXPECT_GE(at, last) << "out of order: " << step;
    last = at;
  }
  // The port was free at once: only the pause and the 60 s start wait passed.
  EXPECT_GE(clock.slept(), 62s);
  EXPECT_LE(clock.slept(), 63s);
}

TEST_F(UpdateFixture, GoesOnWhenTheOldServerKeepsItsPort) {
  Listener old_server;
  options.port = old_server.port();
  Outcome result = run();
  EXPECT_EQ(result.exit_status, 0) << log_text();

  const std::string log = log_text();
  size_t warned = position(log, "[WARN] 等端口超时, 主 exe 可能没退干净, 继续硬覆盖");
  EXPECT_GT(position(log, "清理旧版目录"), warned);
  EXPECT_EQ(log.find("已释放"), std::string::npos);
  EXPECT_EQ(read_text(app() / "readme.txt"), "new readme");
  // 30 s of probes every 0.5 s, then the 2 s pause; the listening port then
  // counts as the new program at its first probe.
  EXPECT_EQ(clock.slept(), 32s);
}

// A refusal while the old server still holds its port starts no second copy.
TEST_F(UpdateFixture, ARefusalStartsNothingWhileTheOldServerKeepsItsPort) {
  Listener old_server;
  options.port = old_server.port();
  fs::create_directories(app() / "users");
  Outcome result = run();
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_FALSE(result.started_pid);
  const std::string log = log_text();
  EXPECT_GT(position(log, "[WARN] 端口 " + std::to_string(options.port) + " 仍被占用, 旧主 exe 可能还在运行, 不再启动"),
            position(log, "旧版未改动, 重新启动旧主 exe: "));
  EXPECT_FALSE(fs::exists(old_started_file()));
  EXPECT_EQ(clock.slept(), 30s);
}

TEST_F(UpdateFixture, AMissingTargetIsCreated) {
  fs::remove_all(app());
  Outcome result = run();
  EXPECT_EQ(result.exit_status, 0) << log_text();
  EXPECT_NE(log_text().find("目标目录不存在, 跳过清理"), std::string::npos);
  EXPECT_EQ(file_list(app()), (std::vector<std::string>{"MarloTrade", "readme.txt"}));
}

TEST_F(UpdateFixture, FailureAfterDeletionIsReportedWithTheStep) {
  // The archive stores a folder where the main program should be written as a
  // file only after the old files are gone: unpacking fails and exit is 1.
  write_zip(zip(), {{"MarloTrade", "main", 0755}, {"lib/x", "x", 0644}, {"lib/x/y", "y", 0644}});
  Outcome result = run();
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_FALSE(result.started_pid);
  const std::string log = log_text();
  EXPECT_LT(position(log, "清理旧版目录"), position(log, "[ERROR] 升级失败: "));
  position(log, "  出错步骤: 解压");
  EXPECT_EQ(log.find("启动新主 exe"), std::string::npos);
}

}  // namespace
}  // namespace marlo::updater::testing
