/*
 * Exercises the watchlist routes end to end. Reads merge the cloud list with a per-user, per-mode
 * cache file. Writes must reach the cloud before the cache changes. The sector watchlist is kept
 * in its own local file. WatchlistTest supplies the file paths, a logged-in header with a zh-CN
 * locale, and helpers that reduce item lists to their codes. Each table case resets the cache, the
 * cloud replies and the backend URL, because an earlier case may have pointed the backend at a
 * closed port. Unreadable or wrongly shaped files must come back as errors and stay unchanged.
 */
#include <algorithm>
#include <mutex>
#include <thread>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "proxy_fixture.hpp"

namespace marlo::proxy_test {
namespace {

namespace fs = std::filesystem;

// These expected messages are shared by many cases: CORRUPT for an unusable stock cache, and
// NO_SEGMENT for sector names refused as path segments.
const char* CORRUPT = "自选股读取失败, 文件损坏, 拒绝覆盖";
const char* NO_SEGMENT = "item_name 不能含 / 或控制字符, 也不能是 . 或 ..";
// A valid cache of three entries: one full, one inactive, and one with an empty name. The seeding
// and shaping checks compare against it.
const char* THREE = R"({"items": [
  {"stock_code": "00700.HK", "stock_name": "腾讯控股", "sector": null, "is_active": true, "created_at": "t1"},
  {"stock_code": "MSFT.US", "is_active": false},
  {"stock_code": "9988.HK", "stock_name": ""}
]})";

class WatchlistTest : public ProxyTest {
 protected:
  fs::path cache() const { return paths::watchlist_path("u1", "live"); }
  fs::path sectors() const { return paths::sector_watchlist_path("u1", "live"); }
  // The locale header is added so the tests can check that it is passed on to the cloud.
  Headers user() const {
    Headers h = auth();
    h.add("X-Marlo-Locale", "zh-CN");
    return h;
  }
  // Entries without a code show as "?" so that a malformed entry still appears in the compared
  // list.
  static std::vector<std::string> codes(const Json& items) {
    std::vector<std::string> out;
    for (const auto& e : items) out.push_back(e.value("stock_code", std::string("?")));
    return out;
  }
  // Dereferences without a check, so it is only used where the cache is expected to be an object
  // with items.
  std::vector<std::string> cached_codes() const { return codes(read_json_file(cache())->at("items")); }
};

