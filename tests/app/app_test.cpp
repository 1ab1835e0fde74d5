/*
 * Starts the app server on a temporary data root and drives it over HTTP. The checks cover
 * routing, which hosts and origins are let in, identity on kept-alive connections, bodies sent
 * without a length, the credential and settings routes, file modes, where the agent's tools call
 * back to, capability switches, the runtime feature list and plan linting. Most tests use the
 * AppTest fixture and its client. A few build their own root and runner, and raw_exchange writes
 * exact request bytes to a loopback socket so that no client library adds or fixes headers.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/preferences_api.hpp"
#include "agent/runner/skills_loader.hpp"
#include "agent/runtime/checkpoint_store.hpp"
#include "agent/session_store.hpp"
#include "core/auth_local.hpp"
#include "core/paths.hpp"
#include "core/version.hpp"
#include "integrations/integration_config.hpp"
#include "library/lint.hpp"
#include "library/plan_md_io.hpp"
#include "trading/routes_store.hpp"
#include "support/app_runner.hpp"
#include "support/jwt_builder.hpp"
#include "support/temp_data_root.hpp"

namespace marlo {
namespace {
using testing::AppRunner;

// root is declared before app, so the data root exists when the server starts. Members are
// destroyed in reverse, so the server stops before the root goes.
class AppTest : public ::testing::Test {
 protected:
  testing::TempDataRoot root;
  AppRunner app;
};

// Everything under /api, bare "/api" included, answers JSON 404 or 405 and never the page. Other
// paths, including "/apix" which only shares the prefix, get the HTML page. Files under /assets
// are typed by extension, and a missing one is 404 rather than the page. An encoded dot-dot path
// outside /assets falls to the page, while inside /assets it is 404.
TEST_F(AppTest, ApiPathsNeverFallToThePageAndPagesServeFiles) {
  struct Case {
    const char* path;
    int status;
    std::string body_prefix;
    std::string content_type;
  } cases[] = {
      {"/api/nothing-here", 404, R"({"code":404,"error":"没有这个 API","path":"/api/nothing-here"})", "application/json"},
      {"/api", 404, R"({"code":404,"error":"没有这个 API","path":"/api"})", "application/json"},
      {"/api/local/save-token", 405,
       R"({"code":405,"error":"方法不对","path":"/api/local/save-token","allow":["POST"]})", "application/json"},
      {"/", 200, "<!doctype html>", "text/html; charset=utf-8"},
      {"/apix", 200, "<!doctype html>", "text/html; charset=utf-8"},
      {"/plans/00700.HK/deeper", 200, "<!doctype html>", "text/html; charset=utf-8"},
      {"/favicon.ico", 200, "ICO", "image/vnd.microsoft.icon"},
      {"/assets/app.js", 200, "console.log(1)", "text/javascript"},
      {"/assets/mod.mjs", 200, "export", "text/javascript"},
      {"/assets/app.css", 200, "body", "text/css"},
      {"/assets/data.json", 200, "{}", "application/json"},
      {"/assets/logo.svg", 200, "<svg", "image/svg+xml"},
      {"/assets/missing.js", 404, "", ""},
      {"/%2e%2e/%2e%2e/etc/passwd", 200, "<!doctype html>", "text/html; charset=utf-8"},
      {"/assets/%2e%2e%2f%2e%2e%2fetc%2fpasswd", 404, "", ""},
  };
  auto client = app.client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = client.get(c.path);
    EXPECT_EQ(r.status, c.status);
    // rfind at position 0 tests for a prefix. An empty body_prefix matches any body, so the 404
    // asset cases check only the status.
    EXPECT_EQ(r.body.rfind(c.body_prefix, 0), 0u) << r.body;
    if (!c.content_type.empty()) {
      EXPECT_EQ(r.headers.value_or("Content-Type"), c.content_type);
    }
  }
}

TEST_F(AppTest, RefusesForeignHostsAndCrossSiteApiCalls) {
  std::string own = "http://127.0.0.1:" + std::to_string(app.port());
  std::string own_localhost = "http://localhost:" + std::to_string(app.port());
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    Headers headers;
    int status;
    std::string allow_origin;
  } cases[] = {
      {"rebinding Host", "GET", "/api/runtime", {{"Host", "evil.example:" + std::to_string(app.port())}}, 403, ""},
      {"Host on another port", "GET", "/", {{"Host", "127.0.0.1:1"}}, 403, ""},
      {"localhost Host", "GET", "/api/runtime", {{"Host", "localhost:" + std::to_string(app.port())}}, 200, ""},
      {"foreign Origin posts", "POST", "/api/local/save-token", {{"Origin", "http://evil.example"}}, 403, ""},
      {"foreign Origin reads", "GET", "/api/local/settings", {{"Origin", "https://evil.example"}}, 403, ""},
      {"null Origin", "POST", "/api/local/settings", {{"Origin", "null"}}, 403, ""},
      {"cross-site fetch", "GET", "/api/runtime", {{"Sec-Fetch-Site", "cross-site"}}, 403, ""},
      {"own origin", "GET", "/api/runtime", {{"Origin", own}}, 200, own},
      {"own localhost origin", "GET", "/api/runtime", {{"Origin", own_localhost}}, 200, own_localhost},
      {"a link from elsewhere still opens the page", "GET", "/", {{"Sec-Fetch-Site", "cross-site"}}, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case sends the same "{}" body whatever its method, so the outcomes differ only by
    // headers, method and path.
    auto r = app.client().send(c.method, c.path, "{}", c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.headers.value_or("Access-Control-Allow-Origin"), c.allow_origin);
  }
  // A preflight from the server's own origin gets 204 and has its requested headers echoed back
  // verbatim.
  auto pre = app.client().send("OPTIONS", "/api/local/settings", "",
                               {{"Origin", own}, {"Access-Control-Request-Method", "POST"},
                                {"Access-Control-Request-Headers", "authorization,content-type"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.headers.value_or("Access-Control-Allow-Origin"), own);
  EXPECT_EQ(pre.headers.value_or("Access-Control-Allow-Headers"), "authorization,content-type");
}

TEST_F(AppTest, IdentityNeverCarriesOverToTheNextRequestOnAConnection) {
  // The route reports the user bound to the current request, or "-" when there is none.
  app.app().router.get("/api/test/whoami", [](const http::Request&) {
    return http::ok(Json(auth_local::get_request_user_id().value_or("-")));
  });
  // An httplib client with keep-alive sends both Gets over one connection. The second Get has no
  // token, so it must see "-" and not the first request's user.
  httplib::Client keep("127.0.0.1", app.port());
  keep.set_keep_alive(true);
  auto first = keep.Get("/api/test/whoami", {{"Authorization", testing::bearer(testing::user_jwt("alice"))}});
  auto second = keep.Get("/api/test/whoami");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(Json::parse(first->body)["data"], "alice");
  EXPECT_EQ(Json::parse(second->body)["data"], "-");
}

// One request written to a plain socket as is; the whole answer until the
// server closes (the request asks it to).
std::string raw_exchange(int port, const std::string& request) {
  // Returns "" when no socket can be made. A failed connect or a short send also leaves answer
  // empty, and the caller's prefix and header checks then fail.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  // The 60-second receive timeout bounds the read loop if the server never closes.
  timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    // Reads until recv returns 0 when the server closes, or a negative value on error or timeout.
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

// A request without Content-Length (and not chunked) has an empty body and
// reaches the router at once; the client keeps its side of the connection open.
TEST_F(AppTest, BodiesWithoutALengthReachTheRouter) {
  // extra must hold the blank line that ends the head. "\r\n" alone ends the head with no body and
  // no length.
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::string extra;  // more header lines and the body
    std::string status_line;
    std::string body;
  } cases[] = {
      {"POST where only GET is served", "POST", "/api/runtime", "\r\n", "HTTP/1.1 405",
       R"({"code":405,"error":"方法不对","path":"/api/runtime","allow":["GET"]})"},
      {"PUT on a POST route", "PUT", "/api/local/save-token", "\r\n", "HTTP/1.1 405",
       R"({"code":405,"error":"方法不对","path":"/api/local/save-token","allow":["POST"]})"},
      {"POST of a JSON route", "POST", "/api/local/save-token", "\r\n", "HTTP/1.1 400",
       R"({"code":400,"msg":"请求体必须是 JSON 对象","data":null})"},
      {"PATCH of an unknown API path", "PATCH", "/api/nothing-here", "\r\n", "HTTP/1.1 404",
       R"({"code":404,"error":"没有这个 API","path":"/api/nothing-here"})"},
      {"a chunked body is still read", "POST", "/api/local/save-token",
       "Transfer-Encoding: chunked\r\n\r\nd\r\n{\"token\":\"x\"}\r\n0\r\n\r\n", "HTTP/1.1 200",
       R"({"code":200,"msg":"ok","data":null})"},
  };
  // In the chunked case the size line "d" is hex 13, the byte length of {"token":"x"}. The "0"
  // line and the blank line after it end the body.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Connection: close makes the server close after its answer, which ends raw_exchange's read
    // loop.
    const std::string request = c.method + " " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(app.port()) + "\r\nConnection: close\r\n" + c.extra;
    const std::string answer = raw_exchange(app.port(), request);
    EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << answer;
    // The body is everything after the first blank line. It is compared exactly, so trailing bytes
    // would fail.
    const size_t head_end = answer.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << answer;
    EXPECT_EQ(answer.substr(head_end + 4), c.body);
  }
}

// The token is stored byte for byte, surrounding spaces kept, in a file of mode 0600. An object
// without token stores an empty file, and an array, non-JSON or an empty body is 400.
TEST_F(AppTest, SaveTokenWritesTheCredentialPrivately) {
  auto client = app.client();
  auto r = client.post_json("/api/local/save-token", Json{{"token", " eyJ.a.b "}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), Json::parse(R"({"code":200,"msg":"ok","data":null})"));
  EXPECT_EQ(testing::read_text(root / "auth_token"), " eyJ.a.b ");
  struct stat st {};
  ASSERT_EQ(::stat((root / "auth_token").c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits, leaving only permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(client.post_json("/api/local/save-token", Json::object()).status, 200);
  EXPECT_EQ(testing::read_text(root / "auth_token"), "");

  for (const char* bad : {"[1]", "not json", ""}) {
    auto b = client.post("/api/local/save-token", bad);
    EXPECT_EQ(b.status, 400);
    EXPECT_EQ(b.json()["msg"], "请求体必须是 JSON 对象");
  }
}

// 9999.99 is just under the lower bound of 10000 and is refused. The string "50000" is accepted
// and read back as the number 50000. The second post sets only aiOrderMode, yet simInitialCash
// survives, so posts under trade merge. repoReminder, never set, reads false.
TEST_F(AppTest, SettingsRoutes) {
  auto client = app.client();
  auto bad = client.post_json("/api/local/settings", Json{{"trade", {{"simInitialCash", 9999.99}}}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json()["msg"], "模拟初始资金须在 10000 ~ 10000000 元之间 (1 万 ~ 1000 万)");

  EXPECT_EQ(client.post_json("/api/local/settings", Json{{"trade", {{"simInitialCash", "50000"}}}}).status, 200);
  EXPECT_EQ(client.post_json("/api/local/settings", Json{{"trade", {{"aiOrderMode", "auto"}}}}).status, 200);
  Json s = client.get("/api/local/settings").json()["data"];
  EXPECT_EQ(s["trade"]["simInitialCash"], 50000);
  EXPECT_EQ(s["trade"]["aiOrderMode"], "auto");
  EXPECT_EQ(s["trade"]["repoReminder"], false);
  EXPECT_EQ(client.post("/api/local/settings", "[]").status, 400);
}

// A packaged run works in its program folder whatever folder started it.
TEST(ProgramDir, PackagedRunsWorkInTheProgramFolder) {
  namespace fs = std::filesystem;
  // The starting directory is saved for restoring. The temp folders are canonicalized so that
  // comparing with current_path is not thrown off by a symlinked temp path.
  const fs::path before = fs::current_path();
  const fs::path install = fs::canonical(testing::make_temp_dir("marlo-install-"));
  const fs::path elsewhere = fs::canonical(testing::make_temp_dir("marlo-cwd-"));
  struct Case {
    const char* name;
    bool packaged;
    fs::path expected;
  } cases[] = {
      {"packaged", true, install},
      {"build tree", false, elsewhere},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the unrelated folder, so any change of folder comes from
    // enter_program_dir.
    fs::current_path(elsewhere);
    // The first override field is an executable path inside install. When packaged is set, the
    // expected folder is that path's parent; otherwise the working folder stays where it was.
    version::set_overrides_for_tests({install / "MarloTrade", c.packaged, std::string()});
    app::enter_program_dir();
    EXPECT_EQ(fs::current_path(), c.expected);
  }
  // Overrides and the working folder are restored before the folders are removed, so later tests
  // see real values and do not sit in a deleted folder.
  version::set_overrides_for_tests({});
  fs::current_path(before);
  fs::remove_all(install);
  fs::remove_all(elsewhere);
}

// Returns the permission bits, or 0 when stat fails, so a missing path never matches 0700 or 0600.
// stat follows symlinks, which the link check below relies on.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Conversations, tool results with holdings and preferences are owner-only:
// new files and folders are made so, and start-up tightens what an earlier
// version left readable by others.
TEST(AgentFiles, AreOwnerOnlyNewAndAfterStartUp) {
  namespace fs = std::filesystem;
  testing::TempDataRoot root;
  // With umask 022, new files would be 0644 and folders 0755. The owner-only modes checked below
  // therefore come from the code, not from the mask, and the old mask is restored at the end.
  const mode_t old_mask = ::umask(022);
  const fs::path runtime = root / "agents/deepagents";
  const fs::path prefs = root / "users/u1/live/data/preferences.md";
  const std::vector<fs::path> loose_dirs = {root / "agents", runtime, root / "users/u1/agents",
                                            root / "users/u1/agents/deepagents", root / "users/u1/sim/agents",
                                            root / "users/u1/sim/agents/deepagents",
                                            root / "users/u1/sim/agents/deepagents/sessions"};
  const std::vector<fs::path> loose_files = {runtime / "checkpoints.sqlite", runtime / "checkpoints.sqlite-wal", prefs,
                                             root / "users/u2/sim/data/preferences.md"};
  // These folders and files are opened up to 0755 and 0644 to stand for what start-up must
  // tighten.
  for (const auto& d : loose_dirs) {
    fs::create_directories(d);
    fs::permissions(d, fs::perms(0755));
  }
  for (const auto& f : loose_files) {
    testing::write_text(f, "");
    fs::permissions(f, fs::perms(0644));
  }
  const fs::path elsewhere = root / "elsewhere.txt";
  testing::write_text(elsewhere, "x");
  fs::permissions(elsewhere, fs::perms(0644));
  fs::create_directories(root / "users/u3/live/data");
  // A preferences path that is a symlink to a file outside the user tree. Start-up must not follow
  // it, so the target keeps 0644.
  fs::create_symlink(elsewhere, root / "users/u3/live/data/preferences.md");

  {
    // Start-up does the tightening, so checks run while this runner is alive. The runner stops at
    // the end of the block.
    testing::AppRunner app;
    for (const auto& d : loose_dirs) EXPECT_EQ(mode_of(d), 0700u) << d;
    for (const auto& f : loose_files) EXPECT_EQ(mode_of(f), 0600u) << f;
    EXPECT_EQ(mode_of(elsewhere), 0644u) << "a link is not followed";
  }

  // New ones: the agent folders of a new user, a new preferences document
  // and a new checkpoint database.
  const Identity id{"u9", "live", "", ""};
  // No runner is alive from here on, so these calls create their folders and files themselves, and
  // the modes checked come from creation.
  agent::session_store::append_messages(id, "web:a", Json::array({Json{{"role", "user"}, {"content", "q"}}}));
  agent::preferences::append_entry(id, "风险偏好", "单票不超过两成");
  // The -wal file must exist after one append, because mode_of gives 0 for a missing path.
  agent::runtime::CheckpointStore store(root / "fresh/checkpoints.sqlite");
  store.append("t", {agent::runtime::Message::user("q")});
  EXPECT_EQ(mode_of(paths::sessions_root(id)), 0700u);
  EXPECT_EQ(mode_of(root / "users/u9/live/agents"), 0700u);
  EXPECT_EQ(mode_of(root / "users/u9/live/agents/deepagents"), 0700u);
  EXPECT_EQ(mode_of(paths::user_agent_root("u9")), 0700u);
  EXPECT_EQ(mode_of(paths::reports_root("u9")), 0700u);
  EXPECT_EQ(mode_of(paths::data_root(id) / "preferences.md"), 0600u);
  EXPECT_EQ(mode_of(root / "fresh/checkpoints.sqlite"), 0600u);
  EXPECT_EQ(mode_of(root / "fresh/checkpoints.sqlite-wal"), 0600u);
  ::umask(old_mask);
}

// The agent's tools call this server back where it really listens, and the
// prompt is rendered for the desktop side on any port.
TEST_F(AppTest, AgentToolsCallTheServerWhereItListens) {
  namespace runner = agent::runner;
  // The tools' base URL is the server's own URL, and the context holds the port it really listens
  // on.
  EXPECT_EQ(runner::resolve_agent_api_base(), app.url());
  EXPECT_FALSE(runner::agent_targets_cloud());
  EXPECT_EQ(app.app().context->port.load(), app.port());
  // When the server is elsewhere, a loopback URL at 5589 counts as cloud, so only the actual
  // listening port counts as local.
  if (app.port() != 5589) {
    EXPECT_TRUE(runner::agent_targets_cloud(std::string("http://127.0.0.1:5589")));
  }
  // A real request through that base must pass the Host check and get 200.
  httplib::Client tools(runner::resolve_agent_api_base());
  auto reply = tools.Get("/api/runtime");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << "the base names a host the server answers to";
}

// The prompt's IM capability table and the tools' gate read the switches
// through one reader with one rule: only a stored true is on, a missing
// switch takes its default, anything else is off.
TEST_F(AppTest, PromptAndToolGateAgreeOnEveryCapabilityValue) {
  // stored is spliced verbatim into the JSON, and "" writes an empty object so that both switches
  // take their defaults: chat_read on, plan_write off. Numbers, strings and null are all off.
  struct Case {
    const char* stored;  // JSON of the switch; "" leaves it out
    bool chat_read, plan_write;
  } cases[] = {
      {"true", true, true}, {"false", false, false}, {"", true, false},      {"1", false, false},
      {"0", false, false},  {"\"true\"", false, false}, {"\"false\"", false, false}, {"null", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    const std::string caps = std::string(c.stored).empty()
                                 ? std::string("{}")
                                 : std::string(R"({"chat_read": )") + c.stored + R"(, "plan_write": )" + c.stored + "}";
    testing::write_text(integrations::feishu_config_path("u1"), R"({"capabilities": )" + caps + "}");
    const std::string block = agent::runner::build_im_channel_block("feishu", "u1");
    // Both the tool gate and the prompt table are compared with the expected value, and with each
    // other.
    for (const auto& [name, want] : {std::pair<const char*, bool>{"chat_read", c.chat_read}, {"plan_write", c.plan_write}}) {
      const bool gate = integrations::get_capability("u1", name);
      // A switch counts as shown only when its row has the on mark right after the name cell.
      const bool shown = block.find(std::string("| `") + name + "` | ✅ 开启") != std::string::npos;
      EXPECT_EQ(gate, want) << name;
      EXPECT_EQ(shown, gate) << name << "\n" << block;
    }
  }
}

TEST_F(AppTest, RuntimeFeatures) {
  // The feature keys are compared as an ordered list, so both the set of keys and their order are
  // fixed. uploads must be false.
  Json data = app.client().get("/api/runtime").json()["data"];
  EXPECT_EQ(data["runtime"], "desktop");
  std::vector<std::string> keys;
  for (auto& [k, v] : data["features"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ibkr", "exchangeKeys", "uploads", "localFiles", "localAgent",
                                            "localPlans", "cloudAgent", "cloudPlans", "cloudPlanReview",
                                            "snaptrade", "market", "guide", "pay", "desktopUpgrade"}));
  EXPECT_EQ(data["features"]["uploads"], false);
}

// The plan's stop sells at 250. The sim route only takes profit at 300, while the live route
// matches the plan. The identity's mode is sim, and the expected codes are checked in order.
TEST_F(AppTest, PlanLintAutoLoadsTheStoredRouteOfTheMode) {
  Identity who{"u", "sim", "", ""};
  const std::string plan =
      "# 腾讯 (00700.HK) · 交易计划\n## 当前操作建议\n持有\n## 仓位计划\n- 目标区间: 5% ~ 10%\n"
      "## 出场计划\n### 止损\n#### 破位\n- 触发: 价格 <= 250 元\n- 动作: 市价卖出 100%\n"
      "## 加仓计划\n暂不加仓\n## 判断逻辑\n逻辑\n";
  // has_value marks a successful write. The plan must be stored before routes attach to its
  // symbol.
  ASSERT_TRUE(library::plan_md_io::write_plan_md_raw(who, "00700.HK", "腾讯", plan).has_value());
  auto attach = [&](const char* kind, Json stage) {
    trading::routes_store::AttachOptions options;
    options.custom_params = {{"stages", Json::array({stage})}};
    // ASSERT inside the lambda returns only from the lambda, so a failed attach still lets the
    // test go on to lint.
    ASSERT_TRUE(trading::routes_store::attach_route(who, "00700.HK", "腾讯", "PriceTarget", kind, options));
  };
  // The sim route has no stop and exits at another price; the live route agrees with the plan.
  attach("sim", {{"id", "tp"}, {"trigger", "price_above"}, {"value", 300}, {"action", "sell_pct"}});
  attach("live", {{"id", "sl"}, {"trigger", "price_below"}, {"value", 250}, {"action", "sell_pct"}});

  std::vector<std::string> codes;
  for (const auto& issue : library::lint::lint_plan(who, {"00700.HK", std::nullopt, std::nullopt, true}))
    codes.push_back(issue["code"]);
  EXPECT_EQ(codes, (std::vector<std::string>{"ROUTE_001", "XREF_001"}));
}

}  // namespace
}  // namespace marlo
