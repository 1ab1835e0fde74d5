/*
 * Tests of the updater's checks that run before anything in the install folder is removed. A
 * parameterised suite runs each refusal case's setup on UpdateFixture and runs the updater. It
 * then compares the install tree before and after, looks for the error line in the log, and checks
 * whether the old main program was started again on the same port. Further tests cover the exact
 * data-root refusal text, the target guard with the root, a home folder and a symlinked home, and
 * the SHA256 helpers.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "test_support.hpp"
#include "update_fixture.hpp"
#include "updater/archive_digest.hpp"
#include "updater/target_guard.hpp"
#include "updater/update_error.hpp"
#include "updater/update_log.hpp"

namespace marlo::updater::testing {
namespace {

namespace fs = std::filesystem;

// Flips bit 0x20 of the middle byte of the payload. write_zip stores data uncompressed, so the
// payload appears as it is and the archive's checksum no longer matches. If the payload is not
// found, the ASSERT leaves only this helper.
void damage_file_data(const fs::path& zip, const std::string& payload) {
  std::string bytes = read_text(zip);
  size_t at = bytes.find(payload);
  ASSERT_NE(at, std::string::npos);
  bytes[at + payload.size() / 2] ^= 0x20;
  write_text(zip, bytes);
}

void write_meta(const fs::path& stage, const std::string& body) { write_text(stage / STAGED_META_NAME, body); }

struct RefusalCase {
  const char* what;
  std::function<void(UpdateFixture&)> setup;
  const char* message;
  bool restarts_old = true;  // the target still holds the main program it names
};

// GoogleTest prints a parameter through PrintTo, so a failing case shows its name instead of raw
// bytes.
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.what; }

class RefusedBeforeDeletion : public UpdateFixture, public ::testing::WithParamInterface<RefusalCase> {};

// Whatever is wrong with the archive or the target, the installed program stays
// as it was, and once the old server has freed the port that same program is
// started again on it (when the target holds it), so the user is not left
// with nothing running.
TEST_P(RefusedBeforeDeletion, LeavesTheInstalledProgramUntouchedAndStartsItAgain) {
  const RefusalCase& c = GetParam();
  c.setup(*this);
  // Taken after setup, so "unchanged" means unchanged relative to whatever the case arranged.
  const auto before = snapshot(app());

  Outcome result = run();

  EXPECT_EQ(result.exit_status, 1);
  auto after = snapshot(app());
  after.erase("update.log");  // present when the archive itself sits in the target
  EXPECT_EQ(after, before);
  const std::string log = read_text(options.zip.parent_path() / "update.log");
  // The position of the failure line is where the order check of the restart steps starts.
  const size_t failed = log.find("[ERROR] 升级失败: ");
  EXPECT_NE(failed, std::string::npos) << log;
  EXPECT_NE(log.find(c.message), std::string::npos) << log;
  EXPECT_EQ(log.find("清理旧版目录"), std::string::npos) << log;
  EXPECT_EQ(log.find("新主 exe"), std::string::npos) << log;

  if (c.restarts_old) {
    ASSERT_TRUE(result.started_pid) << log;
    int status = 0;
    // The restarted old program is a child of this process, so it is reaped here, and the
    // fixture's record of its pid is then cleared.
    ASSERT_EQ(::waitpid(*result.started_pid, &status, 0), *result.started_pid);
    outcome.started_pid.reset();
    EXPECT_EQ(read_text(old_started_file()), "--port " + std::to_string(options.port) + "\n");
    const std::string port = std::to_string(options.port);
    size_t last = failed;
    for (const std::string& step : {"旧版未改动, 重新启动旧主 exe: " + (app() / "MarloTrade").string(),
                                    "端口 " + port + " 已释放", "等待旧主 exe 监听端口 " + port + " (最多 60s)...",
                                    std::string("[WARN] 旧主 exe 60s 内没起来, 用户需要手动启动")}) {
      // Each step must be found after the one before it, so the restart follows the failure, the
      // port wait and the listen wait in that order.
      const size_t at = log.find(step);
      EXPECT_NE(at, std::string::npos) << step << "\n" << log;
      EXPECT_GT(at, last) << step;
      last = at;
    }
    // The port was free at once; the stand-in never listens.
    EXPECT_EQ(clock.slept(), std::chrono::seconds(60));
  } else {
    // A case that leaves nothing to restart must neither start a program nor sleep.
    EXPECT_FALSE(result.started_pid);
    EXPECT_EQ(clock.slept().count(), 0);
    EXPECT_FALSE(fs::exists(old_started_file()));
    EXPECT_EQ(log.find("重新启动"), std::string::npos) << log;
  }
}

// Each case arranges one fault on top of the fixture's valid release. For example, cutting the
// last 30 bytes removes the 22-byte end record that a zip written without a comment ends with, so
// the archive cannot be opened.
const RefusalCase REFUSALS[] = {
    {"zip_missing", [](UpdateFixture& f) { fs::remove(f.zip()); }, "zip 不存在: "},
    {"not_a_zip", [](UpdateFixture& f) { write_text(f.zip(), "this is no archive"); }, "zip 无法打开"},
    {"truncated_zip",
     [](UpdateFixture& f) {
       std::string bytes = read_text(f.zip());
       write_text(f.zip(), bytes.substr(0, bytes.size() - 30));
     },
     "zip 无法打开"},
    {"empty_zip", [](UpdateFixture& f) { write_empty_zip(f.zip()); }, "UpdateError: zip 为空"},
    {"only_unusable_entries",
     [](UpdateFixture& f) {
       // "../" sanitises to an empty name and the link is skipped, so nothing usable remains and
       // the zip counts as empty.
       write_zip(f.zip(), {{"../", "", 0, EntryKind::Folder}, {"MarloTrade", "/bin/sh", 0777, EntryKind::Symlink}});
     },
     "zip 为空"},
    {"damaged_file_data",
     [](UpdateFixture& f) {
       auto entries = f.release_entries();
       // The entry name is lowercase, so finding "PAYLOAD" hits only the file data, which sits
       // between 4096 filler bytes on each side.
       entries.push_back({"Rel/payload.bin", std::string(4096, 'x') + "PAYLOAD" + std::string(4096, 'y'), 0644});
       write_zip(f.zip(), entries);
       damage_file_data(f.zip(), "PAYLOAD");
     },
     "zip 条目损坏 Rel/payload.bin"},
    {"no_main_program_in_zip",
     [](UpdateFixture& f) { write_zip(f.zip(), {{"Rel/readme.txt", "only docs", 0644}}); },
     "zip 里没有主 exe: MarloTrade"},
    {"main_program_only_in_a_subfolder",
     [](UpdateFixture& f) { write_zip(f.zip(), {{"bin/MarloTrade", "x", 0755}, {"lib/x.so", "x", 0644}}); },
     "zip 里没有主 exe: MarloTrade"},
    {"digest_mismatch",
     [](UpdateFixture& f) { write_meta(f.stage(), R"({"version": "1.2.0", "sha256": ")" + std::string(64, 'a') + "\"}"); },
     "SHA256 校验失败: 期望 aaaa"},
    {"meta_not_json", [](UpdateFixture& f) { write_meta(f.stage(), "{broken"); }, "new.meta.json 损坏: "},
    {"meta_without_digest", [](UpdateFixture& f) { write_meta(f.stage(), R"({"version": "1.2.0"})"); },
     "new.meta.json 缺 sha256"},
    {"target_holds_users", [](UpdateFixture& f) { fs::create_directories(f.app() / "users" / "u1"); },
     "含数据目录 ['users'] — 客户端装在了数据根里."},
    {"target_holds_two_markers",
     [](UpdateFixture& f) {
       fs::create_directories(f.app() / "_market");
       fs::create_directories(f.app() / "users");
     },
     "含数据目录 ['users', '_market']"},
    {"target_without_main_program", [](UpdateFixture& f) { fs::remove(f.app() / "MarloTrade"); },
     "里没有主 exe MarloTrade", false},
    {"target_is_home", [](UpdateFixture& f) { f.options.home_dirs.push_back(f.app()); }, "是用户主目录"},
    {"zip_inside_target",
     [](UpdateFixture& f) {
       // The zip moves inside the target, so clearing the target would delete the archive.
       fs::rename(f.zip(), f.app() / "new.zip");
       f.options.zip = f.app() / "new.zip";
     },
     "在目标目录"},
    {"main_exe_name_with_a_path", [](UpdateFixture& f) { f.options.main_exe_name = "../MarloTrade"; },
     "主 exe 名不合法", false},
};

// Each instance is named by the case's `what`.
INSTANTIATE_TEST_SUITE_P(Updater, RefusedBeforeDeletion, ::testing::ValuesIn(REFUSALS),
                         [](const auto& info) { return std::string(info.param.what); });

// Only the folder name "strategies" is added, and the whole three-line message is matched exactly,
// including the advice lines.
TEST_F(UpdateFixture, DataRootRefusalTellsTheUserWhatToDo) {
  fs::create_directories(app() / "strategies");
  ASSERT_EQ(run().exit_status, 1);
  const std::string expected =
      "] [ERROR] 升级失败: UpdateError: 拒绝清理: 目标目录 " + app().string() +
      " 含数据目录 ['strategies'] — 客户端装在了数据根里.\n"
      "  请把整个 MarloTrade 程序目录移到独立位置 (例如 D:\\Apps\\MarloTrade) 再升级,\n"
      "  数据 (%LOCALAPPDATA%\\MarloTrade\\users 等) 不要跟程序混放.\n";
  EXPECT_NE(log_text().find(expected), std::string::npos) << log_text();
}

// The symlinked home is refused when home is listed, so the path is resolved before it is compared
// with the homes. With no homes listed, the same link is accepted.
TEST(TargetGuard, RefusesTheRootAndHomeEvenThroughASymlink) {
  TempDir dir;
  write_text(dir / "home" / "MarloTrade", "x", 0755);
  fs::create_directory_symlink(dir / "home", dir / "link-to-home");
  const std::vector<fs::path> homes = {dir / "home"};
  const fs::path zip = dir / "stage" / "new.zip";

  EXPECT_THROW(check_target("/", zip, "MarloTrade", homes), UpdateError);
  EXPECT_THROW(check_target(dir / "home", zip, "MarloTrade", homes), UpdateError);
  EXPECT_THROW(check_target(dir / "link-to-home", zip, "MarloTrade", homes), UpdateError);
  EXPECT_NO_THROW(check_target(dir / "link-to-home", zip, "MarloTrade", {}));
}

TEST(TargetGuard, AcceptsAProgramFolderAndAMissingOne) {
  TempDir dir;
  const fs::path zip = dir / "stage" / "new.zip";
  write_text(dir / "app" / "MarloTrade", "x", 0755);
  // A plain file named like a data marker does not make the target a data root.
  write_text(dir / "app" / "users", "a file named like a marker is no data root");
  EXPECT_NO_THROW(check_target(dir / "app", zip, "MarloTrade", {}));
  EXPECT_NO_THROW(check_target(dir / "not-installed-yet", zip, "MarloTrade", {}));
  // A target that is a file, not a folder, is refused.
  EXPECT_THROW(check_target(dir / "app" / "MarloTrade", zip, "MarloTrade", {}), UpdateError);  // a file
}

TEST(ArchiveDigest, Sha256OfKnownContent) {
  TempDir dir;
  write_text(dir / "abc", "abc");
  write_text(dir / "empty", "");
  // Digests come back as lowercase hex.
  EXPECT_EQ(sha256_file(dir / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_file(dir / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ArchiveDigest, ChecksOnlyWhenTheStagedDescriptionIsThere) {
  TempDir dir;
  write_text(dir / "new.zip", "abc");
  std::ostringstream echo;
  UpdateLog log(dir / "update.log", &echo);

  // No description next to the zip means no check, shown by the false result.
  EXPECT_FALSE(check_staged_digest(dir / "new.zip", log));

  // The uppercase digest passes, so the comparison ignores case.
  write_meta(dir.path(), R"({"version": "1.2.0", "sha256": "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"})");
  EXPECT_TRUE(check_staged_digest(dir / "new.zip", log));
  EXPECT_NE(echo.str().find("SHA256 校验通过"), std::string::npos);

  // A non-string sha256 or a description that is not an object throws, instead of skipping the
  // check.
  write_meta(dir.path(), R"({"sha256": 42})");
  EXPECT_THROW(check_staged_digest(dir / "new.zip", log), UpdateError);
  write_meta(dir.path(), R"(["sha256"])");
  EXPECT_THROW(check_staged_digest(dir / "new.zip", log), UpdateError);
}

}  // namespace
}  // namespace marlo::updater::testing