// Each case pairs one cloud outcome with one cache state. A cloud list replaces a valid cache. An
// empty or null cloud list is seeded from a non-empty cache by one POST. A refused, non-JSON or
// unreachable cloud falls back to the cache. An unusable cache gives 500, except after a refusal,
// where the cloud's message, or a fixed one, comes back with 502.
TEST_F(WatchlistTest, ReadOutcomesOfCloudAndCache) {
  const FakeReply cloud_list = FakeReply::ok(Json::parse(
      R"([{"stock_code":"AAPL.US","stock_name":"Apple","is_active":true,"created_at":"c","extra":1}])"));
  // corrupt is valid JSON of the wrong shape; broken is JSON cut off mid-document.
  enum class Cache { none, three, corrupt, broken };
  struct Case {
    const char* name;
    std::optional<FakeReply> cloud;  // nullopt: cloud unreachable
    Cache cache;
    FakeReply seed;
    int status;
    std::vector<std::string> answer;
    std::string msg;
    std::optional<std::vector<std::string>> file_after;  // nullopt: byte for byte unchanged
    // seeds is the number of POSTs expected. A failed seed leaves the file unchanged and still
    // answers from the cache.
    size_t seeds;
  } cases[] = {
      {"cloud list, no cache", cloud_list, Cache::none, {}, 200, {"AAPL.US"}, "ok", std::vector<std::string>{"AAPL.US"}, 0},
      {"cloud list replaces the cache", cloud_list, Cache::three, {}, 200, {"AAPL.US"}, "ok",
       std::vector<std::string>{"AAPL.US"}, 0},
      {"cloud list, structurally broken cache", cloud_list, Cache::corrupt, {}, 500, {}, CORRUPT, std::nullopt, 0},
      {"empty cloud, no cache", FakeReply::ok(Json::array()), Cache::none, {}, 200, {}, "ok",
       std::vector<std::string>{}, 0},
      {"empty cloud is seeded from the cache", FakeReply::ok(Json::array()), Cache::three,
       FakeReply::ok(nullptr), 200, {"00700.HK", "MSFT.US", "9988.HK"}, "ok",
       std::vector<std::string>{"00700.HK", "MSFT.US", "9988.HK"}, 1},
      {"a failed seed empties neither side", FakeReply::ok(Json::array()), Cache::three,
       FakeReply::refused("seed refused"), 200, {"00700.HK", "MSFT.US", "9988.HK"}, "ok", std::nullopt, 1},
      {"empty cloud, unparsable cache", FakeReply::ok(nullptr), Cache::broken, {}, 500, {}, CORRUPT, std::nullopt, 0},
      {"refused, no cache", FakeReply::refused("云端说不"), Cache::none, {}, 200, {}, "ok", std::nullopt, 0},
      {"refused, cache", FakeReply::refused("云端说不"), Cache::three, {}, 200, {"00700.HK", "MSFT.US", "9988.HK"},
       "ok", std::nullopt, 0},
      {"refused, broken cache: the cloud's word", FakeReply::refused("云端说不"), Cache::corrupt, {}, 502, {},
       "云端说不", std::nullopt, 0},
      {"refused without a message, broken cache", FakeReply::json(Json{{"code", 401}}, 401), Cache::corrupt, {}, 502,
       {}, "云端自选失败", std::nullopt, 0},
      {"non-JSON answer, cache", FakeReply::text("<html>bad gateway</html>", 502), Cache::three, {}, 200,
       {"00700.HK", "MSFT.US", "9988.HK"}, "ok", std::nullopt, 0},
      {"non-JSON answer, broken cache", FakeReply::text("<html>bad gateway</html>", 200), Cache::corrupt, {}, 500, {},
       CORRUPT, std::nullopt, 0},
      {"unreachable, no cache", std::nullopt, Cache::none, {}, 200, {}, "ok", std::nullopt, 0},
      {"unreachable, cache", std::nullopt, Cache::three, {}, 200, {"00700.HK", "MSFT.US", "9988.HK"}, "ok",
       std::nullopt, 0},
      {"unreachable, unparsable cache", std::nullopt, Cache::broken, {}, 500, {}, CORRUPT, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // A file that is already missing is fine, so the error code is ignored.
    fs::remove(cache(), ec);
    if (c.cache == Cache::three) write_file_atomic(cache(), THREE);
    if (c.cache == Cache::corrupt) write_file_atomic(cache(), "[1, 2, 3]");
    if (c.cache == Cache::broken) write_file_atomic(cache(), "{\"items\": [");
    // The raw bytes are kept so that cases with no file_after can check the file was not touched
    // at all.
    const std::optional<std::string> before = read_file(cache());
    // Restores the fake cloud's URL, since a previous unreachable case pointed the backend at a
    // closed port.
    net::set_backend_url(cloud.url());
    if (c.cloud) cloud.on("GET", "/api/trade/watchlist", *c.cloud);
    else cloud_unreachable();
    // The POST reply is set on every case, but it only matters when the route decides to seed.
    cloud.on("POST", "/api/trade/watchlist", c.seed);
    cloud.clear_requests();

    auto r = client().get("/api/trade/watchlist", user());
    EXPECT_EQ(r.status, c.status) << r.body;
    Json j = r.json();
    EXPECT_EQ(j["msg"], c.msg);
    if (c.status == 200) {
      EXPECT_EQ(codes(j["data"]), c.answer);
      EXPECT_EQ(j["summary"], c.answer.empty() ? "无数据 (空数组)" : std::to_string(c.answer.size()) + " 条自选股");
    }
    if (c.file_after) EXPECT_EQ(cached_codes(), *c.file_after);
    else EXPECT_EQ(read_file(cache()), before);

    auto seeds = cloud.requests_to("/api/trade/watchlist");
    size_t posts = 0;
    for (const auto& s : seeds) {
      if (s.method != "POST") continue;
      ++posts;
      // The seed body wraps the cache's items exactly as stored, not the shaped entries that the
      // route returns.
      EXPECT_EQ(parse_json(s.body), (Json{{"items", parse_json(THREE)["items"]}}));
    }
    EXPECT_EQ(posts, c.seeds);
    // The caller's Authorization and locale headers are checked on the first forwarded request
    // only when the cloud was reachable.
    if (c.cloud && !seeds.empty()) {
      EXPECT_EQ(seeds[0].headers.value_or("Authorization"), user().value_or("Authorization"));
      EXPECT_EQ(seeds[0].headers.value_or("X-Marlo-Locale"), "zh-CN");
    }
  }
}

// Shaping fills stock_name with the code when it is missing or empty, and defaults sector and
// created_at to null and is_active to true. load_codes returns the active codes in file order, and
// nullopt for a cache that is not an object with items.
TEST_F(WatchlistTest, EntriesAreShapedForTheInterface) {
  write_file_atomic(cache(), THREE);
  cloud_unreachable();
  Json j = client().get("/api/trade/watchlist", user()).json();
  EXPECT_EQ(j["data"], Json::parse(R"([
    {"stock_code":"00700.HK","stock_name":"腾讯控股","sector":null,"is_active":true,"created_at":"t1"},
    {"stock_code":"MSFT.US","stock_name":"MSFT.US","sector":null,"is_active":false,"created_at":null},
    {"stock_code":"9988.HK","stock_name":"9988.HK","sector":null,"is_active":true,"created_at":null}])"));
  EXPECT_EQ(proxy::load_codes("u1", "live"), (std::vector<std::string>{"00700.HK", "9988.HK"}));
  write_file_atomic(cache(), "[]");
  EXPECT_EQ(proxy::load_codes("u1", "live"), std::nullopt);
}

TEST_F(WatchlistTest, WritesGoToTheCloudFirst) {
  // Every write the cloud receives is accepted with null data.
  cloud.fallback([](const RecordedRequest&) { return FakeReply::ok(nullptr); });

  // Added twice (once by its short form): one entry.
  auto add = client().post_json("/api/trade/watchlist", Json{{"stock_code", "700"}, {"stock_name", "腾讯"}}, user());
  EXPECT_EQ(add.status, 200);
  EXPECT_EQ(add.json()["msg"], "添加成功");
  // The short form 700 is normalized before it is sent to the cloud and returned in the answer.
  EXPECT_EQ(add.json()["data"], Json::parse(R"({"stock_code":"00700.HK","stock_name":"腾讯"})"));
  // The lowercase suffix normalizes to the same code, so the second add is still posted but the
  // cache keeps one entry with the first add's name.
  client().post_json("/api/trade/watchlist", Json{{"stock_code", "00700.hk"}}, user());
  Json items = read_json_file(cache())->at("items");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["stock_name"], "腾讯");
  EXPECT_EQ(items[0]["is_active"], true);
  EXPECT_EQ(items[0]["sector"], nullptr);
  auto posts = cloud.requests_to("/api/trade/watchlist");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(parse_json(posts[0].body), Json::parse(R"({"stock_code":"00700.HK","stock_name":"腾讯"})"));

  // Soft delete: still listed, no longer active.
  auto put = client().send("PUT", "/api/trade/watchlist/700", R"({"is_active": false})", user());
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.json()["msg"], "更新成功");
  // The path code is normalized too, so 700 is forwarded as 00700.HK.
  auto puts = cloud.requests_to("/api/trade/watchlist/00700.HK");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].method, "PUT");
  EXPECT_EQ(parse_json(puts[0].body), (Json{{"is_active", false}}));
  // load_codes skips inactive entries, so the only entry now yields an empty list.
  EXPECT_EQ(proxy::load_codes("u1", "live"), std::vector<std::string>{});
  // With the cloud refusing, the list comes from the cache, which still holds the soft-deleted
  // entry.
  cloud.on("GET", "/api/trade/watchlist", FakeReply::refused("维护中"));
  Json listed = client().get("/api/trade/watchlist", user()).json()["data"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["is_active"], false);

  // A code the cloud cannot mistake for a path.
  for (std::string code : {"A%3FB", "A%23B"}) {
    // The encoded %3F and %23 are forwarded as they are, so they stay inside one path segment
    // rather than starting a query or fragment.
    EXPECT_EQ(client().send("PUT", "/api/trade/watchlist/" + code, "{}", user()).status, 200);
    EXPECT_EQ(cloud.requests().back().method, "PUT");
    EXPECT_EQ(cloud.requests().back().target, "/api/trade/watchlist/" + code);
  }

  // Delete removes every entry of the code.
  write_file_atomic(cache(), R"({"items":[{"stock_code":"00700.HK"},{"stock_code":"AAPL.US"},{"stock_code":"00700.hk"}]})");
  auto del = client().send("DELETE", "/api/trade/watchlist/00700.HK", "", user());
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.json()["msg"], "删除成功");
  // 00700.hk counts as the same code as 00700.HK, so only AAPL.US is left.
  EXPECT_EQ(cached_codes(), std::vector<std::string>{"AAPL.US"});
}

