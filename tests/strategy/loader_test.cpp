// The strategy store: lookup, version locks, reloads, trust, metadata,
// saving with history, the shipped strategies and the cloud sync.
#include <thread>

#include "net/cloud_client.hpp"
#include "support/fake_cloud.hpp"
#include "strategy_fixture.hpp"
#include "trading/route_validator.hpp"
#include "trading/routes_store.hpp"

namespace marlo::testing {
namespace {

using strategy::signal_runner::evaluate;

// Builds a script whose evaluate returns a hold signal carrying word as its reason. The tests tell
// which file ran by reading that reason back. word must not contain a single quote, or the
// generated Python breaks.
std::string says(const std::string& word) {
  return "def evaluate(code, params, ctx):\n    return {'side': 'hold', 'price': None, 'reason': '" + word + "'}\n";
}

// A minimal route. strategy_version is set only when version is non-empty, so route(key) is
// unlocked and runs the current strategy.py.
Json route(const std::string& key, const std::string& version = "") {
  Json r{{"stock_code", "AAPL.US"}, {"strategy_key", key}};
  if (!version.empty()) r["strategy_version"] = version;
  return r;
}

// Empty when the signal has no reason, so a comparison still fails plainly instead of throwing.
std::string reason(const Json& sig) { return sig.value("reason", ""); }

// Unlocked and locked-to-current routes both run strategy.py. Any other lock runs
// history/<label>.py. A label with '/' and spaces maps to a file name with '_' in their place, so
// "…/… beta" finds "…_…_beta.py".
TEST_F(StrategyTest, VersionLockPicksTheScript) {
  write_strategy("lk", says("v2 code"), R"({"version": "v2"})");
  fs::create_directories(store() / "lk" / "history");
  write_text(store() / "lk" / "history" / "v1.py", says("v1 code"));
  write_text(store() / "lk" / "history" / "2024_01_beta.py", says("odd label"));

  EXPECT_EQ(reason(evaluate(route("lk"), alice)), "v2 code");
  EXPECT_EQ(reason(evaluate(route("lk", "v2"), alice)), "v2 code");
  EXPECT_EQ(reason(evaluate(route("lk", "v1"), alice)), "v1 code");
  EXPECT_EQ(reason(evaluate(route("lk", "2024/01 beta"), alice)), "odd label");  // sanitised label
  // A missing locked version never falls back to the newest code.
  EXPECT_EQ(reason(evaluate(route("lk", "v0"), alice)), "策略不存在: lk");
  // The direct loader throws instead of holding. Its message names the missing history file and
  // the current version read from meta.json.
  try {
    strategy::load_strategy("lk", "v0");
    FAIL();
  } catch (const strategy::StrategyNotFoundError& e) {
    EXPECT_STREQ(e.what(), "策略 lk 锁定版本 v0 不存在 (history/v0.py 没有, 当前=v2)");
  }
}

// Without a version in meta.json, the error reports the current version as unknown (未知) instead of
// failing.
TEST_F(StrategyTest, LockedVersionWithoutMetaVersionNamesUnknown) {
  write_strategy("nv", says("x"));
  try {
    strategy::load_strategy("nv", "v1");
    FAIL();
  } catch (const strategy::StrategyNotFoundError& e) {
    EXPECT_STREQ(e.what(), "策略 nv 锁定版本 v1 不存在 (history/v1.py 没有, 当前=未知)");
  }
}

// The cache is keyed on the script's write time. The two touch calls give the first and the
// rewritten script different times, so the reload is seen.
TEST_F(StrategyTest, NewerScriptReloadsButMetaAloneDoesNot) {
  auto script = write_strategy("rl", says("first"), R"({"version": "a"})");
  touch(script, -100);
  EXPECT_EQ(reason(evaluate(route("rl"), alice)), "first");

  // Changing only meta.json leaves the cached entry, so the old version "a" is still reported.
  write_text(store() / "rl" / "meta.json", R"({"version": "b"})");
  EXPECT_EQ(strategy::load_strategy("rl").second["version"], "a");  // cached with the script's time

  write_text(script, says("second"));
  touch(script, -50);
  EXPECT_EQ(reason(evaluate(route("rl"), alice)), "second");
  // The reload caused by the script reads meta.json afresh as well.
  EXPECT_EQ(strategy::load_strategy("rl").second["version"], "b");
}

// Each load failure reaches the runner as a hold whose reason is "策略加载失败: " + exception type +
// message. Only the prefix is compared, so trailing detail such as the allowed-module list after
// "只允: " may change freely.
TEST_F(StrategyTest, LoadErrorsReachTheRunnerAsHolds) {
  struct Case {
    const char* key;
    std::string source;
    std::string meta;
    std::string reason;
  } cases[] = {
      {"noeval", "x = 1\n", "", "策略加载失败: ValueError: 策略文件 " + (store() / "noeval/strategy.py").string() + " 缺顶层函数 evaluate"},
      {"refused", "import os\n" + says("x"), "",
       "策略加载失败: StrategyValidationError: 策略 refused 禁用模块 `os` (line 1). 沙箱只允: "},
      {"badmeta", says("x"), "{not json", "策略加载失败: ValueError: meta.json 读失败, 不能当空参数继续: " +
                                               (store() / "badmeta/meta.json").string()},
      {"listmeta", says("x"), "[1]", "策略加载失败: ValueError: meta.json 必须是对象, 不能当空参数继续: " +
                                         (store() / "listmeta/meta.json").string()},
      {"raises", "raise RuntimeError('top level')\n", "", "策略加载失败: RuntimeError: top level"},
  };
  for (const auto& c : cases) {
    write_strategy(c.key, c.source, c.meta);
    // rfind(prefix, 0) == 0 is a starts-with test. The message re-evaluates only to show the full
    // reason when the check fails.
    EXPECT_EQ(reason(evaluate(route(c.key), alice)).rfind(c.reason, 0), 0u)
        << c.key << ": " << reason(evaluate(route(c.key), alice));
  }
  // Refusals are also logged with the key, beyond being returned as a reason.
  EXPECT_TRUE(logged("[signal] 策略加载失败 refused"));
}

// Keys that would leave a single folder under the store are not found and never load
// root/outside.py. These include parent paths, nested paths, the _builtin folder itself and hidden
// names. A version label with "../" is rejected the same way.
TEST_F(StrategyTest, KeysThatAreNoFolderNamesAreNotFound) {
  write_text(root / "outside.py", says("escaped"));
  for (const char* key : {"../outside", "a/b", "..", "_builtin", ".hidden"}) {
    EXPECT_EQ(reason(evaluate(route(key), alice)), std::string("策略不存在: ") + key) << key;
  }
  EXPECT_THROW(strategy::load_strategy("ok", "../../outside"), strategy::StrategyNotFoundError);
}

// Trust is decided by the resolved file, not by the folder the key was found in.
TEST_F(StrategyTest, TrustFollowsTheResolvedPath) {
  // A user script reached through a _builtin folder link stays untrusted...
  write_strategy("plain", "def evaluate(code, params, ctx):\n    return getattr(code, 'lower')()\n");
  fs::create_directories(store() / "_builtin");
  fs::create_directory_symlink(store() / "plain", store() / "_builtin" / "linked");
  // Reached through _builtin/linked, the user script is still scanned as untrusted, so getattr is
  // refused.
  EXPECT_EQ(reason(evaluate(route("linked"), alice)).rfind("策略加载失败: StrategyValidationError: 策略 linked 禁用函数调用 `getattr()`", 0),
            0u);
  // ...a script outside the store never runs...
  write_text(root / "elsewhere.py", says("outside"));
  fs::create_directories(store() / "out");
  fs::create_symlink(root / "elsewhere.py", store() / "out" / "strategy.py");
  // A strategy.py symlinked to a file outside the store is refused before any scan or run.
  EXPECT_EQ(reason(evaluate(route("out"), alice)).rfind("策略加载失败: ValueError: 策略文件不在策略目录内", 0), 0u);
  // ...and the history of a built-in strategy is scanned like a user script.
  write_strategy("_builtin/hb", "def evaluate(code, params, ctx):\n    return {'reason': getattr(code, 'lower')()}\n",
                 R"({"version": "v2"})");
  fs::create_directories(store() / "_builtin/hb/history");
  write_text(store() / "_builtin/hb/history/v1.py", "def evaluate(code, params, ctx):\n    return getattr(code, 'x')\n");
  // The current built-in script may call getattr: code.lower() on "AAPL.US" gives "aapl.us".
  EXPECT_EQ(reason(evaluate(route("hb"), alice)), "aapl.us");
  // The same built-in's history/v1.py is scanned as a user script, so its getattr call is refused.
  EXPECT_EQ(reason(evaluate(route("hb", "v1"), alice)).rfind("策略加载失败: StrategyValidationError", 0), 0u);
}

// A user folder with the same key as a built-in wins at run time. Listing still shows both, with
// the user entry under the key from its meta.
TEST_F(StrategyTest, UserFolderShadowsBuiltinAndBothAreListed) {
  write_strategy("_builtin/dup", says("builtin"), R"({"name": "B", "timeframe": " 1M "})");
  write_strategy("dup", says("user"), R"({"name": "U", "key": "meta wins"})");
  write_strategy("nometa", says("x"));
  write_strategy("broken", says("x"), "{");
  fs::create_directories(store() / "noscript");
  fs::create_directories(store() / ".git");
  EXPECT_EQ(reason(evaluate(route("dup"), alice)), "user");

  Json listed = strategy::list_strategies();
  std::vector<std::string> keys;
  // A "*" suffix marks built-ins, so the expected list checks key and origin together.
  for (const auto& item : listed) keys.push_back(item["key"].get<std::string>() + (item["is_builtin"] ? "*" : ""));
  // Shipped built-ins come first, then user folders; the broken meta is skipped.
  EXPECT_EQ(keys, (std::vector<std::string>{"MACD*", "MA_Cross*", "PriceTarget*", "RSI*", "dup*", "meta wins",
                                            "nometa"}));
  EXPECT_TRUE(logged("[strategy_loader] 列举跳过损坏 meta"));
  // The built-in dup's " 1M " is shadowed by the user folder, whose meta has no timeframe, so the
  // default "1d" applies.
  EXPECT_EQ(strategy::strategy_timeframe("dup"), "1d");  // the user folder's meta has none
  // Only PriceTarget is intraday; dup's built-in 1M timeframe does not count because the user
  // folder shadows it.
  EXPECT_EQ(strategy::list_intraday_strategies(), (Json{"PriceTarget"}));
}

// The readers fall back instead of throwing. A non-object default_params or broken meta gives {}.
// The version is trimmed ("  v7 " → "v7"), and an empty or unreadable one gives nullopt. A broken
// timeframe gives "1d". Only current_version_strict throws.
TEST_F(StrategyTest, LenientMetadataReaders) {
  write_strategy("m1", says("x"), R"({"default_params": {"n": 3}, "version": "  v7 ", "timeframe": "1m"})");
  write_strategy("m2", says("x"), R"({"default_params": [1], "version": ""})");
  write_strategy("m3", says("x"), "{oops");
  EXPECT_EQ(strategy::get_default_params("m1"), (Json{{"n", 3}}));
  EXPECT_EQ(strategy::get_default_params("m2"), Json::object());
  EXPECT_EQ(strategy::get_default_params("m3"), Json::object());
  EXPECT_TRUE(logged("[strategy_loader] get_default_params(m3) 读 meta 失败"));
  EXPECT_EQ(strategy::current_version("m1"), "v7");
  EXPECT_EQ(strategy::current_version("m2"), std::nullopt);
  EXPECT_EQ(strategy::current_version("m3"), std::nullopt);
  EXPECT_THROW(strategy::current_version_strict("m3"), strategy::StrategyMetaError);
  EXPECT_EQ(strategy::strategy_timeframe("m1"), "1m");
  EXPECT_EQ(strategy::strategy_timeframe("m3"), "1d");
  EXPECT_TRUE(logged("[strategy_loader] strategy_timeframe(m3) 读 meta 失败"));
}

// error is the expected prefix of the exception message, compared with rfind(…, 0).
struct SaveCase {
  const char* name;
  const char* key;
  const char* filename;
  const char* content;
  std::string error;
};

// Runs each refusal against a fresh StrategyTest store.
class SaveTest : public StrategyTest, public ::testing::WithParamInterface<SaveCase> {};

// Every case must throw, and none may create root/evil, where a traversal out of the store would
// land.
TEST_P(SaveTest, RefusesBadInput) {
  const auto& c = GetParam();
  try {
    strategy::save_user_strategy(c.key, c.filename, c.content);
    FAIL() << "saved";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
  }
  EXPECT_FALSE(fs::exists(root / "evil"));
}

// "  " is trimmed to an empty key. "a.." is refused because it contains "..", even with a harmless
// file name. Script content is scanned at save time, and meta.json must parse as an object whose
// default_params, if present, is an object.
INSTANTIATE_TEST_SUITE_P(
    Refusals, SaveTest,
    ::testing::Values(SaveCase{"empty_key", "  ", "strategy.py", "", "key 为空"},
                      SaveCase{"builtin", "_builtin/x", "strategy.py", "", "不允许写 _builtin/ 下 (只读, 由 repo 同步)"},
                      SaveCase{"slash", "a/b", "strategy.py", "", "key 非法 (只允字母/数字/_-, 不能 .. 或 /): a/b"},
                      SaveCase{"dots", "..", "strategy.py", "", "key 非法 (只允字母/数字/_-, 不能 .. 或 /): .."},
                      SaveCase{"traversal", "a..", "meta.json", "{}", "key 非法"},
                      SaveCase{"filename", "ok", "../evil.py", "", "不允许的文件名: ../evil.py (只允 strategy.py/meta.json/strategy.md)"},
                      SaveCase{"scan", "ok", "strategy.py", "import subprocess\n", "策略 ok 禁用模块 `subprocess` (line 1)"},
                      SaveCase{"meta_not_json", "ok", "meta.json", "{", "meta.json 不是合法 JSON: "},
                      SaveCase{"meta_not_object", "ok", "meta.json", "[]", "meta.json 顶层必须是 object"},
                      SaveCase{"meta_params_list", "ok", "meta.json", R"({"default_params": [1]})",
                               "meta.json default_params 必须是 object"}),
    [](const auto& info) { return std::string(info.param.name); });

// save_user_strategy returns the written file's path. Replacing strategy.py moves the old code to
// history under the version current at that moment (v1); the later meta change to v2 does not
// rename it. The archive keeps the old write time.
TEST_F(StrategyTest, SavingAScriptArchivesTheOldOneAndRunsTheNew) {
  strategy::save_user_strategy("mine", "meta.json", R"({"version": "v1"})");
  auto path = strategy::save_user_strategy("mine", "strategy.py", says("one"));
  touch(path, -100);
  const auto old_time = fs::last_write_time(path);
  EXPECT_EQ(reason(evaluate(route("mine"), alice)), "one");

  // The script is archived under the version current when it is replaced.
  strategy::save_user_strategy("mine", "strategy.py", says("two"));
  strategy::save_user_strategy("mine", "meta.json", R"({"version": "v2"})");
  EXPECT_EQ(read_text(store() / "mine/history/v1.py"), says("one"));
  EXPECT_EQ(fs::last_write_time(store() / "mine/history/v1.py"), old_time);
  EXPECT_EQ(reason(evaluate(route("mine"), alice)), "two");
  EXPECT_EQ(reason(evaluate(route("mine", "v1"), alice)), "one");

  // Versions list the current script first, marked is_current, then the history files. An unknown
  // key gives an empty array.
  Json versions = strategy::list_strategy_versions("mine");
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0]["version"], "v2");
  EXPECT_EQ(versions[0]["is_current"], true);
  EXPECT_EQ(versions[0]["file"], "strategy.py");
  EXPECT_EQ(versions[1]["version"], "v1");
  EXPECT_EQ(versions[1]["file"], "history/v1.py");
  EXPECT_EQ(strategy::list_strategy_versions("missing"), Json::array());
}

