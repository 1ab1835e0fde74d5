/*
 * Table tests of the updater's archive-name helpers. One turns a raw entry name into a relative
 * path that stays below the target. One tells folder entries by their trailing separator. The last
 * finds and strips a single top folder.
 */
#include <gtest/gtest.h>

#include "updater/entry_names.hpp"

namespace marlo::updater {
namespace {

TEST(EntryNames, EveryNameEndsUpBelowTheTarget) {
  struct Case {
    const char* raw;
    const char* safe;
  };
  // Separators, leading slashes, "." and ".." parts and drive prefixes are dropped or turned into
  // "/" without resolving anything upward. For example, "a/../../b" keeps its two plain parts and
  // gives "a/b". A name made only of such parts becomes empty.
  const Case cases[] = {
      {"MarloTrade", "MarloTrade"},
      {"web/dist/index.html", "web/dist/index.html"},
      {"web/dist/", "web/dist"},
      {"/etc/passwd", "etc/passwd"},
      {"///etc//cron.d/x", "etc/cron.d/x"},
      {"../../evil.sh", "evil.sh"},
      {"a/../../b", "a/b"},
      {"./a/./b", "a/b"},
      {"C:/Windows/evil.dll", "Windows/evil.dll"},
      {"c:evil.dll", "evil.dll"},
      {"C:\\Apps\\MarloTrade\\x.dll", "Apps/MarloTrade/x.dll"},
      {"..\\..\\evil.bat", "evil.bat"},
      {"\\\\server\\share\\x", "server/share/x"},
      {"dir\\sub\\", "dir/sub"},
      {"1:x", "1:x"},  // not a drive letter
      {"a/b:c", "a/b:c"},
      {"数据/交易计划.md", "数据/交易计划.md"},
      {"", ""},
      {"/", ""},
      {"./", ""},
      {"..", ""},
      {"../..\\./", ""},
      {"C:", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safe_entry_path(c.raw), c.safe) << "raw name: " << c.raw;
  }
}

TEST(EntryNames, FolderEntriesEndWithASeparator) {
  EXPECT_TRUE(names_folder("web/"));
  EXPECT_TRUE(names_folder("web\\"));
  EXPECT_FALSE(names_folder("web"));
  EXPECT_FALSE(names_folder(""));
}

TEST(EntryNames, SingleTopFolderOnlyWhenEveryEntryLiesInIt) {
  struct Case {
    std::vector<std::string> paths;
    std::optional<std::string> top;
  };
  // A top folder is reported only when every path is that folder or lies inside it. A bare entry
  // with the folder's name counts. A shared spelling prefix does not: "Rel" with "Release/x" gives
  // none. An empty list gives none.
  const Case cases[] = {
      {{"MarloTrade-1.2.0", "MarloTrade-1.2.0/MarloTrade", "MarloTrade-1.2.0/web/index.html"}, "MarloTrade-1.2.0"},
      {{"Rel/MarloTrade", "Rel/start.sh"}, "Rel"},  // no entry for the folder itself
      {{"Rel/MarloTrade", "Other/x"}, std::nullopt},
      {{"Rel/MarloTrade", "readme.txt"}, std::nullopt},
      {{"MarloTrade", "start.sh"}, std::nullopt},
      {{"Rel", "Release/x"}, std::nullopt},  // a shared prefix is not a folder
      {{"Rel/a", "Release/x"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(single_top_folder(c.paths), c.top) << "first path: " << (c.paths.empty() ? "" : c.paths[0]);
  }
  EXPECT_EQ(strip_top_folder("Rel/web/index.html", "Rel"), "web/index.html");
  // Stripping the folder's own entry leaves an empty name.
  EXPECT_EQ(strip_top_folder("Rel", "Rel"), "");
}

}  // namespace
}  // namespace marlo::updater