// Every failing write must leave the THREE cache byte for byte. A refusal gives 400 with the
// cloud's msg, or a fixed per-method message when there is none. A transport failure or unparsable
// reply gives 502 with that fixed message. Body validation errors also give 400.
TEST_F(WatchlistTest, WriteFailuresLeaveTheCacheAlone) {
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string body;
    std::optional<FakeReply> cloud;  // nullopt: unreachable
    int status;
    std::string msg;
  } cases[] = {
      {"add refused", "POST", "/api/trade/watchlist", R"({"stock_code":"AAPL.US"})", FakeReply::refused("自选已满"), 400,
       "自选已满"},
      {"add refused without a message", "POST", "/api/trade/watchlist", R"({"stock_code":"AAPL.US"})",
       FakeReply::json(Json{{"code", 500}}), 400, "云端添加失败"},
      {"add, cloud unreachable", "POST", "/api/trade/watchlist", R"({"stock_code":"AAPL.US"})", std::nullopt, 502,
       "云端添加失败"},
      {"add, cloud answers garbage", "POST", "/api/trade/watchlist", R"({"stock_code":"AAPL.US"})",
       FakeReply::text("oops"), 502, "云端添加失败"},
      {"update, cloud unreachable", "PUT", "/api/trade/watchlist/00700.HK", R"({"is_active":false})", std::nullopt,
       502, "云端更新失败"},
      {"update refused", "PUT", "/api/trade/watchlist/00700.HK", R"({"is_active":false})", FakeReply::refused(""), 400,
       "云端更新失败"},
      {"delete, cloud unreachable", "DELETE", "/api/trade/watchlist/00700.HK", "", std::nullopt, 502, "云端删除失败"},
      {"delete refused", "DELETE", "/api/trade/watchlist/00700.HK", "", FakeReply::refused(""), 400, "云端删除失败"},
      {"add without a code", "POST", "/api/trade/watchlist", R"({"stock_name":"x"})", FakeReply::ok(nullptr), 400,
       "stock_code 不能为空"},
      {"add with a body that is no object", "POST", "/api/trade/watchlist", "[1]", FakeReply::ok(nullptr), 400,
       "stock_code 不能为空"},
      {"update with a body that is no object", "PUT", "/api/trade/watchlist/00700.HK", "[1]", FakeReply::ok(nullptr),
       400, "请求体必须是 JSON 对象"},
  };
  // The capture callback may run on a different thread from the test, so lines are appended and
  // read only under log_mu.
  std::mutex log_mu;
  std::vector<std::string> logged;
  log::set_capture([&](log::Level, std::string_view logger, std::string_view message) {
    std::lock_guard<std::mutex> g(log_mu);
    logged.emplace_back(fmt::format("[{}] {}", logger, message));
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file_atomic(cache(), THREE);
    net::set_backend_url(cloud.url());
    // Every method and path gets the same reply for this case.
    if (c.cloud) cloud.fallback([r = *c.cloud](const RecordedRequest&) { return r; });
    else cloud_unreachable();
    {
      std::lock_guard<std::mutex> g(log_mu);
      // Lines from the previous case are dropped so the check below sees only this request.
      logged.clear();
    }
    auto r = client().send(c.method, c.target, c.body, user());
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.json()["msg"], c.msg);
    EXPECT_EQ(testing::read_text(cache()), THREE);
    if (c.status == 502) {  // the user reads the fallback, the log keeps the cause
      std::lock_guard<std::mutex> g(log_mu);
      const std::string prefix = "[watchlist] 云端 " + c.method + " /api/trade/watchlist";
      // A matching line starts with the logger tag, method and watchlist path, and has non-empty
      // text after the failure marker, so the cause is actually recorded.
      EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [&](const std::string& line) {
        return line.rfind(prefix, 0) == 0 && line.find(" 失败: ") != std::string::npos &&
               line.size() > line.find(" 失败: ") + std::string(" 失败: ").size();
      }));
    }
  }
  // Capture is removed before log_mu and logged go out of scope, since the callback refers to
  // both.
  log::set_capture(nullptr);
}