// The label stays v1 across three saves, so the lock also carries a digest of the code. The first
// archive takes v1.py; a later different code under the same label takes v1-<digest>.py.
TEST_F(StrategyTest, NewCodeUnderTheSameLabelKeepsEveryLockedRouteOnItsCode) {
  strategy::save_user_strategy("mine", "meta.json", R"({"version": "v1"})");
  strategy::save_user_strategy("mine", "strategy.py", says("one"));
  const auto one = *strategy::current_version_lock("mine");
  strategy::save_user_strategy("mine", "strategy.py", says("two"));
  const auto two = *strategy::current_version_lock("mine");
  strategy::save_user_strategy("mine", "strategy.py", says("three"));
  EXPECT_EQ(one.version, "v1");
  EXPECT_EQ(two.version, "v1");
  EXPECT_NE(one.digest, two.digest);
  // Builds a route locked to both label and digest, as the route store records them.
  auto locked = [&](const trading::routes_store::VersionLock& lock) {
    Json r = route("mine", lock.version);
    r["strategy_digest"] = lock.digest;
    return reason(evaluate(r, alice));
  };
  EXPECT_EQ(locked(one), "one");
  EXPECT_EQ(locked(two), "two");
  EXPECT_EQ(reason(evaluate(route("mine"), alice)), "three");
  // The first code kept the label's name; the next one under the same label carries its digest.
  EXPECT_EQ(read_text(store() / "mine/history/v1.py"), says("one"));
  EXPECT_EQ(read_text(store() / "mine/history" / ("v1-" + two.digest + ".py")), says("two"));
  // A lock whose code is gone is not found; it never runs the newest code.
  EXPECT_EQ(locked({"v1", "000000000000"}), "策略不存在: mine");
  try {
    strategy::load_strategy("mine", "v1", "000000000000");
    FAIL();
  } catch (const strategy::StrategyNotFoundError& e) {
    EXPECT_STREQ(e.what(), "策略 mine 锁定版本 v1 (代码 000000000000) 不存在 (history/v1-000000000000.py 没有, 当前=v1)");
  }
  // A key with no folder or meta has no lock to take.
  EXPECT_EQ(strategy::current_version_lock("nometa-here"), std::nullopt);
}

