/*
 * Covers the in-app upgrade: version comparison, the check route that reads the installed version
 * file and a cloud record, the download route that streams events while staging a verified
 * archive, and the apply route that launches a copied updater and asks the process to exit.
 * ReleaseTest builds a packaged install in a temp folder. It sets version overrides through a
 * ScopedHook that resets them when the fixture is destroyed, and starts an AppRunner aimed at a
 * FakeCloud whose routes each test scripts with publish and cloud.on. parse_events reads the
 * download stream, and parts lists leftover .part files in the staging folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "app/release.hpp"
#include "core/hash.hpp"
#include "core/version.hpp"
#include "support/app_runner.hpp"
#include "support/fake_cloud.hpp"
#include "support/scoped.hpp"
#include "support/temp_data_root.hpp"

namespace marlo {
namespace {
namespace fs = std::filesystem;
using testing::FakeCloud;
using testing::FakeReply;

TEST(ReleaseVersion, ComparesAsIntegerTriples) {
  struct Case {
    const char* latest;
    const char* current;
    bool newer;
  } cases[] = {
      {"1.10.0", "1.9.9", true}, {"1.4", "1.4.0", false},    {"1.4.0", "1.4", false},
      {"1.4.4-beta", "1.4.4", false}, {"1.4.5+build7", "1.4.4", true}, {"", "0.0.1", false},
      {"1.x.0", "0.0.1", false}, {"2", "1.99.99", true},     {"1.2.3.4", "1.2.3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.latest) + " vs " + c.current);
    EXPECT_EQ(app::is_newer_version(c.latest, c.current), c.newer);
  }
}

struct Event {
  std::string name;
  Json data;
};

// Splits the body on blank lines and keeps only blocks whose first line is "event: " plus a name
// followed by a data line. Text after the last "\n\n" is dropped, and invalid JSON data makes
// Json::parse throw, failing the test.
std::vector<Event> parse_events(const std::string& body) {
  std::vector<Event> out;
  size_t start = 0;
  while (true) {
    size_t end = body.find("\n\n", start);
    if (end == std::string::npos) break;
    std::string block = body.substr(start, end - start);
    start = end + 2;
    Event e;
    size_t nl = block.find('\n');
    if (block.rfind("event: ", 0) != 0 || nl == std::string::npos) continue;
    // 7 is the length of "event: ".
    e.name = block.substr(7, nl - 7);
    // nl + 1 starts the second line, and 6 skips "data: ".
    e.data = Json::parse(block.substr(nl + 1 + 6));
    out.push_back(e);
  }
  return out;
}

// A packaged install in a temporary folder, pretending to run on Windows.
class ReleaseTest : public ::testing::Test {
 protected:
  testing::TempDataRoot root;
  FakeCloud cloud;
  fs::path install = testing::make_temp_dir("marlo-install-");
  std::unique_ptr<testing::AppRunner> app;
  // 600000 bytes of 'Z' plus "end" makes 600003 bytes, with a distinct tail so that a copy missing
  // its end differs.
  std::string zip_bytes = std::string(600000, 'Z') + "end";
  // Tests may pretend otherwise; the real values come back at the end.
  testing::ScopedHook packaged{version::set_overrides_for_tests,
                               version::Overrides{install / "MarloTrade", true, "win64"}, version::Overrides{}};

  // version.txt holds " 1.4.4\n", which the check route reports trimmed as "1.4.4". The runner
  // starts here, after the overrides and files exist.
  void SetUp() override {
    testing::write_text(install / "MarloTrade", "#!/bin/sh\n");
    testing::write_text(install / "version.txt", " 1.4.4\n");
    app::AppOptions o;
    o.backend_url = cloud.url();
    app = std::make_unique<testing::AppRunner>(o);
  }
  // The server is stopped before the install folder is removed.
  void TearDown() override {
    app.reset();
    fs::remove_all(install);
  }
  // The manifest's size_bytes is the real archive length; url and sha vary per test.
  void publish(const std::string& url, const std::string& sha) {
    cloud.on("GET", "/api/release/latest",
             FakeReply::ok(Json{{"latest_version", "1.10.0"},
                                {"download_url", url},
                                {"sha256", sha},
                                {"size_bytes", static_cast<long long>(zip_bytes.size())},
                                {"release_notes", "修复"}}));
  }
  std::string file_url() const { return cloud.url() + "/files/MarloTrade-1.10.0-WIN64.zip"; }
  fs::path staging() const { return root / "update_staging"; }
  // Partial downloads left in the staging folder.
  std::vector<std::string> parts() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(staging(), ec)) {
      const std::string name = e.path().filename().string();
      if (name.size() > 5 && name.substr(name.size() - 5) == ".part") out.push_back(name);
    }
    return out;
  }
};

// The platform query comes from the "win64" override. A 500 from the cloud makes the check report
// the current version with has_update false, not an error.
TEST_F(ReleaseTest, CheckReadsVersionFileAndCloudRecord) {
  publish(file_url(), "ab");
  Json d = app->client().get("/api/local/release/check").json()["data"];
  EXPECT_EQ(d["current_version"], "1.4.4");
  EXPECT_EQ(d["latest_version"], "1.10.0");
  EXPECT_EQ(d["has_update"], true);
  EXPECT_EQ(d["size_bytes"], static_cast<long long>(zip_bytes.size()));
  EXPECT_EQ(cloud.requests_to("/api/release/latest").at(0).query, "platform=win64");

  cloud.on("GET", "/api/release/latest", FakeReply::text("oops", 500));
  d = app->client().get("/api/local/release/check").json()["data"];
  EXPECT_EQ(d["latest_version"], "1.4.4");
  EXPECT_EQ(d["has_update"], false);
}

// The stream carries no proxy buffering, the first event carries the total size, and the last
// names the staged new.zip. The meta file records version, digest, size and a float timestamp.
TEST_F(ReleaseTest, DownloadStagesVerifiedArchive) {
  publish(file_url(), sha256_hex(zip_bytes));
  cloud.on("*", "/files/MarloTrade-1.10.0-WIN64.zip", FakeReply::bytes(zip_bytes));
  auto r = app->client().get("/api/local/release/download");
  EXPECT_EQ(r.headers.value_or("Content-Type"), "text/event-stream");
  EXPECT_EQ(r.headers.value_or("X-Accel-Buffering"), "no");
  auto events = parse_events(r.body);
  ASSERT_GE(events.size(), 2u) << r.body;
  EXPECT_EQ(events.front().name, "start");
  EXPECT_EQ(events.front().data["total"], static_cast<long long>(zip_bytes.size()));
  EXPECT_EQ(events.back().name, "ready") << r.body;
  EXPECT_EQ(events.back().data["zip_path"], (staging() / "new.zip").string());
  EXPECT_EQ(testing::read_text(staging() / "new.zip"), zip_bytes);
  Json meta = Json::parse(testing::read_text(staging() / "new.meta.json"));
  EXPECT_EQ(meta["version"], "1.10.0");
  EXPECT_EQ(meta["sha256"], sha256_hex(zip_bytes));
  EXPECT_EQ(meta["size_bytes"], static_cast<long long>(zip_bytes.size()));
  EXPECT_TRUE(meta["downloaded_at"].is_number_float());
}

// Each case ends with exactly one error event, which is last, and leaves no .part file. Messages
// are matched as prefixes because some carry details after them.
TEST_F(ReleaseTest, DownloadFailuresEndWithOneErrorAndNoArchive) {
  struct Case {
    const char* name;
    std::function<void()> script;
    std::string msg;
  } cases[] = {
      {"manifest refused", [&] { cloud.on("GET", "/api/release/latest", FakeReply::text("x", 503)); },
       "无法获取 release manifest"},
      {"not published", [&] { publish("", ""); }, "manifest 缺 download_url 或 sha256, 服务端尚未发版"},
      {"other platform",
       [&] { publish(cloud.url() + "/files/MarloTrade-macos-arm64.zip", "ab"); },
       "云端给的不是本机平台 (win64) 的安装包, 拒绝升级. 请从官网下载对应系统的版本"},
      {"missing upload",
       [&] {
         publish(file_url(), "ab");
         cloud.on("*", "/files/MarloTrade-1.10.0-WIN64.zip", FakeReply::text("no", 404));
       },
       "云存储上找不到 v1.10.0 的发布包 (可能尚未上传或已下线), 请稍后重试或联系助教"},
      {"wrong digest",
       [&] {
         publish(file_url(), std::string(64, 'A'));
         cloud.on("*", "/files/MarloTrade-1.10.0-WIN64.zip", FakeReply::bytes(zip_bytes));
       },
       "SHA256 校验失败"},
      {"cut short",
       [&] {
         publish(file_url(), sha256_hex(zip_bytes));
         cloud.on("*", "/files/MarloTrade-1.10.0-WIN64.zip", FakeReply::cut(zip_bytes, 1000));
       },
       "ChunkedEncodingError: "},
      {"server error while downloading",
       [&] {
         publish(file_url(), sha256_hex(zip_bytes));
         // HEAD gets an empty success and GET a 500, so the reported error is the GET's status.
         cloud.on("HEAD", "/files/MarloTrade-1.10.0-WIN64.zip", FakeReply::bytes(""));
         cloud.on("GET", "/files/MarloTrade-1.10.0-WIN64.zip", FakeReply::text("boom", 500));
       },
       "HTTPError: 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An old new.zip is seeded each time, so the wrong-digest case can show that it is removed.
    testing::write_text(staging() / "new.zip", "old");
    c.script();
    auto events = parse_events(app->client().get("/api/local/release/download").body);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().name, "error");
    EXPECT_EQ(events.back().data["msg"].get<std::string>().rfind(c.msg, 0), 0u) << events.back().data;
    int errors = 0;
    for (auto& e : events) errors += e.name == "error";
    EXPECT_EQ(errors, 1);
    EXPECT_TRUE(parts().empty());
    // A digest mismatch reports the digest actually computed and leaves no archive behind.
    if (c.msg == "SHA256 校验失败") {
      EXPECT_EQ(events.back().data["actual"], sha256_hex(zip_bytes));
      EXPECT_FALSE(fs::exists(staging() / "new.zip"));
    }
  }
}

// A second download while one runs is refused at once and touches nothing;
// the first stages its own archive.
TEST_F(ReleaseTest, OneDownloadAtATime) {
  // The first download's file GET blocks until release, so the second request arrives while the
  // first still holds the download.
  const std::string path = "/files/MarloTrade-1.10.0-WIN64.zip";
  publish(file_url(), sha256_hex(zip_bytes));
  std::promise<void> serving;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> gets{0};
  cloud.on("HEAD", path, FakeReply::bytes(""));
  cloud.on("GET", path, [&](const testing::RecordedRequest&) {
    // gets++ == 0 blocks only the first GET; later ones answer at once.
    if (gets++ == 0) {
      serving.set_value();
      released.wait_for(std::chrono::seconds(30));  // bounded: a broken lock must not hang the test
    }
    return FakeReply::bytes(zip_bytes);
  });
  std::string first;
  std::thread downloader([&] { first = app->client().get("/api/local/release/download").body; });
  // Waiting on serving ensures the first download is inside its file GET before the second begins.
  serving.get_future().wait();

  auto second = parse_events(app->client().get("/api/local/release/download").body);
  // The first is released only after the second has answered, and is joined before its body is
  // read.
  release.set_value();
  downloader.join();

  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].name, "error");
  EXPECT_EQ(second[0].data["msg"], "已有一个升级包正在下载, 请等它结束后再试");
  // One manifest request and one GET over both downloads show that the refused one made no cloud
  // call.
  EXPECT_EQ(cloud.requests_to("/api/release/latest").size(), 1u);
  EXPECT_EQ(gets, 1);
  auto events = parse_events(first);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "ready") << first;
  EXPECT_EQ(testing::read_text(staging() / "new.zip"), zip_bytes);
  EXPECT_TRUE(parts().empty());

  // Once it is over, the next download runs.
  events = parse_events(app->client().get("/api/local/release/download").body);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "ready");
}

// A partial download nobody has written for an hour is cleared by the next
// download; a recent one (another process's) stays.
TEST_F(ReleaseTest, StalePartialDownloadsAreCleared) {
  // Two .part files are backdated two hours and one is left fresh. After a download, only the
  // fresh one remains, including when the name has no number part.
  publish(file_url(), sha256_hex(zip_bytes));
  cloud.on("*", "/files/MarloTrade-1.10.0-WIN64.zip", FakeReply::bytes(zip_bytes));
  testing::write_text(staging() / "new.zip.part", "left by an old version");
  testing::write_text(staging() / "new.zip.77-1.part", "left by a crash");
  testing::write_text(staging() / "new.zip.88-1.part", "another process, still writing");
  const auto two_hours_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
  fs::last_write_time(staging() / "new.zip.part", two_hours_ago);
  fs::last_write_time(staging() / "new.zip.77-1.part", two_hours_ago);
  auto events = parse_events(app->client().get("/api/local/release/download").body);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "ready");
  EXPECT_EQ(parts(), std::vector<std::string>{"new.zip.88-1.part"});
}

// An empty platform gives a single error event, and the cloud receives no request at all.
TEST_F(ReleaseTest, UnsupportedSystemCannotDownload) {
  version::set_overrides_for_tests({install / "MarloTrade", true, ""});
  auto events = parse_events(app->client().get("/api/local/release/download").body);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].data["msg"].get<std::string>().find("不支持的系统: "), std::string::npos);
  EXPECT_TRUE(cloud.requests().empty());
}

// Apply refuses with 400 when no archive is staged, reports a broken meta file, and gives 500
// naming the expected updater path when none is installed. Once the updater exists, it is copied
// into staging as 0755, run from there, and the process is asked to exit with 0.
TEST_F(ReleaseTest, ApplyHandsOverToTheUpdaterCopyWithTheRealPort) {
  auto client = app->client();
  auto r = client.post("/api/local/release/apply", "");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["msg"], "zip 未就绪, 先调 /release/download");

  testing::write_text(staging() / "new.zip", "zip");
  testing::write_text(staging() / "new.meta.json", "{broken");
  EXPECT_EQ(client.post("/api/local/release/apply", "").json()["msg"].get<std::string>().rfind("meta.json 损坏: ", 0), 0u);

  testing::write_text(staging() / "new.meta.json", R"({"version": "1.10.0"})");
  r = client.post("/api/local/release/apply", "");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json()["msg"], "找不到升级器 (" + (install / "MarloTradeUpdater").string() + "), 请确认本版客户端已打包升级器");

  // A stand-in updater that records its arguments, folder and open descriptors.
  fs::path out = root / "updater-report.txt";
  // The script writes its report to a .tmp file and renames it, so the polling below never reads a
  // half-written report.
  testing::write_text(install / "MarloTradeUpdater",
                      "#!/usr/bin/python3\nimport json, os, sys\n"
                      "fds = sorted(int(x) for x in os.listdir('/proc/self/fd'))\n"
                      "tmp = '" + out.string() + ".tmp'\n"
                      "json.dump({'args': sys.argv[1:], 'cwd': os.getcwd(), 'fds': fds}, open(tmp, 'w'))\n"
                      "os.rename(tmp, '" + out.string() + "')\n");
  ::chmod((install / "MarloTradeUpdater").c_str(), 0700);
  std::atomic<int> exit_code{-1};
  // exit_process is replaced so that apply records the exit code instead of ending the test
  // process.
  app->app().context->exit_process = [&](int code) { exit_code = code; };
  r = client.post("/api/local/release/apply", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["data"], Json::parse(R"({"updater_pid_started": true, "version": "1.10.0"})"));
  struct stat st {};
  ASSERT_EQ(::stat((staging() / "MarloTradeUpdater").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Polls at most 300 times at 10 ms, about 3 seconds, for both the report file and the exit call.
  for (int i = 0; i < 300 && (!fs::exists(out) || exit_code < 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Json report = Json::parse(testing::read_text(out));
  // The target is the canonical install path and the port is the real listening port.
  EXPECT_EQ(report["args"], Json({"--zip", (staging() / "new.zip").string(), "--target", fs::canonical(install).string(),
                                  "--port", std::to_string(app->port()), "--main-exe-name", "MarloTrade"}));
  EXPECT_EQ(report["cwd"], fs::canonical(staging()).string());
  // The standard streams and the one descriptor listing the folder opens:
  // the listening socket and every other descriptor stayed behind.
  EXPECT_EQ(report["fds"], Json({0, 1, 2, 3}));
  EXPECT_EQ(exit_code, 0);
}

// A run that is not packaged refuses apply with 400 even with staged files. The check reports the
// built-in version with no update, and neither route contacts the cloud.
TEST_F(ReleaseTest, DevelopmentRunNeverUpgrades) {
  version::set_overrides_for_tests({install / "MarloTrade", false, "win64"});
  testing::write_text(staging() / "new.zip", "zip");
  testing::write_text(staging() / "new.meta.json", "{}");
  auto r = app->client().post("/api/local/release/apply", "");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["msg"], "开发环境不支持应用内升级");
  Json d = app->client().get("/api/local/release/check").json()["data"];
  EXPECT_EQ(d["current_version"], version::BUILT_IN_VERSION);
  EXPECT_EQ(d["has_update"], false);
  EXPECT_TRUE(cloud.requests().empty());
}

}  // namespace
}  // namespace marlo