// PUT and DELETE succeed against the cloud but leave an unreadable cache untouched. Only a
// successful add rewrites it, starting from just the added entry.
TEST_F(WatchlistTest, ABrokenCacheIsReplacedOnlyByASuccessfulAdd) {
  cloud.fallback([](const RecordedRequest&) { return FakeReply::ok(nullptr); });
  for (const char* target : {"/api/trade/watchlist/AAPL.US"}) {
    write_file_atomic(cache(), "[1]");
    EXPECT_EQ(client().send("PUT", target, "{}", user()).status, 200);
    EXPECT_EQ(client().send("DELETE", target, "", user()).status, 200);
    EXPECT_EQ(testing::read_text(cache()), "[1]");
  }
  EXPECT_EQ(client().post_json("/api/trade/watchlist", Json{{"stock_code", "AAPL.US"}}, user()).status, 200);
  EXPECT_EQ(cached_codes(), std::vector<std::string>{"AAPL.US"});
}

// With no Authorization header, every route answers 401 with a message starting with the paths
// error, and no request reaches the cloud.
TEST_F(WatchlistTest, EveryRouteNeedsALogin) {
  struct Case {
    std::string method, target;
  } cases[] = {
      {"GET", "/api/trade/watchlist"},
      {"POST", "/api/trade/watchlist"},
      {"PUT", "/api/trade/watchlist/AAPL.US"},
      {"DELETE", "/api/trade/watchlist/AAPL.US"},
      {"GET", "/api/trade/kestrel/sector-watchlist"},
      {"POST", "/api/trade/kestrel/sector-watchlist"},
      {"DELETE", "/api/trade/kestrel/sector-watchlist/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // A valid body is sent so that the 401 cannot be caused by validation.
    auto r = client().send(c.method, c.target, R"({"stock_code":"AAPL.US","item_name":"x"})");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.json()["msg"].get<std::string>().rfind("未登录: [paths] 解不出 user_id", 0), 0u) << r.body;
  }
  EXPECT_TRUE(cloud.requests().empty());
}

