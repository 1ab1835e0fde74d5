/*
 * Exercises the file layer. safe_join must refuse any relative name that could escape the base or
 * that is a reserved device name. write_file_atomic must replace the whole file with the requested
 * mode and leave no temp file behind. PathLock must serialise read-modify-write across threads,
 * let one thread re-enter through another spelling of the same path, and drop its registry entry
 * once the last holder leaves. Each test creates its own temp directory and removes it at the end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/safe_path.hpp"
#include "support/temp_data_root.hpp"

namespace marlo {
namespace {
namespace fs = std::filesystem;

TEST(SafeJoin, AcceptsOnlyNamesThatStayInside) {
  fs::path base = testing::make_temp_dir();
  fs::create_directories(base / "inside");
  // The link points outside base, so a join through it must be refused even though the name itself
  // contains no dot-dot.
  fs::create_directory_symlink("/tmp", base / "escape");
  struct Case {
    const char* rel;
    bool ok;
  } cases[] = {
      {"a.md", true},         {"sub/a.md", true},      {"sub//a.md", true},   {"中文 文件.md", true},
      {"", false},            {"/etc/passwd", false},  {"../x", false},       {"a/../../x", false},
      {"a/./b", false},       {"a\\b", false},         {"CON", false},        {"nul.txt", false},
      {"com1", false},        {"x.", false},           {"x ", false},         {"a\x01" "b", false},
      {"escape/file", false},  // a symbolic link that leaves the base
      {"inside/file", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    if (c.ok) {
      // Accepted names are checked by containment rather than by an exact result, so normalising
      // forms such as the doubled slash is left to safe_join.
      EXPECT_TRUE(is_within(base, safe_join(base, c.rel)));
    } else {
      EXPECT_THROW(safe_join(base, c.rel), UnsafePathError);
    }
  }
  fs::remove_all(base);
}

TEST(AtomicWrite, ReplacesWholeFileWithRequestedModeAndLeavesNoTemp) {
  fs::path dir = testing::make_temp_dir();
  fs::path file = dir / "nested" / "token";
  write_file_atomic(file, "first");
  write_file_atomic(file, "second", 0600);
  EXPECT_EQ(testing::read_text(file), "second");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  size_t entries = 0;
  // Exactly one entry in the nested directory shows that the second write left no temporary file
  // beside the target.
  for (auto& e : fs::directory_iterator(file.parent_path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);

  std::string long_name(250, 'n');  // a name near the file-system limit still writes
  write_file_atomic(dir / long_name, "x");
  EXPECT_EQ(testing::read_text(dir / long_name), "x");
  fs::remove_all(dir);
}

TEST(PathLock, SerialisesReadModifyWriteAndIsReentrant) {
  fs::path dir = testing::make_temp_dir();
  fs::path file = dir / "counter.json";
  write_json_file(file, Json{{"n", 0}});
  auto bump = [&] {
    for (int i = 0; i < 50; ++i) {
      PathLock lock(file);
      // Both spellings must map to one re-entrant lock; the loop only finishes if this nested
      // acquire in the same thread does not block.
      PathLock again(dir / "." / "counter.json");  // same file, other spelling, same thread
      Json doc = *read_json_file(file);
      doc["n"] = doc["n"].get<int>() + 1;
      write_json_file(file, doc);
    }
  };
  std::thread a(bump), b(bump), c(bump);
  a.join();
  b.join();
  c.join();
  // Three threads of 50 increments reach 150 only if no read-modify-write interleaved with
  // another.
  EXPECT_EQ((*read_json_file(file))["n"].get<int>(), 150);
  fs::remove_all(dir);
}

TEST(PathLock, RegistryKeepsOnlyPathsInUse) {
  const std::size_t before = path_lock_registry_size();
  for (int i = 0; i < 10000; ++i) {
    // Each lock is released at the end of its iteration, so after 10000 distinct paths the
    // registry must be back to its starting size.
    PathLock lock(fs::path("/nonexistent/locks") / (std::to_string(i) + ".json"));
  }
  EXPECT_EQ(path_lock_registry_size(), before);

  {
    PathLock outer("/nonexistent/locks/held.json");
    {
      PathLock inner("/nonexistent/locks/./held.json");  // re-entered: one entry
      EXPECT_EQ(path_lock_registry_size(), before + 1);
    }
    // The inner release keeps the entry the outer lock still holds, so
    // another thread would wait on the same mutex rather than a fresh one.
    EXPECT_EQ(path_lock_registry_size(), before + 1);
  }
  EXPECT_EQ(path_lock_registry_size(), before);
}

TEST(JsonIo, KeepsOrderAndNonAsciiAndReplacesBadBytes) {
  Json doc = Json::object();
  doc["z"] = "腾讯控股";
  doc["a"] = 1;
  EXPECT_EQ(dump_json(doc), R"({"z":"腾讯控股","a":1})");
  EXPECT_EQ(dump_json(Json("bad\xff")), "\"bad\xEF\xBF\xBD\"");
  EXPECT_EQ(parse_json("\xEF\xBB\xBF{\"k\":1}")["k"], 1);
  EXPECT_FALSE(try_parse_json("{\"k\":"));
}

}  // namespace
}  // namespace marlo