// With no version in meta, the replaced script is archived as v<epoch seconds at save time>. The
// test recomputes that second right after saving.
TEST_F(StrategyTest, SavingWithoutVersionArchivesUnderTheTime) {
  strategy::save_user_strategy("nov", "strategy.py", says("one"));
  strategy::save_user_strategy("nov", "strategy.py", says("two"));
  const auto stamp = static_cast<long long>(timeutil::epoch_seconds(timeutil::now()));
  EXPECT_EQ(read_text(store() / "nov/history" / ("v" + std::to_string(stamp) + ".py")), says("one"));
}

// Installation skips any shipped folder that already exists and returns the count written: 3 of
// the 4 with RSI present, then 1 after MACD is removed. The synced RSI keeps its own code.
TEST_F(StrategyTest, ShippedStrategiesInstallOnlyWhereMissingAndPassTheScan) {
  write_strategy("_builtin/RSI", says("synced"), R"({"version": "cloud"})");
  EXPECT_EQ(strategy::install_shipped_strategies(), 3);  // all but the synced RSI
  EXPECT_EQ(reason(evaluate(route("RSI"), alice)), "synced");
  fs::remove_all(store() / "_builtin/MACD");
  EXPECT_EQ(strategy::install_shipped_strategies(), 1);
  for (const char* key : {"PriceTarget", "MACD", "MA_Cross"}) {
    // Shipped scripts must pass the user-script scan and come with strategy.md.
    EXPECT_NO_THROW(strategy::validate_source(read_text(store() / "_builtin" / key / "strategy.py"), key)) << key;
    EXPECT_TRUE(fs::exists(store() / "_builtin" / key / "strategy.md")) << key;
  }
}