// Names and types are trimmed, item_type defaults to sector, and adding an existing name updates
// its type and notes in place instead of appending.
TEST_F(WatchlistTest, SectorWatchlist) {
  auto add = [&](const Json& body) { return client().post_json("/api/trade/kestrel/sector-watchlist", body, user()); };
  auto list = [&] { return client().get("/api/trade/kestrel/sector-watchlist", user()); };

  EXPECT_EQ(list().json()["summary"], "无数据 (空数组)");
  auto a = add(Json{{"item_name", " 半导体 "}, {"notes", "A"}});
  EXPECT_EQ(a.status, 200);
  // The answer carries the trimmed name and the default type; notes are not echoed back.
  EXPECT_EQ(a.json()["data"], Json::parse(R"({"item_name":"半导体","item_type":"sector"})"));
  add(Json{{"item_name", "半导体"}, {"item_type", "concept"}, {"notes", Json{{"k", 1}}}});
  add(Json{{"item_name", "AI"}, {"item_type", " concept "}});

  Json items = read_json_file(sectors())->at("items");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["notes"], (Json{{"k", 1}}));
  EXPECT_EQ(items[0]["item_type"], "concept");
  // Missing notes are stored as an empty string.
  EXPECT_EQ(items[1]["notes"], "");

  Json listed = list().json();
  EXPECT_EQ(listed["summary"], "2 条自选板块/概念");
  // Listed entries carry a pct_today field, which is null in this setup.
  EXPECT_EQ(listed["data"][0]["pct_today"], nullptr);
  EXPECT_EQ(listed["data"][1]["item_type"], "concept");

  // Delete marks it inactive and keeps it; the path segment is decoded.
  auto del = client().send("DELETE", "/api/trade/kestrel/sector-watchlist/%E5%8D%8A%E5%AF%BC%E4%BD%93", "", user());
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.json()["msg"], "ok");
  items = read_json_file(sectors())->at("items");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["is_active"], false);
  // Inactive items are left out of both the listing and load_items.
  EXPECT_EQ(list().json()["summary"], "1 条自选板块/概念");
  EXPECT_EQ(proxy::load_items("u1", "live")->size(), 1u);
  add(Json{{"item_name", "半导体"}});
  EXPECT_EQ(read_json_file(sectors())->at("items").size(), 2u);  // reactivated, not appended

  // Trimming happens before the path-segment check, so " / " is still refused as a slash. Deleting
  // a name that is not stored gives 404.
  struct Case {
    const char* name;
    std::string method, target, body;
    int status;
    std::string msg;
  } errors[] = {
      {"unknown name", "DELETE", "/api/trade/kestrel/sector-watchlist/%E7%99%BD%E9%85%92", "", 404, "未找到该自选: 白酒"},
      // Names that could not come back as the one path segment of their delete.
      {"a slash", "POST", "/api/trade/kestrel/sector-watchlist", R"({"item_name":"AI/芯片"})", 400, NO_SEGMENT},
      {"only a slash", "POST", "/api/trade/kestrel/sector-watchlist", R"({"item_name":" / "})", 400, NO_SEGMENT},
      {"a tab inside", "POST", "/api/trade/kestrel/sector-watchlist", R"({"item_name":"行\t业"})", 400, NO_SEGMENT},
      {"a NUL", "POST", "/api/trade/kestrel/sector-watchlist", R"({"item_name":"a\u0000b"})", 400, NO_SEGMENT},
      {"DEL", "POST", "/api/trade/kestrel/sector-watchlist", R"({"item_name":"x\u007f"})", 400, NO_SEGMENT},
      {"a dot", "POST", "/api/trade/kestrel/sector-watchlist", R"({"item_name":"."})", 400, NO_SEGMENT},
      {"two dots", "POST", "/api/trade/kestrel/sector-watchlist", R"({"item_name":".."})", 400, NO_SEGMENT},
      {"blank name", "POST", "/api/trade/kestrel/sector-watchlist", R"({"item_name":"  "})", 400, "item_name 不能为空"},
      {"bad type", "POST", "/api/trade/kestrel/sector-watchlist", R"({"item_name":"钢铁","item_type":"industry"})", 400,
       "item_type 必须是 sector 或 concept"},
      {"body not an object", "POST", "/api/trade/kestrel/sector-watchlist", "[]", 400, "请求体必须是 JSON 对象"},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(c.name);
    auto r = client().send(c.method, c.target, c.body, user());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json()["msg"], c.msg);
  }
  // None of the rejected requests changed the stored items.
  EXPECT_EQ(read_json_file(sectors())->at("items").size(), 2u);

  // A broken file is reported on every route and never rewritten.
  write_file_atomic(sectors(), R"({"items": {}})");
  // items holding an object instead of an array counts as damage for listing, adding and deleting
  // alike.
  for (auto r : {list(), add(Json{{"item_name", "钢铁"}}),
                 client().send("DELETE", "/api/trade/kestrel/sector-watchlist/AI", "", user())}) {
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json()["msg"], "自选板块读取失败, 文件损坏, 拒绝覆盖");
  }
  EXPECT_EQ(testing::read_text(sectors()), R"({"items": {}})");
  // load_items reports the damage as nullopt rather than as an empty list.
  EXPECT_EQ(proxy::load_items("u1", "live"), std::nullopt);

  // Per mode: the sim list is another file.
  EXPECT_EQ(client().get("/api/trade/kestrel/sector-watchlist", auth("u1", "sim")).json()["data"], Json::array());
}

// Twelve threads add distinct names at once through the HTTP route. All twelve must end up in the
// file, so no add may overwrite another's entry.
TEST_F(WatchlistTest, ConcurrentAddsLoseNothing) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i)
    threads.emplace_back([&, i] {
      client().post_json("/api/trade/kestrel/sector-watchlist", Json{{"item_name", "板块" + std::to_string(i)}}, user());
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(read_json_file(sectors())->at("items").size(), 12u);
}

}  // namespace
}  // namespace marlo::proxy_test
