/*
 * Drives the local projects HTTP API through the LibraryApiTest fixture, then checks both the JSON
 * replies and the folders and _project.json files left under projects(). The `cloud` object is
 * scripted with replies for the stock-name route and asked afterwards which requests reached it,
 * so tests can count lookups. Most tests create folders by hand or through /ensure, call a route,
 * and compare the disk with expectations. They often snapshot all_files() to prove that a refused
 * request wrote nothing. Two tests call library::projects functions directly, to check metadata
 * locking under threads and how stock folders are matched by code.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "library/projects.hpp"
#include "library_fixture.hpp"

namespace marlo::testing {
namespace {

using LibraryProjects = LibraryApiTest;

// Parses the metadata file inside a project folder, so a test can check what a route persisted and
// not only what it answered.
Json meta_of(const fs::path& dir) { return parse_json(read_text(dir / "_project.json")); }

// Ensure with both name and code builds the folder as code-name under stocks/ and writes metadata
// with source ai_routing and closed false.
TEST_F(LibraryProjects, EnsureStockCreatesFolderAndMetadataOnce) {
  auto r = post("/api/local/projects/ensure", {{"type", "stock"}, {"name", "腾讯控股"}, {"code", "00700.HK"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["data"]["key"], "stocks/00700.HK-腾讯控股");
  EXPECT_EQ(r.json()["data"]["created"], true);
  Json meta = meta_of(projects() / "stocks" / "00700.HK-腾讯控股");
  EXPECT_EQ(meta["name"], "腾讯控股");
  EXPECT_EQ(meta["code"], "00700.HK");
  EXPECT_EQ(meta["source"], "ai_routing");
  EXPECT_EQ(meta["closed"], false);
  // An identical second call finds the existing folder, so created is false and no lookup is
  // needed.
  auto again = post("/api/local/projects/ensure", {{"type", "stock"}, {"name", "腾讯控股"}, {"code", "00700.HK"}});
  EXPECT_EQ(again.json()["data"]["created"], false);
  // No cloud lookup for a name that is already given.
  EXPECT_TRUE(cloud.requests_to("/api/trade/stocks/names").empty());
}

TEST_F(LibraryProjects, BareCodeTakesTheCloudNameAndAFailingCloudIsLeftAloneForAWhile) {
  // The scripted name is padded with spaces, and the expected key stocks/AAPL.US-Apple shows it is
  // trimmed before it becomes part of a folder name.
  cloud.on("GET", "/api/trade/stocks/names", FakeReply::ok({{"AAPL.US", {{"name", " Apple "}}}}));
  auto r = post("/api/local/projects/ensure", {{"type", "stock"}, {"name", "AAPL.US"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["data"]["key"], "stocks/AAPL.US-Apple");
  auto reqs = cloud.requests_to("/api/trade/stocks/names");
  ASSERT_EQ(reqs.size(), 1u);
  // The codes go in the query string, and the request carries no Authorization header.
  EXPECT_EQ(reqs[0].query, "codes=AAPL.US");
  EXPECT_EQ(reqs[0].headers.value_or("Authorization"), "");

  // The name survives a restart through the disk cache.
  library::stock_names::reset_for_tests();
  // With the in-memory state reset and the cloud now answering 502, only the disk cache can supply
  // Apple. The lower-case code also shows that lookups ignore the case of the code.
  cloud.on("GET", "/api/trade/stocks/names", FakeReply::text("down", 502));
  EXPECT_EQ(library::stock_names::lookup("aapl.us"), std::optional<std::string>("Apple"));

  // A failing cloud: the folder is the bare code; the next creation does not ask again.
  auto m = post("/api/local/projects/ensure", {{"type", "stock"}, {"name", "MSFT.US"}});
  // No name could be found, so both the folder name and the stored name fall back to the bare
  // code, and no separate code field is written.
  EXPECT_EQ(m.json()["data"]["key"], "stocks/MSFT.US");
  Json meta = meta_of(projects() / "stocks" / "MSFT.US");
  EXPECT_EQ(meta["name"], "MSFT.US");
  EXPECT_FALSE(meta.contains("code"));
  // The request count is taken before creating NVDA.US. An unchanged count afterwards shows the
  // earlier failure started a backoff during which the cloud is skipped.
  size_t asked = cloud.requests_to("/api/trade/stocks/names").size();
  post("/api/local/projects/ensure", {{"type", "stock"}, {"name", "NVDA.US"}});
  EXPECT_EQ(cloud.requests_to("/api/trade/stocks/names").size(), asked);
  // backoff_after maps a failure count to a wait: one failure waits 30 seconds and ten failures
  // wait 600 seconds.
  EXPECT_EQ(library::stock_names::backoff_after(1), std::chrono::seconds(30));
  EXPECT_EQ(library::stock_names::backoff_after(10), std::chrono::seconds(600));
}

TEST_F(LibraryProjects, HostileCloudNameNeverBecomesAPath) {
  // The cloud answers a name made of parent-directory steps. The key stays the bare code and
  // nothing appears outside the user's tree.
  cloud.on("GET", "/api/trade/stocks/names", FakeReply::ok({{"TSLA.US", {{"name", "../../../escape"}}}}));
  auto r = post("/api/local/projects/ensure", {{"type", "stock"}, {"name", "TSLA.US"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["data"]["key"], "stocks/TSLA.US");
  EXPECT_FALSE(fs::exists(root.path() / "users" / "escape"));
}

TEST_F(LibraryProjects, EnsureCryptoAndRejectedTypes) {
  // A .CRYPTO code is normalised: the folder is BTC.CC with no name suffix, and the stored code
  // becomes BTC-USD.CC.
  auto r = post("/api/local/projects/ensure", {{"type", "stock"}, {"name", "BTC"}, {"code", "BTC.CRYPTO"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["data"]["key"], "stocks/BTC.CC");
  EXPECT_EQ(meta_of(projects() / "stocks" / "BTC.CC")["code"], "BTC-USD.CC");

  // Each case pairs a request body with the status and the exact message expected. Messages are
  // compared verbatim, so any change to the server's wording must be mirrored here.
  struct Case {
    Json body;
    int status;
    std::string msg;
  } cases[] = {
      {{{"type", "questions"}, {"name", "x"}}, 400, "type 不合法 (questions 兜底类 v2.0 已下线): questions"},
      {{{"type", "learning"}, {"name", "x"}}, 400, "type 不合法 (questions 兜底类 v2.0 已下线): learning"},
      {{{"type", "sector"}}, 400, "type / name 必填"},
      {{{"type", "sector"}, {"name", "../x"}}, 400, "name 含非法字符 (允许中文/字母数字/._-【】): ../x"},
      {{{"type", "sector"}, {"name", ".."}}, 400, "name 含非法字符 (允许中文/字母数字/._-【】): .."},
      {{{"type", "sector"}, {"name", "a b"}}, 400, "name 含非法字符 (允许中文/字母数字/._-【】): a b"},
      {{{"type", "theme"}, {"name", "CON"}}, 400, "name 含非法字符 (允许中文/字母数字/._-【】): CON"},
      // Hidden names would vanish from every listing.
      {{{"type", "theme"}, {"name", ".294"}}, 400, "name 含非法字符 (允许中文/字母数字/._-【】): .294"},
      {{{"type", "stock"}, {"name", "_project.json"}}, 400, "name 含非法字符 (允许中文/字母数字/._-【】): _project.json"},
  };
  for (const auto& c : cases) {
    // The dumped body is attached to any failure, so a failing case can be told apart from the
    // others in the loop.
    SCOPED_TRACE(c.body.dump());
    auto x = post("/api/local/projects/ensure", c.body);
    EXPECT_EQ(x.status, c.status);
    EXPECT_EQ(x.json()["msg"], c.msg);
  }
  // A plain file already sits where the theme folder would go, so ensure must answer 409 instead
  // of overwriting it or treating it as a project.
  fs::create_directories(projects() / "themes");
  write_text(projects() / "themes" / "文件", "x");
  auto clash = post("/api/local/projects/ensure", {{"type", "theme"}, {"name", "文件"}});
  EXPECT_EQ(clash.status, 409);
}

// Every key-taking route must answer 400 for a bad key and leave the tree untouched. The setup
// places a symlink under sectors/ that points outside the projects root.
TEST_F(LibraryProjects, HostileKeysAreRefusedAndWriteNothing) {
  post("/api/local/projects/ensure", {{"type", "sector"}, {"name", "白酒"}});
  fs::create_directories(root.path() / "outside");
  fs::create_directory_symlink(root.path() / "outside", projects() / "sectors" / "link");
  // Snapshot compared at the end of the test, proving that none of the refused calls created,
  // changed or removed a file.
  auto before = all_files();
  // The keys cover traversal, a backslash, an unknown type, empty and dot names, nested paths, a
  // device name, a trailing dot, a colon, the symlinked folder, an absolute path and a control
  // character.
  const std::string keys[] = {"stocks/../x",   "stocks/a\\b", "learning/x", "stocks/",    "stocks/..",
                              "stocks/.",      "nokey",       "stocks/a/b", "../stocks/x", "sectors/CON",
                              "sectors/a.",    "sectors/a:b", "sectors/link", "/etc/passwd", "sectors/\x01"};
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    EXPECT_EQ(get("/api/local/projects/get?key=" + q(key)).status, 400);
    auto m = send("PATCH", "/api/local/projects/meta", {{"key", key}, {"patch", {{"context", "x"}}}});
    EXPECT_EQ(m.status, 400);
    EXPECT_EQ(m.json()["msg"], "key 不合法");
    EXPECT_EQ(post("/api/local/projects/files/write", {{"key", key}, {"name", "a.md"}, {"content", "x"}}).status, 400);
    EXPECT_EQ(post("/api/local/projects/rename", {{"key", key}, {"new_dirname", "y"}}).status, 400);
  }
  // These names are refused by both write and delete: traversal, nested paths, the metadata file,
  // the trading plan in either extension case, a device name, a control character, a trailing dot,
  // a pipe and the empty name.
  const std::string names[] = {"../x.md", "a/b.md", "..", "_project.json", "交易计划.md", "交易计划.MD",
                               "con.md",  "a\x01.md", "x.md.", "a|b.md", ""};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto w = post("/api/local/projects/files/write", {{"key", "sectors/白酒"}, {"name", name}, {"content", "x"}});
    EXPECT_EQ(w.status, 400) << w.body;
    EXPECT_EQ(send("DELETE", "/api/local/projects/files?key=" + q("sectors/白酒") + "&name=" + q(name)).status, 400);
  }
  // The rename target tries to climb out of the projects tree and is refused like the bad keys
  // above.
  auto rn = post("/api/local/projects/rename", {{"key", "sectors/白酒"}, {"new_dirname", "../../escape"}});
  EXPECT_EQ(rn.status, 400);
  EXPECT_EQ(all_files(), before);
  // The symlink target is still empty, so nothing was written through the link.
  EXPECT_TRUE(fs::is_empty(root.path() / "outside"));
}

TEST_F(LibraryProjects, ListingOrderClosedProjectsAndHandMadeFolders) {
  // A closed-prefix folder whose metadata still says closed false. The archived listing later
  // reports it as closed true, so the folder prefix decides.
  fs::create_directories(projects() / "stocks" / "【已结】00700.HK-腾讯控股");
  write_text(projects() / "stocks" / "【已结】00700.HK-腾讯控股" / "_project.json", R"({"closed": false, "name": "腾讯控股"})");
  fs::create_directories(projects() / "sectors" / "白酒");
  fs::create_directories(projects() / "themes" / "AI");
  // A name with a space is not a valid project name, so this folder never appears in the listing.
  fs::create_directories(projects() / "themes" / "bad name");
  fs::create_directories(projects() / "themes" / "坏的");
  // A folder with corrupt metadata is still listed, and its file must stay byte-identical
  // afterwards.
  write_text(projects() / "themes" / "坏的" / "_project.json", "{not json");
  write_text(projects() / "themes" / "AI" / "x.md", "x");
  fs::create_directories(projects() / "themes" / "AI" / "research");
  write_text(projects() / "themes" / "AI" / "research" / "y.md", "y");
  // Underscore-prefixed files and the _history backups below are not counted as project files.
  write_text(projects() / "themes" / "AI" / "_hidden.md", "h");
  fs::create_directories(projects() / "themes" / "AI" / "_history");
  write_text(projects() / "themes" / "AI" / "_history" / "x.md__1__abcd.bak", "old");
  // Links are never followed: neither a linked folder nor a linked file counts.
  write_text(root.path() / "outside" / "o.md", "o");
  // Two links sit inside AI and a third replaces a whole theme folder. None of them should add to
  // the counts or to the list.
  fs::create_directory_symlink(root.path() / "outside", projects() / "themes" / "AI" / "linked");
  fs::create_symlink(root.path() / "outside" / "o.md", projects() / "themes" / "AI" / "o.md");
  fs::create_directory_symlink(root.path() / "outside", projects() / "themes" / "外链");
  // A patch through the meta route before listing, so the listed project already carries stored
  // metadata.
  send("PATCH", "/api/local/projects/meta", {{"key", "sectors/白酒"}, {"patch", {{"starred", true}}}});

  auto r = get("/api/local/projects/list");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json listed = r.json();
  std::vector<std::string> keys;
  for (auto& p : listed["data"]["projects"]) keys.push_back(p["key"]);
  // The default listing drops the closed stock, the folder with a space and the linked folder, and
  // keeps the folder with corrupt metadata.
  EXPECT_EQ(keys, (std::vector<std::string>{"sectors/白酒", "themes/AI", "themes/坏的"}));
  Json ai = r.json()["data"]["projects"][1];
  // Worked count for themes/AI: at top level only x.md counts (o.md is a link, _hidden.md is
  // underscored), giving 1. Adding research/y.md gives 2 in total, with _history and the linked
  // folder skipped.
  EXPECT_EQ(ai["files_count_top"], 1);
  EXPECT_EQ(ai["files_count_total"], 2);
  EXPECT_GT(ai["last_file_mtime"].get<double>(), 0);
  // The hand-made folder got metadata; the corrupt file was left alone.
  EXPECT_TRUE(fs::exists(projects() / "themes" / "AI" / "_project.json"));
  EXPECT_EQ(read_text(projects() / "themes" / "坏的" / "_project.json"), "{not json");

  // include_archived is accepted in upper case and brings back the closed stock. The type learning
  // is a valid filter with no matches, while questions is refused with 400.
  auto all = get("/api/local/projects/list?type=stock&include_archived=TRUE");
  ASSERT_EQ(all.json()["data"]["total"], 1);
  EXPECT_EQ(all.json()["data"]["projects"][0]["closed"], true);
  EXPECT_EQ(get("/api/local/projects/list?type=learning").json()["data"]["total"], 0);
  auto bad = get("/api/local/projects/list?type=questions");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json()["msg"], "type 不合法: questions");
}

TEST_F(LibraryProjects, OldCryptoFolderIsRenamedWhenListed) {
  // The old folder embeds the -USD pair, and its metadata name still carries the tail of the code.
  fs::path old = projects() / "stocks" / "ETH-USD.CC-Ethereum";
  fs::create_directories(old);
  write_text(old / "_project.json", R"({"schema_version": 1, "type": "stock", "name": "USD.CC-Ethereum"})");
  auto r = get("/api/local/projects/list");
  // Listing renames the folder to ETH.CC-Ethereum and splits the metadata into name Ethereum and
  // code ETH-USD.CC.
  ASSERT_EQ(r.json()["data"]["projects"][0]["key"], "stocks/ETH.CC-Ethereum");
  Json meta = meta_of(projects() / "stocks" / "ETH.CC-Ethereum");
  EXPECT_EQ(meta["name"], "Ethereum");
  EXPECT_EQ(meta["code"], "ETH-USD.CC");
  EXPECT_FALSE(fs::exists(old));
  // The old key still resolves.
  EXPECT_EQ(get("/api/local/projects/get?key=" + q("stocks/ETH-USD.CC-Ethereum")).status, 200);
}

TEST_F(LibraryProjects, GetAnswersTheMetadataItWritesForAHandMadeFolder) {
  // A folder made by hand has no metadata until get writes it. The answer must equal the written
  // file, with code and name parsed from the code-name folder name.
  fs::path dir = projects() / "stocks" / "00700.HK-腾讯控股";
  fs::create_directories(dir);
  auto r = get("/api/local/projects/get?key=" + q("stocks/00700.HK-腾讯控股"));
  ASSERT_EQ(r.status, 200) << r.body;
  Json meta = r.json()["data"]["meta"];
  EXPECT_EQ(meta, meta_of(dir));
  EXPECT_EQ(meta["code"], "00700.HK");
  EXPECT_EQ(meta["name"], "腾讯控股");
}

// Renaming into the 【已结】 prefix closes the project. The trading plan is deleted and reported as
// plan_deleted, and the metadata gets closed true with the name kept.
TEST_F(LibraryProjects, ClosingDeletesThePlanAndReopeningDoesNotBringItBack) {
  post("/api/local/projects/ensure", {{"type", "stock"}, {"name", "腾讯控股"}, {"code", "00700.HK"}});
  write_text(projects() / "stocks" / "00700.HK-腾讯控股" / "交易计划.md", "# plan");
  auto r = post("/api/local/projects/rename", {{"key", "stocks/00700.HK-腾讯控股"}, {"new_dirname", "【已结】00700.HK-腾讯控股"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["data"], (Json{{"old_key", "stocks/00700.HK-腾讯控股"},
                                    {"new_key", "stocks/【已结】00700.HK-腾讯控股"},
                                    {"plan_deleted", true}}));
  fs::path closed = projects() / "stocks" / "【已结】00700.HK-腾讯控股";
  EXPECT_FALSE(fs::exists(closed / "交易计划.md"));
  EXPECT_EQ(meta_of(closed)["closed"], true);
  EXPECT_EQ(meta_of(closed)["name"], "腾讯控股");
  // Renaming back sets closed false again. plan_deleted is false because there was no plan left to
  // delete, and the plan does not reappear.
  auto back = post("/api/local/projects/rename", {{"key", "stocks/【已结】00700.HK-腾讯控股"}, {"new_dirname", "00700.HK-腾讯控股"}});
  EXPECT_EQ(back.json()["data"]["plan_deleted"], false);
  EXPECT_EQ(meta_of(projects() / "stocks" / "00700.HK-腾讯控股")["closed"], false);
  EXPECT_FALSE(fs::exists(projects() / "stocks" / "00700.HK-腾讯控股" / "交易计划.md"));
  post("/api/local/projects/ensure", {{"type", "sector"}, {"name", "白酒"}});
  post("/api/local/projects/ensure", {{"type", "sector"}, {"name", "黄酒"}});
  // Renaming onto an existing sibling folder answers 409.
  EXPECT_EQ(post("/api/local/projects/rename", {{"key", "sectors/白酒"}, {"new_dirname", "黄酒"}}).status, 409);
  // A leading dot, a leading underscore and the metadata file's own name are all refused with 400,
  // and no folder of that name is created.
  for (const char* hidden : {".白酒", "_白酒", "_project.json"}) {
    SCOPED_TRACE(hidden);
    auto h = post("/api/local/projects/rename", {{"key", "sectors/白酒"}, {"new_dirname", hidden}});
    EXPECT_EQ(h.status, 400);
    EXPECT_EQ(h.json()["msg"], "new_dirname 含非法字符 (允许中文/字母数字/._-【】)");
    EXPECT_FALSE(fs::exists(projects() / "sectors" / hidden));
  }
  // The source folder is still in place after all the refused renames.
  EXPECT_TRUE(fs::is_directory(projects() / "sectors" / "白酒"));
}

// All fields are checked before anything is written: one bad field rejects the whole patch.
TEST_F(LibraryProjects, MetaPatchChecksEveryFieldBeforeWriting) {
  post("/api/local/projects/ensure", {{"type", "sector"}, {"name", "白酒"}});
  fs::path dir = projects() / "sectors" / "白酒";
  // Captured to prove below that no rejected patch changed even one byte of the metadata file.
  std::string before = read_text(dir / "_project.json");
  struct Case {
    Json patch;
    std::string msg;
  } cases[] = {
      {{{"context", "ok"}, {"starred", 1}}, "字段 starred 类型应为 bool"},
      {{{"name", 5}}, "字段 name 类型应为 str"},
      {{{"tags", "x"}}, "字段 tags 类型应为 list"},
      {{{"linked_projects", {"a", 1}}}, "字段 linked_projects 元素必须是字符串"},
  };
  for (const auto& c : cases) {
    auto r = send("PATCH", "/api/local/projects/meta", {{"key", "sectors/白酒"}, {"patch", c.patch}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["msg"], c.msg);
  }
  EXPECT_EQ(read_text(dir / "_project.json"), before);
  // A patch that is not an object is refused with its own message.
  EXPECT_EQ(send("PATCH", "/api/local/projects/meta", {{"key", "sectors/白酒"}, {"patch", 3}}).json()["msg"],
            "patch 必须是对象");
  // A valid patch drops unknown tags (leaving an empty list), accepts closed as a plain flag, and
  // discards the unknown field other.
  auto ok = send("PATCH", "/api/local/projects/meta",
                 {{"key", "sectors/白酒"}, {"patch", {{"tags", {"不存在的标签"}}, {"closed", true}, {"other", 1}}}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json()["data"]["meta"]["tags"], Json::array());
  EXPECT_EQ(ok.json()["data"]["meta"]["closed"], true);
  EXPECT_FALSE(ok.json()["data"]["meta"].contains("other"));
  EXPECT_TRUE(fs::exists(dir));  // closing by flag keeps the folder name
  // A missing project answers 404 even for an empty patch.
  EXPECT_EQ(send("PATCH", "/api/local/projects/meta", {{"key", "sectors/无"}, {"patch", Json::object()}}).status, 404);
}

// The read route decodes GBK text, refuses files over 1024 KB with 413 and non-text types with
// 415, and answers 404 for a missing file.
TEST_F(LibraryProjects, TopLevelFiles) {
  post("/api/local/projects/ensure", {{"type", "sector"}, {"name", "白酒"}});
  fs::path dir = projects() / "sectors" / "白酒";
  const std::string key = "&key=" + q("sectors/白酒");
  write_text(dir / "gbk.txt", std::string("\xc4\xe3\xba\xc3", 4));  // 你好 in GBK
  // 1048577 bytes is one byte over 1024 KB, the smallest size that should be refused.
  write_text(dir / "big.md", std::string(1048577, 'a'));
  write_text(dir / "pic.png", "png");
  auto w = post("/api/local/projects/files/write", {{"key", "sectors/白酒"}, {"name", "笔记.md"}, {"content", "内容"}});
  ASSERT_EQ(w.status, 200) << w.body;
  // The size counts UTF-8 bytes: two CJK characters of three bytes each give 6.
  EXPECT_EQ(w.json()["data"]["size"], 6);
  struct Case {
    std::string name;
    int status;
    std::string field, value;
  } cases[] = {
      {"gbk.txt", 200, "encoding", "gbk"}, {"笔记.md", 200, "content", "内容"},
      {"big.md", 413, "msg", "文件太大 (>1024KB), 拒绝读取"}, {"pic.png", 415, "msg", "该文件不是文本文件, 暂不支持读"},
      {"none.md", 404, "msg", "文件不存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = get("/api/local/projects/files/read?name=" + q(c.name) + key);
    EXPECT_EQ(r.status, c.status);
    Json j = r.json();
    // A msg case compares the top-level message; any other case compares that field inside data.
    EXPECT_EQ(c.field == "msg" ? j["msg"] : j["data"][c.field], c.value);
  }
  EXPECT_EQ(get("/api/local/projects/files/read?name=gbk.txt" + key).json()["data"]["content"], "你好");
  // An .exe name is refused with 415 at write time, before any content is stored.
  auto png = post("/api/local/projects/files/write", {{"key", "sectors/白酒"}, {"name", "a.exe"}, {"content", "x"}});
  EXPECT_EQ(png.status, 415);
  // A non-string content value is refused with its own message.
  EXPECT_EQ(post("/api/local/projects/files/write", {{"key", "sectors/白酒"}, {"name", "a"}, {"content", 1}}).json()["msg"],
            "content 必须是字符串");
  const Json list = get("/api/local/projects/files/list?" + key.substr(1)).json();
  std::vector<std::string> names;
  for (auto& f : list["data"]["files"]) names.push_back(f["name"]);
  // The listing is sorted by name and includes large and non-text files that cannot be read.
  EXPECT_EQ(names, (std::vector<std::string>{"big.md", "gbk.txt", "pic.png", "笔记.md"}));
  // Deleting twice is not an error: the second call reports the file as already absent.
  EXPECT_EQ(send("DELETE", "/api/local/projects/files?name=" + q("笔记.md") + key).json()["msg"], "deleted");
  EXPECT_EQ(send("DELETE", "/api/local/projects/files?name=" + q("笔记.md") + key).json()["msg"], "file already absent");
}

// Refreshing metadata after a file write must never undo a patch that was
// answered in the meantime: every load-change-save holds the file's lock.
TEST(ProjectMetaLock, PatchSurvivesConcurrentMetadataRefreshes) {
  // Calls the library directly with an Identity. The folder lives under users/bob/live/projects in
  // the temporary data root.
  TempDataRoot root;
  Identity who{"bob", "live", "", ""};
  ASSERT_TRUE(library::projects::ensure_project_core(who, "sector", "白酒").ok);
  const fs::path dir = root.path() / "users" / "bob" / "live" / "projects" / "sectors" / "白酒";
  int lost = 0;
  // Twelve rounds alternate starred between true and false, so a refresh that writes back an older
  // copy shows up as a wrong value rather than as a coincidental match.
  for (int round = 0; round < 12; ++round) {
    std::atomic<bool> stop{false};
    std::atomic<int> touches{0};
    std::vector<std::thread> refreshers;
    // Two threads call touch_meta in a loop, each call a full load-change-save of the same
    // metadata file.
    for (int t = 0; t < 2; ++t)
      refreshers.emplace_back([&] {
        while (!stop) {
          library::projects::touch_meta(dir);
          ++touches;
        }
      });
    while (touches < 2) std::this_thread::yield();
    // Both refreshers have run at least once by now, so the patch below overlaps their loops.
    const bool want = round % 2 == 0;
    Json saved = library::projects::patch_meta(who, "sectors/白酒", Json{{"starred", want}});
    EXPECT_EQ(saved["meta"]["starred"], want);
    stop = true;
    for (auto& t : refreshers) t.join();
    // After the refreshers stop, the file must still hold this round's value. A refresh that
    // loaded before the patch and saved after it would flip the value back.
    if (parse_json(read_text(dir / "_project.json"))["starred"] != want) ++lost;
  }
  EXPECT_EQ(lost, 0) << "patches undone by a concurrent refresh";
}

// Codes are matched as a whole token before the dash, so T.US must not match T.USX. An open folder
// is preferred when an open and a closed one share a code, and a closed one is returned only when
// no open one exists.
TEST(ProjectNames, StockFolderMatchesTheCodeAsAWholeToken) {
  TempDataRoot root;
  Identity who{"bob", "live", "", ""};
  fs::path stocks = root.path() / "users" / "bob" / "live" / "projects" / "stocks";
  for (auto d : {"MSFT.US-Microsoft", "【已结】MSFT.US-Microsoft", "T.USX", "00700.HK-腾讯控股"}) fs::create_directories(stocks / d);
  EXPECT_FALSE(library::projects::find_existing_stock_dir(who, "T.US").has_value());
  EXPECT_EQ(library::projects::find_existing_stock_dir(who, "MSFT.US")->filename(), "MSFT.US-Microsoft");
  EXPECT_EQ(library::projects::find_existing_stock_dir(who, "00700.HK")->filename(), "00700.HK-腾讯控股");
  fs::create_directories(stocks / "【已结】T.US-ATT");
  EXPECT_EQ(library::projects::find_existing_stock_dir(who, "T.US")->filename(), "【已结】T.US-ATT");
  // stock_dir refuses dot names, separators of either kind, the sector_ prefix alone or followed
  // by dots, and device names.
  for (auto bad : {"..", ".", "a/b", "x\\y", "sector_..", "sector_", "CON"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(library::projects::stock_dir(who, bad, true, "").has_value());
  }
  // A display name that cannot be a folder name is dropped, never joined.
  auto dir = library::projects::stock_dir(who, "9988.HK", true, "../../x");
  // The unusable display name is dropped, so the folder is the bare code.
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(dir->filename(), "9988.HK");
}

}  // namespace
}  // namespace marlo::testing