// init_strategy_store installs the lister and version-reader hooks. The ScopedHook guards reset
// them to null after the test. With the lister installed, validate_attach accepts RSI and refuses
// an unknown key.
TEST_F(StrategyTest, StoreHooksServeTheValidatorAndTheVersionLock) {
  // The store installs both hooks; neither outlives the test.
  ScopedHook lister(trading::route_validator::set_strategy_lister, nullptr, nullptr);
  ScopedHook version_reader(trading::routes_store::set_version_reader, nullptr, nullptr);
  strategy::init_strategy_store();
  write_strategy("RSI-14", says("x"));
  auto ok = trading::route_validator::validate_attach("AAPL.US", "RSI", nullptr, nullptr, Json::object());
  EXPECT_TRUE(ok.ok) << ok.summary_msg();
  auto bad = trading::route_validator::validate_attach("AAPL.US", "NoSuch", nullptr, nullptr, Json::object());
  EXPECT_FALSE(bad.ok);
}

// cloud is declared before backend, so it exists when backend reads cloud.url(). The backend URL
// points at the fake for the fixture's lifetime.
class SyncTest : public StrategyTest {
 protected:
  FakeCloud cloud;
  ScopedBackendUrl backend{cloud.url()};
};

// Sync fetches the list, then each strategy's detail, and writes them under _builtin. An empty
// code_text, a failed detail and an unsafe key are each skipped without failing the sync. The
// return value counts written strategies, here only Grid.
TEST_F(SyncTest, WritesEveryStrategyAndArchivesAChangedScript) {
  write_text(root / "auth_token", user_jwt("alice") + "\n");
  write_strategy("_builtin/Grid", says("old grid"), R"({"version": "g1"})");
  cloud.on("GET", "/api/cloud/strategies",
           FakeReply::ok({{"strategies",
                           {{{"strategy_key", "Grid"}}, {{"strategy_key", "Empty"}}, {{"strategy_key", "Gone"}},
                            {{"strategy_key", "../evil"}}}}}));
  cloud.on("GET", "/api/cloud/strategies/Grid",
           FakeReply::ok({{"strategy_name", "网格"},
                          {"code_text", says("new grid")},
                          {"markdown_text", "# 网格"},
                          {"params", {{"step", 0.02}}},
                          {"timeframe", "1M"},
                          {"version", "g2"},
                          {"category", "震荡"}}));
  cloud.on("GET", "/api/cloud/strategies/Empty", FakeReply::ok({{"code_text", ""}}));
  cloud.on("GET", "/api/cloud/strategies/Gone", FakeReply::text("boom", 500));

  EXPECT_EQ(reason(evaluate(route("Grid"), alice)), "old grid");
  EXPECT_EQ(strategy::sync_user_strategies(), 1);
  // The replaced Grid script is archived under its previous version g1 before the new one is
  // written.
  EXPECT_EQ(read_text(store() / "_builtin/Grid/strategy.py"), says("new grid"));
  EXPECT_EQ(read_text(store() / "_builtin/Grid/history/g1.py"), says("old grid"));
  EXPECT_EQ(read_text(store() / "_builtin/Grid/strategy.md"), "# 网格");
  // meta.json is built from the detail. strategy_name becomes name, markdown_text becomes
  // description, params becomes default_params, timeframe is lower-cased ("1M" → "1m"), category
  // becomes a one-item tags list, and author is builtin.
  EXPECT_EQ(parse_json(read_text(store() / "_builtin/Grid/meta.json")),
            (Json{{"name", "网格"},
                  {"description", "# 网格"},
                  {"default_params", {{"step", 0.02}}},
                  {"timeframe", "1m"},
                  {"version", "g2"},
                  {"tags", {"震荡"}},
                  {"author", "builtin"}}));
  EXPECT_EQ(reason(evaluate(route("Grid"), alice)), "new grid");
  // A live route locked to the replaced version keeps running it.
  EXPECT_EQ(reason(evaluate(route("Grid", "g1"), alice)), "old grid");
  EXPECT_TRUE(logged("[strategy_loader] 策略 Empty code_text 为空, 跳过"));
  EXPECT_TRUE(logged("[strategy_loader] 拉策略详情失败 Gone: HTTP 500"));
  EXPECT_FALSE(fs::exists(store() / "evil"));
  EXPECT_TRUE(logged("[strategy_loader] 从云端同步策略完成, 1 份: ['Grid']"));

  // Only one request hits the list path exactly. It carries the token from auth_token with its
  // trailing newline stripped.
  auto reqs = cloud.requests_to("/api/cloud/strategies");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers.value_or("Authorization"), "Bearer " + user_jwt("alice"));
}

