/*
 * Tests the per-user session store, where each session is a JSONL file under the identity's
 * sessions root: a metadata line first, then one message row per line. Each test drives the
 * store's public calls (append, rename, load, list, delete, snapshot) and checks both their return
 * values and the raw file text, so the on-disk layout rules are pinned down: the encoded file
 * name, the fixed-width metadata line, and the repair of damaged rows. SteppingClock gives every
 * write a distinct time, which makes ordering by update time deterministic. The lock and race
 * tests hold a PathLock or run threads against each other to check that readers wait for writers
 * and that no scratch files are left behind. The mirror fixture adds a fake cloud to check that
 * only writes made inside a request context are uploaded.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "agent/session_store.hpp"
#include "core/files.hpp"
#include "core/identity.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/timeutil.hpp"
#include "fake_session_cloud.hpp"
#include "net/cloud_client.hpp"
#include "support/fake_cloud.hpp"
#include "support/jwt_builder.hpp"
#include "support/scoped.hpp"
#include "support/temp_data_root.hpp"

namespace marlo {
namespace {

namespace fs = std::filesystem;
namespace store = agent::session_store;
using testing::read_text;
using testing::write_text;

// Builds one user/assistant exchange as a two-element array, so each append in these tests adds
// exactly two message rows; for example, 21 appends give 42 rows.
Json turn(const std::string& user, const std::string& assistant) {
  return Json::array({Json{{"role", "user"}, {"content", user}}, Json{{"role", "assistant"}, {"content", assistant}}});
}

// Splits text on '\n' without adding a trailing empty element: "a\nb\n" gives {"a","b"}, and
// "a\nb" gives the same, so a row cut off before its newline still appears as its own last
// element. An empty string gives an empty vector.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t b = 0;
  while (b < text.size()) {
    std::size_t e = text.find('\n', b);
    // When no newline is left, e is npos, so e - b is a huge count and substr clamps it to the
    // rest of the string.
    out.push_back(text.substr(b, e - b));
    if (e == std::string::npos) break;
    b = e + 1;
  }
  return out;
}

// A clock that moves one second per reading, so every write has its own time.
class SteppingClock {
 public:
  // Installs a test clock that returns a fixed base second plus a counter bumped on every reading.
  // The counter is atomic, so concurrent readings each get their own value.
  SteppingClock() {
    timeutil::set_clock_for_tests([this] {
      return timeutil::TimePoint(std::chrono::seconds(1767225600 + ticks_++));
    });
  }
  // Clears the hook so the real clock returns; the installed lambda captures this, so it must not
  // outlive the object.
  ~SteppingClock() { timeutil::set_clock_for_tests(nullptr); }

 private:
  std::atomic<long> ticks_{0};
};

// Each test gets a fresh TempDataRoot and the live identity u1. file() builds paths with the
// store's own file_name_for_key, so the tests check the exact on-disk name.
class SessionStoreTest : public ::testing::Test {
 protected:
  testing::TempDataRoot root;
  Identity id{"u1", "live", "", ""};
  fs::path file(const std::string& key) { return paths::sessions_root(id) / store::file_name_for_key(key); }
};

// Every bad key or user id must be refused with its exact message by all four entry points, and
// none of them may leave a file or metadata behind. Keys are limited to 200 characters and user
// ids to 64.
TEST_F(SessionStoreTest, RefusesBadKeysAndUserIdsWithTheirMessages) {
  struct Case {
    std::string user, key, message;
  } cases[] = {
      {"u1", "", "session key empty or not str"},
      {"u1", std::string(201, 'a'), "session key too long (>200)"},
      {"u1", "web/abc", "session key has illegal chars: web/abc"},
      {"u1", "web abc", "session key has illegal chars: web abc"},
      {"u1", "..%2Fx", "session key has illegal chars: ..%2Fx"},
      {"u1", "会话", "session key has illegal chars: 会话"},
      {"", "web:a", "user_id empty or not str"},
      {std::string(65, 'u'), "web:a", "user_id too long"},
      {"u.1", "web:a", "user_id has illegal chars: u.1"},
      {"../u", "web:a", "user_id has illegal chars: ../u"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + " / " + c.key);
    Identity who{c.user, "live", "", ""};
    // One store call runs per pass. Reaching ADD_FAILURE means that call returned instead of
    // throwing SessionValueError.
    for (int op = 0; op < 4; ++op) {
      try {
        if (op == 0) store::append_messages(who, c.key, turn("a", "b"));
        if (op == 1) store::rename_session(who, c.key, "t");
        if (op == 2) store::load_session(who, c.key);
        if (op == 3) store::delete_session(who, c.key);
        ADD_FAILURE() << "operation " << op << " accepted";
      } catch (const store::SessionValueError& e) {
        EXPECT_EQ(e.what(), c.message);
      }
    }
    // Checked after all four calls have failed: no JSONL file and no metadata exist for the
    // refused pair.
    EXPECT_FALSE(store::session_jsonl_exists(who, c.key));
    EXPECT_FALSE(store::read_session_metadata(who, c.key).has_value());
  }
  // The longest key and the widest user id are fine.
  Identity wide{std::string(64, 'u'), "live", "", ""};
  // 200 and 64 are the largest accepted lengths, one below the refused 201 and 65.
  EXPECT_NO_THROW(store::append_messages(wide, std::string(200, 'k'), turn("a", "b")));
  EXPECT_TRUE(store::session_jsonl_exists(wide, std::string(200, 'k')));
}

// Only the file name percent-encodes ':' (as %3A). The key stays verbatim in the metadata line, in
// load, in list and in the snapshot payload.
TEST_F(SessionStoreTest, FileNameEncodesTheColonAndKeepsTheKeyEverywhereElse) {
  store::append_messages(id, "web:abc", turn("你好", "您好"));
  const fs::path p = paths::sessions_root(id) / "web%3Aabc.jsonl";
  ASSERT_TRUE(fs::exists(p));
  std::string text = read_text(p);
  ASSERT_EQ(text.back(), '\n');
  auto lines = lines_of(text);
  // The ASSERT on text.back() comes first, so lines_of yields only whole rows here: one metadata
  // line plus two message rows.
  ASSERT_EQ(lines.size(), 3u);
  Json meta = parse_json(lines[0]);
  EXPECT_EQ(meta["_type"], "metadata");
  EXPECT_EQ(meta["key"], "web:abc");
  EXPECT_NE(lines[1].find("你好"), std::string::npos) << "non-ASCII must be written as is";
  // Stored rows carry a ts field, but load_session and snapshot_payload strip it from the messages
  // they return.
  EXPECT_TRUE(parse_json(lines[1]).contains("ts"));

  Json loaded = store::load_session(id, "web:abc");
  EXPECT_EQ(loaded["key"], "web:abc");
  ASSERT_EQ(loaded["messages"].size(), 2u);
  EXPECT_FALSE(loaded["messages"][0].contains("ts"));
  Json listed = store::list_sessions(id);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["key"], "web:abc");
  EXPECT_EQ(listed[0]["message_count"], 2);
  auto payload = store::snapshot_payload(id, "web:abc");
  ASSERT_TRUE(payload);
  EXPECT_FALSE((*payload)["messages"][1].contains("ts"));
  // The title source reads auto_truncated even though no auto_title_from was given on this append.
  EXPECT_EQ((*payload)["title_source"], "auto_truncated");
}

// The placeholder title is the first message with its whitespace trimmed and collapsed to single
// spaces, cut at 30 characters (not bytes) with "..." appended when longer. Thirty CJK characters
// stay whole, and 31 'x' become 30 'x' plus "...".
TEST_F(SessionStoreTest, PlaceholderTitleIsTheTruncatedFirstMessage) {
  const std::string thirty = "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十";
  struct Case {
    std::string text, title;
  } cases[] = {
      {thirty, thirty},
      {thirty + "多", thirty + "..."},
      {"  line one\nline two  ", "line one line two"},
      {std::string(31, 'x'), std::string(30, 'x') + "..."},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string key = "web:t" + std::to_string(n++);
    store::AppendOptions opt;
    opt.auto_title_from = c.text;
    store::append_messages(id, key, turn(c.text, "ok"), opt);
    EXPECT_EQ(store::load_session(id, key)["title"], c.title) << c.text;
    EXPECT_EQ((*store::read_session_metadata(id, key))["metadata"]["title_source"], "auto_truncated");
  }
}

// The guard lists the title sources that a new title may replace, and nullopt means the rename is
// unconditional. rename_session returns whether it applied the title, and it trims the title
// first: "  new title " is stored as "new title". A session created without a title has no
// placeholder, so the guarded ai rename is refused there.
TEST_F(SessionStoreTest, TitleGuardsKeepUserAiAndFixedTitles) {
  using Guard = std::optional<std::vector<std::string>>;
  const Guard ai_guard = std::vector<std::string>{"auto_truncated"};
  const Guard fixed_guard = std::vector<std::string>{"auto_truncated", "fixed"};
  struct Case {
    const char* name;
    std::string first_source;  // "" : created without a title
    std::string source;
    Guard guard;
    bool applied;
  } cases[] = {
      {"generation replaces a placeholder", "auto_truncated", "ai", ai_guard, true},
      {"generation never replaces a user title", "user", "ai", ai_guard, false},
      {"generation runs once", "ai", "ai", ai_guard, false},
      {"generation never replaces a fixed title", "fixed", "ai", ai_guard, false},
      {"generation needs a placeholder", "", "ai", ai_guard, false},
      {"fixed never replaces a user title", "user", "fixed", fixed_guard, false},
      {"fixed never replaces a generated title", "ai", "fixed", fixed_guard, false},
      {"fixed replaces fixed", "fixed", "fixed", fixed_guard, true},
      {"user rename always wins over ai", "ai", "user", std::nullopt, true},
      {"user rename always wins over fixed", "fixed", "user", std::nullopt, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "web:g" + std::to_string(n++);
    // Sets up the starting state in one of three ways: no title, a placeholder taken from a first
    // message, or a rename with the case's source.
    if (c.first_source.empty()) store::ensure_session_with_placeholder(id, key);
    else if (c.first_source == "auto_truncated") store::ensure_session_with_placeholder(id, key, "first message");
    else ASSERT_TRUE(store::rename_session(id, key, "original", c.first_source));
    const std::string before = store::load_session(id, key)["title"];
    EXPECT_EQ(store::rename_session(id, key, "  new title ", c.source, c.guard), c.applied);
    Json meta = *store::read_session_metadata(id, key);
    if (c.applied) {
      EXPECT_EQ(meta["metadata"]["title"], "new title");
      EXPECT_EQ(meta["metadata"]["title_source"], c.source);
    } else {
      // A refused rename must leave the loaded title exactly as it was.
      EXPECT_EQ(store::load_session(id, key)["title"], before);
    }
  }
}

// The project_key and asset given by the first append stay, and later options never override them.
// A later auto title still fills a title that is empty.
TEST_F(SessionStoreTest, FirstProjectAndAssetStayAndPlaceholderNeverTouchesAnExistingFile) {
  store::AppendOptions first;
  first.project_key = "stocks/00700.HK-腾讯控股";
  first.asset = "stock";
  store::append_messages(id, "web:p", turn("a", "b"), first);
  store::AppendOptions second;
  second.project_key = "themes/ETF入门";
  second.asset = "crypto";
  second.auto_title_from = "late title";
  store::append_messages(id, "web:p", turn("c", "d"), second);
  Json s = store::load_session(id, "web:p");
  EXPECT_EQ(s["project_key"], "stocks/00700.HK-腾讯控股");
  EXPECT_EQ(s["asset"], "stock");
  EXPECT_EQ(s["title"], "late title") << "an empty title takes the first auto title";

  store::AppendOptions bogus;
  bogus.asset = "bonds";
  store::append_messages(id, "web:q", turn("a", "b"), bogus);
  // An asset outside the accepted set, here "bonds", is stored as an empty string.
  EXPECT_EQ(store::load_session(id, "web:q")["asset"], "");

  // set_project_key trims its value. For a session that does not exist it returns false and
  // creates no file.
  EXPECT_TRUE(store::set_project_key(id, "web:p", "  sectors/白酒 "));
  EXPECT_EQ(store::load_session(id, "web:p")["project_key"], "sectors/白酒");
  EXPECT_FALSE(store::set_project_key(id, "web:none", "sectors/白酒"));
  EXPECT_FALSE(fs::exists(file("web:none")));

  store::ensure_session_with_placeholder(id, "web:empty");
  const std::string before = read_text(file("web:empty"));
  // On an existing file this returns false and leaves every byte as it was, even when given a
  // message and a source.
  EXPECT_FALSE(store::ensure_session_with_placeholder(id, "web:empty", "some message", "fixed"));
  EXPECT_EQ(read_text(file("web:empty")), before);
}

// Appends must add rows at the end of the same file (same inode) and rewrite the metadata line in
// place at its original width. With 21 turns that gives 1 metadata line plus 42 rows.
TEST_F(SessionStoreTest, AppendingWritesRowsAtTheEndAndTheMetadataInPlace) {
  SteppingClock clock;
  store::append_messages(id, "web:big", turn("q0", "a0"));
  struct stat st0 {};
  ASSERT_EQ(::stat(file("web:big").c_str(), &st0), 0);
  const std::string head0 = lines_of(read_text(file("web:big")))[0];

  for (int i = 1; i <= 20; ++i) store::append_messages(id, "web:big", turn("q" + std::to_string(i), "a"));
  struct stat st1 {};
  ASSERT_EQ(::stat(file("web:big").c_str(), &st1), 0);
  EXPECT_EQ(st1.st_ino, st0.st_ino) << "an append must not replace the whole file";
  auto lines = lines_of(read_text(file("web:big")));
  EXPECT_EQ(lines[0].size(), head0.size()) << "the metadata line keeps its width";
  // The SteppingClock guarantees that updated_at differs between writes, so the same-width line
  // must still have changed.
  EXPECT_NE(lines[0], head0) << "updated_at moved";
  EXPECT_EQ(lines.size(), 1u + 42u);
  EXPECT_EQ(store::count_message_lines(id, "web:big"), 42);

  // A title too long for the reserved width moves to a whole-file rewrite,
  // and nothing is lost on the way.
  const std::string long_title(700, 't');
  ASSERT_TRUE(store::rename_session(id, "web:big", long_title));
  Json s = store::load_session(id, "web:big");
  EXPECT_EQ(s["title"], long_title);
  EXPECT_EQ(s["messages"].size(), 42u);
  store::append_messages(id, "web:big", turn("after", "rewrite"));
  // After the whole-file rewrite, appends continue normally: 42 rows plus one more turn gives 44.
  EXPECT_EQ(store::load_session(id, "web:big")["messages"].size(), 44u);
}

// The file has no metadata line, a corrupt row, and a row cut off before its newline. Reads skip
// the bad lines, and list_sessions ignores a file without metadata. The next append puts a
// metadata line first and keeps only rows that parse: the one kept row plus two new rows gives 3.
TEST_F(SessionStoreTest, DamagedFilesAreReadAroundAndRepairedByTheNextWrite) {
  fs::path p = paths::sessions_root(id) / "web%3Abad.jsonl";
  // No metadata line, a corrupt row, and a last row cut off before its newline.
  write_text(p, "{\"role\":\"user\",\"content\":\"kept\"}\n{not json\n{\"role\":\"assistant\",\"content\":\"cut");
  EXPECT_TRUE(store::list_sessions(id).empty()) << "a file without metadata is invisible to the list";
  Json s = store::load_session(id, "web:bad");
  ASSERT_EQ(s["messages"].size(), 1u);
  EXPECT_EQ(s["messages"][0]["content"], "kept");

  store::append_messages(id, "web:bad", turn("new", "rows"));
  auto lines = lines_of(read_text(p));
  EXPECT_EQ(parse_json(lines[0])["_type"], "metadata");
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(try_parse_json(lines[i])) << lines[i];
  Json after = store::load_session(id, "web:bad");
  ASSERT_EQ(after["messages"].size(), 3u);
  EXPECT_EQ(after["messages"][1]["content"], "new");
  ASSERT_EQ(store::list_sessions(id).size(), 1u);
}

// A partial row with no newline is glued onto a good file. The next append must still start its
// rows on fresh lines, so loading gives a, b, c, d, with c at index 2.
TEST_F(SessionStoreTest, AppendAfterAnInterruptedWriteKeepsItsRowsOnLinesOfTheirOwn) {
  store::append_messages(id, "web:cut", turn("a", "b"));
  {
    std::string text = read_text(file("web:cut"));
    write_text(file("web:cut"), text + "{\"role\":\"tool\",\"content\":\"half");
  }
  store::append_messages(id, "web:cut", turn("c", "d"));
  Json s = store::load_session(id, "web:cut");
  ASSERT_EQ(s["messages"].size(), 4u);
  EXPECT_EQ(s["messages"][2]["content"], "c");
}

// The list is sorted by update time, newest first; the stepping clock makes each write's time
// distinct. Renaming a key that has no file creates a session with 0 messages. Renaming
// web:placeholder last moves it to the top of the list.
TEST_F(SessionStoreTest, ListCountsMessagesAndSortsNewestFirst) {
  SteppingClock clock;
  store::ensure_session_with_placeholder(id, "web:placeholder", "hello");
  store::rename_session(id, "web:renamed", "named");
  store::append_messages(id, "web:talk", turn("a", "b"));
  store::rename_session(id, "web:placeholder", "touched last");
  Json list = store::list_sessions(id);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["key"], "web:placeholder");
  EXPECT_EQ(list[0]["message_count"], 0);
  EXPECT_EQ(list[1]["key"], "web:talk");
  EXPECT_EQ(list[1]["message_count"], 2);
  EXPECT_EQ(list[2]["key"], "web:renamed");
  EXPECT_EQ(list[2]["message_count"], 0);
  EXPECT_EQ(store::count_user_messages(id, "web:talk"), 1);
  // A missing session counts as 0 user messages instead of throwing.
  EXPECT_EQ(store::count_user_messages(id, "web:missing"), 0);
}

// The same user and key under mode "sim" and mode "live" are separate sessions.
TEST_F(SessionStoreTest, ModesKeepSeparateSessions) {
  Identity sim{"u1", "sim", "", ""};
  store::append_messages(sim, "feishu:ou_1", turn("sim", "turn"));
  EXPECT_TRUE(store::session_jsonl_exists(sim, "feishu:ou_1"));
  EXPECT_FALSE(store::session_jsonl_exists(id, "feishu:ou_1"));
}

// write_snapshot_unless_behind writes the cloud copy only when its updated_at is not older than
// the local one and it has at least as many rows. An empty updated_at counts as behind. Equal time
// and equal length are written. The two writing cases come last, so every refusal is compared
// against the original 4-row file.
TEST_F(SessionStoreTest, CloudSnapshotNeverReplacesANewerOrLongerLocalSession) {
  SteppingClock clock;
  store::append_messages(id, "web:s", turn("q1", "a1"));
  store::append_messages(id, "web:s", turn("q2", "a2"));  // 4 rows locally
  const std::string local_updated = store::load_session(id, "web:s")["updated_at"];
  auto rows = [](int n) {
    Json m = Json::array();
    for (int i = 0; i < n; ++i) m.push_back(Json{{"role", i % 2 ? "assistant" : "user"}, {"content", "c"}});
    return m;
  };
  struct Case {
    const char* name;
    int cloud_rows;
    std::string cloud_updated;
    bool written;
  } cases[] = {
      {"older and shorter", 2, "2000-01-01T00:00:00+08:00", false},
      {"newer but shorter (a turn not yet mirrored)", 2, "2999-01-01T00:00:00+08:00", false},
      {"longer but older", 6, "2000-01-01T00:00:00+08:00", false},
      {"no time at all", 6, "", false},
      {"as new and as long", 4, local_updated, true},
      {"newer and longer", 6, "2999-01-01T00:00:00+08:00", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = read_text(file("web:s"));
    store::Snapshot snap;
    snap.title = "cloud";
    snap.messages = rows(c.cloud_rows);
    snap.updated_at = c.cloud_updated;
    EXPECT_EQ(store::write_snapshot_unless_behind(id, "web:s", snap), c.written);
    if (!c.written) EXPECT_EQ(read_text(file("web:s")), before);
    else EXPECT_EQ(store::load_session(id, "web:s")["messages"].size(), static_cast<std::size_t>(c.cloud_rows));
  }
  store::Snapshot fresh;
  fresh.messages = rows(1);
  // With no local file the cloud copy is written, even though its updated_at is empty.
  EXPECT_TRUE(store::write_snapshot_unless_behind(id, "web:new", fresh)) << "nothing local: the cloud copy is written";
}

// A snapshot keeps the title_source it carries, so the ai rename guarded to auto_truncated is
// refused. An unknown source falls back to auto_truncated.
TEST_F(SessionStoreTest, SnapshotKeepsTheTitleSourceItCarries) {
  Json cloud{{"title", "我的标题"}, {"title_source", "user"}, {"messages", Json::array()},
             {"updated_at", "2026-01-01T00:00:00+08:00"}};
  store::write_snapshot(id, "web:u", store::Snapshot::from_cloud(cloud));
  EXPECT_FALSE(store::rename_session(id, "web:u", "generated", "ai", std::vector<std::string>{"auto_truncated"}));
  EXPECT_EQ(store::load_session(id, "web:u")["title"], "我的标题");

  Json unknown{{"title", "t"}, {"title_source", "robot"}};
  EXPECT_EQ(store::Snapshot::from_cloud(unknown).title_source, "auto_truncated");
}

// One thread appends 300 turns while another deletes the same session in a loop until the writer
// stops. No append may throw. A file that survives must start with metadata and contain only lines
// that parse, and no ".tmp" scratch file may remain in the directory.
TEST_F(SessionStoreTest, DeleteAndAppendRacingNeverLeaveAHalfSession) {
  constexpr int ROUNDS = 300;
  std::atomic<bool> stop{false};
  std::atomic<int> append_errors{0};
  std::string first_error;
  std::mutex err_mu;
  std::thread writer([&] {
    for (int i = 0; i < ROUNDS; ++i) {
      try {
        store::append_messages(id, "web:race", turn("q" + std::to_string(i), "a"));
      } catch (const std::exception& e) {
        ++append_errors;
        std::lock_guard<std::mutex> g(err_mu);
        if (first_error.empty()) first_error = e.what();
      }
    }
    stop = true;
  });
  std::thread deleter([&] {
    while (!stop) store::delete_session(id, "web:race");
  });
  writer.join();
  deleter.join();
  EXPECT_EQ(append_errors.load(), 0) << first_error;
  if (fs::exists(file("web:race"))) {
    auto lines = lines_of(read_text(file("web:race")));
    EXPECT_EQ(parse_json(lines[0])["_type"], "metadata");
    for (const auto& l : lines) EXPECT_TRUE(try_parse_json(l)) << l;
  }
  bool scratch_left = false;
  for (const auto& e : fs::directory_iterator(paths::sessions_root(id)))
    scratch_left = scratch_left || e.path().filename().string().find(".tmp") != std::string::npos;
  EXPECT_FALSE(scratch_left);
}

// Deleting a session removes its file and the scratch files of its own
// interrupted rewrites, never a sibling whose name merely starts the same.
TEST_F(SessionStoreTest, DeleteRemovesOnlyItsOwnScratchFiles) {
  const std::vector<std::string> siblings = {"web:abc.jsonl.tmp.x", "web:abc.jsonl.tmp", "web:abc.jsonl.tmp.1.2.ab",
                                             ".web:abc.jsonl.tmp.1.2.ab", "web:abcd"};
  store::append_messages(id, "web:abc", turn("q", "a"));
  for (const auto& key : siblings) store::append_messages(id, key, turn("q " + key, "a"));
  const fs::path dir = paths::sessions_root(id);
  const std::string own = store::file_name_for_key("web:abc");
  // These are the session's own scratch names: one hidden with a leading dot and extra suffix
  // parts, and one with a plain ".tmp" suffix. Each sibling key above merely shares a prefix with
  // them.
  const std::vector<std::string> scratch = {"." + own + ".tmp.4242.7.a1b2c3", own + ".tmp"};
  for (const auto& name : scratch) write_text(dir / name, "half written");

  EXPECT_TRUE(store::delete_session(id, "web:abc", false));
  EXPECT_FALSE(fs::exists(file("web:abc")));
  for (const auto& name : scratch) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& key : siblings) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(fs::exists(file(key)));
    // Each sibling survives the delete with its single turn of two rows.
    EXPECT_EQ(store::load_session(id, key)["messages"].size(), 2u);
  }
}

// The metadata line is rewritten in place, which a concurrent reader could
// see half done: every reader waits for the session file's PathLock, as the
// writers do, and then reads the whole new line.
TEST_F(SessionStoreTest, EveryReaderWaitsForTheSessionLock) {
  store::append_messages(id, "web:locked", turn("第一个问题", "答"));
  struct Case {
    const char* name;
    std::function<std::string()> read;  // the title (or a count) it saw
    std::string want;
  } cases[] = {
      {"load_session", [&] { return store::load_session(id, "web:locked")["title"].get<std::string>(); }, "新标题"},
      {"snapshot_payload", [&] { return (*store::snapshot_payload(id, "web:locked"))["title"].get<std::string>(); },
       "新标题"},
      {"read_session_metadata",
       [&] { return (*store::read_session_metadata(id, "web:locked"))["metadata"]["title"].get<std::string>(); },
       "新标题"},
      {"list_sessions", [&] { return store::list_sessions(id)[0]["title"].get<std::string>(); }, "新标题"},
      {"count_user_messages", [&] { return std::to_string(store::count_user_messages(id, "web:locked")); }, "1"},
      {"count_message_lines", [&] { return std::to_string(store::count_message_lines(id, "web:locked")); }, "2"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the title to 旧标题 before each case, so every reader has a change to observe.
    store::rename_session(id, "web:locked", "旧标题", "user", std::nullopt, false);
    std::future<std::string> seen;
    {
      // Holding the session file's PathLock stands in for a writer. The reader is started on its
      // own thread and must still be pending after 200 ms.
      PathLock lock(file("web:locked"));
      seen = std::async(std::launch::async, c.read);
      EXPECT_EQ(seen.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
          << "the reader did not wait for the writer's lock";
      // What a writer holding the lock does: the metadata line rewritten in
      // place (the new title has the same length).
      std::string text = read_text(file("web:locked"));
      // The new title has the same byte length as the old one, so overwriting the whole text from
      // the start changes the metadata line in place without resizing the file.
      text.replace(text.find("旧标题"), std::string("旧标题").size(), "新标题");
      std::fstream out(file("web:locked"), std::ios::in | std::ios::out | std::ios::binary);
      // out is declared after lock, so it is destroyed and flushed first, and the write is
      // complete before the lock is released at the closing brace.
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    // The reader finishes only after the lock is released, so it must see the new title or the
    // unchanged counts.
    EXPECT_EQ(seen.get(), c.want);
  }
}

// A session's lock lives only while an operation holds or waits for it: a
// long-running process touching many sessions keeps no lock per session key
// it ever saw.
TEST_F(SessionStoreTest, SessionLocksAreDroppedWhenOperationsEnd) {
  // The registry size is taken as a baseline. Forty sessions are written, renamed and loaded, and
  // every other one is deleted, leaving 20. The registry must end at its starting size.
  const std::size_t before = path_lock_registry_size();
  for (int i = 0; i < 40; ++i) {
    const std::string key = "web:many" + std::to_string(i);
    store::append_messages(id, key, turn("q", "a"));
    store::rename_session(id, key, "t", "user", std::nullopt, false);
    EXPECT_EQ(store::load_session(id, key)["messages"].size(), 2u);
    if (i % 2 == 0) store::delete_session(id, key, false);
  }
  EXPECT_EQ(store::list_sessions(id).size(), 20u);
  EXPECT_EQ(path_lock_registry_size(), before);
}

// Clears MARLO_AGENT_API_BASE and points the backend URL at a FakeCloud, with FakeSessionCloud
// holding the uploaded sessions. cloud is declared before sessions and backend, which use it, so
// it is constructed first.
class SessionMirrorTest : public SessionStoreTest {
 protected:
  testing::ScopedEnv api_base{"MARLO_AGENT_API_BASE", std::nullopt};
  testing::FakeCloud cloud;
  testing::FakeSessionCloud sessions{cloud};
  testing::ScopedBackendUrl backend{cloud.url()};
};

// Inside a request_context::Scope carrying a bearer token and a locale, an append is uploaded
// without ts fields. The request target holds the encoded key, and the locale is forwarded as
// X-Marlo-Locale. sync_cloud=false skips the upload. A 502 from the cloud does not throw, and the
// local write still stands. A delete removes the remote copy.
TEST_F(SessionMirrorTest, WritesOnARequestThreadAreMirroredWorkerWritesAreNot) {
  {
    request_context::Scope scope({testing::bearer(testing::user_jwt("u1")), "zh-CN"});
    store::append_messages(id, "web:m", turn("hi", "there"));
    auto up = sessions.session("web:m");
    ASSERT_TRUE(up);
    EXPECT_EQ((*up)["messages"].size(), 2u);
    EXPECT_FALSE((*up)["messages"][0].contains("ts"));
    auto reqs = cloud.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_NE(reqs.back().target.find("web%3Am"), std::string::npos) << reqs.back().target;
    EXPECT_EQ(reqs.back().headers.value_or("X-Marlo-Locale"), "zh-CN");

    store::AppendOptions quiet;
    quiet.sync_cloud = false;
    store::append_messages(id, "web:quiet", turn("a", "b"), quiet);
    EXPECT_FALSE(sessions.session("web:quiet"));

    sessions.script("upsert", testing::FakeReply::text("<html>down</html>", 502));
    EXPECT_NO_THROW(store::append_messages(id, "web:m", turn("again", "x")));
    EXPECT_EQ(store::load_session(id, "web:m")["messages"].size(), 4u);
    sessions.clear_script("upsert");

    EXPECT_TRUE(store::delete_session(id, "web:m"));
    EXPECT_FALSE(sessions.session("web:m"));
  }
  cloud.clear_requests();
  // Outside any request scope no request is sent at all.
  store::append_messages(id, "web:worker", turn("from", "worker"));
  EXPECT_TRUE(cloud.requests().empty()) << "no request context: nothing is sent";
}

}  // namespace
}  // namespace marlo
