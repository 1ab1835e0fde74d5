/*
 * Tests of unpacking a release archive. The fixture writes the zip, opens it, checks it against
 * the main program's name to get an extraction plan, and unpacks that plan into a target folder.
 * It logs both to a file and to an in-memory echo that the tests search. The cases cover stripping
 * the top folder, names that try to escape, skipped links, permission bits, archives without one
 * top folder, and overwriting a read-only file left by the old version.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "test_support.hpp"
#include "updater/release_archive.hpp"
#include "updater/update_log.hpp"

namespace marlo::updater::testing {
namespace {

namespace fs = std::filesystem;

class Unpack : public ::testing::Test {
 protected:
  // Checks and unpacks an archive of `entries` into `target()`.
  void unpack(const std::vector<ZipEntry>& entries) {
    write_zip(dir / "new.zip", entries);
    ReleaseArchive archive = ReleaseArchive::open(dir / "new.zip");
    ExtractionPlan plan = archive.check("MarloTrade", log);
    // unpack works from the plan that check returned, so check always runs first.
    archive.unpack(plan, target(), "MarloTrade", log);
  }
  fs::path target() const { return dir / "install" / "app"; }

  TempDir dir;
  std::ostringstream echo;
  // echo is declared before log, so it already exists when log takes its address.
  UpdateLog log{dir / "update.log", &echo};
};

TEST_F(Unpack, StripsTheSingleTopFolderAndKeepsEverythingInsideTheTarget) {
  const std::string top = "MarloTrade-2.0.0/";
  // One archive mixes ordinary files, set-id bits, a link, a climbing name, a rooted name and
  // backslash separators. Every name still starts with the top folder, so that folder is found and
  // stripped.
  unpack({
      {top, "", 0755, EntryKind::Folder},
      {top + "MarloTrade", "main", 0644},
      {top + "MarloTradeUpdater", "updater", 0},
      {top + "start.sh", "#!/bin/sh", 0600},
      {top + "web/dist/index.html", "<html>", 0640},
      {top + "lib/helper", "suid", 04755},
      {top + "lib/shared", "sgid", 02775},
      {top + "lib/link", "/etc/passwd", 0777, EntryKind::Symlink},
      {top + "../../escape.txt", "climbing", 0644},
      {"/" + top + "rooted.txt", "rooted", 0644},
      {"MarloTrade-2.0.0\\win\\w.txt", "windows separators", 0644},
  });

  // The climbing, rooted and backslash names all land inside the target after sanitising, and the
  // link is missing from the list.
  EXPECT_EQ(file_list(target()),
            (std::vector<std::string>{"MarloTrade", "MarloTradeUpdater", "escape.txt", "lib/helper", "lib/shared",
                                      "rooted.txt", "start.sh", "web/dist/index.html", "win/w.txt"}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(target() / "lib" / "link")));
  EXPECT_FALSE(fs::exists(dir / "install" / "escape.txt"));
  EXPECT_FALSE(fs::exists(dir / "escape.txt"));
  EXPECT_EQ(read_text(target() / "escape.txt"), "climbing");
  EXPECT_EQ(read_text(target() / "win" / "w.txt"), "windows separators");

  struct ModeCase {
    const char* file;
    unsigned mode;
  };
  const ModeCase modes[] = {
      {"MarloTrade", 0755},         // made executable although stored as 0644
      {"MarloTradeUpdater", 0755},  // stored without permission bits
      {"start.sh", 0755},
      {"web/dist/index.html", 0640},  // stored bits applied
      {"lib/helper", 0755},           // set-user-id dropped
      {"lib/shared", 0775},           // set-group-id dropped
  };
  for (const auto& m : modes) EXPECT_EQ(mode_of(target() / m.file), m.mode) << m.file;

  const std::string text = echo.str();
  EXPECT_NE(text.find("zip 单顶层目录: MarloTrade-2.0.0 (剥掉一层)"), std::string::npos) << text;
  EXPECT_NE(text.find("[WARN] 跳过符号链接条目: MarloTrade-2.0.0/lib/link"), std::string::npos) << text;
  EXPECT_NE(text.find("解压完成"), std::string::npos) << text;
}

TEST_F(Unpack, ArchivesWithoutOneTopFolderAreUnpackedAsTheyAre) {
  struct Case {
    std::vector<ZipEntry> entries;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {{{"MarloTrade", "main", 0755}, {"a/x", "x", 0700}, {"b/y", "y", 0644}}, {"MarloTrade", "a/x", "b/y"}},
      {{{"MarloTrade", "main", 0755}, {"Rel/x", "x", 0644}}, {"MarloTrade", "Rel/x"}},
  };
  for (const auto& c : cases) {
    // The target is emptied between cases so files from the earlier case do not count. echo is not
    // cleared, so the check below covers every case run so far.
    fs::remove_all(target());
    unpack(c.entries);
    EXPECT_EQ(file_list(target()), c.files);
    EXPECT_EQ(echo.str().find("剥掉一层"), std::string::npos);
  }
  // After the loop the target holds the last case, whose MarloTrade was stored as 0755.
  EXPECT_EQ(mode_of(target() / "MarloTrade"), 0755u);
}

TEST_F(Unpack, ReplacesAReadOnlyFileLeftOverFromTheOldVersion) {
  // The leftover is read-only (0444), yet it must be replaced, and the stored 0644 must be
  // applied.
  write_text(target() / "lib" / "old.so", "old", 0444);
  unpack({{"MarloTrade", "main", 0755}, {"lib/old.so", "new", 0644}});
  EXPECT_EQ(read_text(target() / "lib" / "old.so"), "new");
  EXPECT_EQ(mode_of(target() / "lib" / "old.so"), 0644u);
}

}  // namespace
}  // namespace marlo::updater::testing