// Both publishes keep label g1, so only the digest taken at attach time keeps each live route on
// the code it first saw.
TEST_F(SyncTest, CodeSyncedUnderAnUnchangedLabelNeverReachesLockedRoutes) {
  strategy::init_strategy_store();
  write_text(root / "auth_token", user_jwt("alice"));
  write_strategy("_builtin/Grid", says("first grid"), R"({"version": "g1"})");
  auto publish = [&](const std::string& code) {
    cloud.on("GET", "/api/cloud/strategies", FakeReply::ok({{"strategies", {{{"strategy_key", "Grid"}}}}}));
    cloud.on("GET", "/api/cloud/strategies/Grid", FakeReply::ok({{"code_text", code}, {"version", "g1"}}));
    EXPECT_EQ(strategy::sync_user_strategies(), 1);
  };
  // Live routes attached through the route store take the lock of the code they see.
  Json first = *trading::routes_store::attach_route(alice, "AAPL.US", "", "Grid", "live");
  publish(says("second grid"));
  Json second = *trading::routes_store::attach_route(alice, "MSFT.US", "", "Grid", "live");
  EXPECT_EQ(first["strategy_version"], "g1");
  EXPECT_EQ(second["strategy_version"], "g1");
  ASSERT_TRUE(first["strategy_digest"].is_string());
  EXPECT_NE(first["strategy_digest"], second["strategy_digest"]);
  // The first code is archived as g1-<digest>.py because the label did not change.
  EXPECT_EQ(read_text(store() / "_builtin/Grid/history" / ("g1-" + first["strategy_digest"].get<std::string>() + ".py")),
            says("first grid"));
  publish(says("third grid"));
  EXPECT_EQ(reason(evaluate(first, alice)), "first grid");
  EXPECT_EQ(reason(evaluate(second, alice)), "second grid");
  EXPECT_EQ(reason(evaluate(route("Grid"), alice)), "third grid");
  // init_strategy_store installed these hooks with no ScopedHook here, so they are reset by hand.
  trading::route_validator::set_strategy_lister(nullptr);
  trading::routes_store::set_version_reader(nullptr);
}

// Failures of the sync as a whole throw runtime_error: missing or blank auth_token, an HTTP error
// with its status text, a non-JSON body, or an unreachable backend. An empty list is not a
// failure; it returns 0 and logs.
TEST_F(SyncTest, FailuresOfTheWholeSync) {
  // The inner catch checks the message and rethrows so EXPECT_THROW still sees the exception type.
  EXPECT_THROW(
      {
        try {
          strategy::sync_user_strategies();
        } catch (const std::runtime_error& e) {
          EXPECT_EQ(std::string(e.what()).rfind("auth_token 不存在: ", 0), 0u);
          throw;
        }
      },
      std::runtime_error);
  write_text(root / "auth_token", "  \n");
  try {
    strategy::sync_user_strategies();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "auth_token 为空: " + (root / "auth_token").string());
  }
  write_text(root / "auth_token", user_jwt("alice"));
  cloud.on("GET", "/api/cloud/strategies", FakeReply::text("nope", 401));
  try {
    strategy::sync_user_strategies();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "HTTP 401 " + cloud.url() + "/api/cloud/strategies: Unauthorized");
  }
  cloud.on("GET", "/api/cloud/strategies", FakeReply::text("<html>"));
  try {
    strategy::sync_user_strategies();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("JSON 解析失败 " + cloud.url() + "/api/cloud/strategies: ", 0), 0u);
  }
  cloud.on("GET", "/api/cloud/strategies", FakeReply::ok({{"strategies", Json::array()}}));
  EXPECT_EQ(strategy::sync_user_strategies(), 0);
  EXPECT_TRUE(logged("[strategy_loader] 云端 cloud_strategy 表里当前用户没有策略"));
  // A closed port makes the request fail at the network level, reported with the 网络错误 prefix.
  backend.set("http://127.0.0.1:" + std::to_string(FakeCloud::closed_port()));
  try {
    strategy::sync_user_strategies();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("网络错误 ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace marlo::testing
