#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <thread>

#include "agent/runner/runner.hpp"
#include "agent/runner/skills_backend.hpp"
#include "agent/runtime/builtin_tools.hpp"
#include "agent/runtime/model_client.hpp"
#include "agent/session_cloud.hpp"
#include "agent/session_store.hpp"
#include "core/files.hpp"
#include "core/identity.hpp"
#include "core/paths.hpp"
#include "core/timeutil.hpp"
#include "devcloud.hpp"
#include "market/trading_calendar.hpp"
#include "net/cloud_client.hpp"
#include "proxy/auth_api.hpp"
#include "proxy/trade_api.hpp"
#include "proxy/watchlist.hpp"
#include "strategy/strategy_loader.hpp"
#include "support/app_runner.hpp"
#include "support/fake_cloud.hpp"
#include "support/jwt_builder.hpp"
#include "support/scoped.hpp"
#include "support/temp_data_root.hpp"

namespace marlo {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// The first weekday from n days after today (n < 0: before), inside the
// calendar's fetch window.
year_month_day weekday_ahead(int n) {
  sys_days d = sys_days(timeutil::beijing_today()) + days(n);
  while (weekday{d} == Saturday || weekday{d} == Sunday) d += days(1);
  return year_month_day{d};
}

class DevCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    holiday = weekday_ahead(-5);
    devcloud::Options o;
    o.port = 0;
    o.holidays = {timeutil::date_str(holiday)};
    cloud = std::make_unique<devcloud::DevCloud>(o);
    port = cloud->bind();
    thread = std::thread([this] { cloud->serve(); });
    base = "http://127.0.0.1:" + std::to_string(port);
  }
  void TearDown() override {
    cloud->stop();
    thread.join();
    market::reset_calendar_for_tests();
  }
  Json get(const std::string& target) const {
    httplib::Client c("127.0.0.1", port);
    auto r = c.Get(target.c_str());
    return r ? Json::parse(r->body) : Json();
  }

  testing::TempDataRoot root;
  year_month_day holiday;  // a weekday of last week on which no exchange opened
  std::unique_ptr<devcloud::DevCloud> cloud;
  std::thread thread;
  int port = 0;
  std::string base;
};

// The calendar and K-line tests run on a fixed business day, whatever the
// date of the run: Wednesday 2026-03-11, 10:00 in Beijing. The holiday is the
// Friday before, inside the bars they read.
class DevCloudDayTest : public DevCloudTest {
 protected:
  testing::ScopedClock clock{timeutil::TimePoint(sys_days(year{2026} / 3 / 11) + hours(2))};
};

TEST_F(DevCloudDayTest, TheTradingCalendarReadsItsCalendar) {
  testing::ScopedBackendUrl backend(base);
  testing::ScopedHook fetcher(market::set_calendar_fetcher, nullptr, nullptr);  // the cloud's own source
  market::reset_calendar_for_tests();
  ASSERT_EQ(timeutil::date_str(holiday), "2026-03-06");
  ASSERT_TRUE(market::refresh_now());
  const year_month_day other = weekday_ahead(3);
  sys_days sat = sys_days(timeutil::beijing_today());
  while (weekday{sat} != Saturday) sat += days(1);
  EXPECT_TRUE(market::confirmed_trading_day(other, "US"));
  EXPECT_TRUE(market::confirmed_trading_day(other, "HK"));
  EXPECT_FALSE(market::is_trading_day(holiday, "US"));
  EXPECT_FALSE(market::is_trading_day(year_month_day{sat}, "HK"));
}

TEST_F(DevCloudDayTest, KLinesAreDeterministicTradingDayBars) {
  Json a = get("/api/trade/kestrel/kline?stock_code=700&period=D&limit=30&dividend=back");
  EXPECT_EQ(a["code"], 200);
  ASSERT_EQ(a["data"].size(), 30u);
  // Thirty weekdays up to today, the holiday left out.
  EXPECT_EQ(a["data"].front()["trade_date"], "2026-01-28");
  EXPECT_EQ(a["data"].back()["trade_date"], "2026-03-11");
  EXPECT_EQ(a["data"][26]["trade_date"], "2026-03-05");
  EXPECT_EQ(a["data"][27]["trade_date"], "2026-03-09");
  EXPECT_EQ(a, get("/api/trade/kestrel/kline?stock_code=00700.HK&period=D&limit=30"));
  std::string prev;
  for (const auto& row : a["data"]) {
    std::string d = row["trade_date"];
    EXPECT_GT(d, prev);
    prev = d;
    EXPECT_NE(d, timeutil::date_str(holiday));
    year_month_day ymd{year(std::stoi(d.substr(0, 4))), month(std::stoi(d.substr(5, 2))), day(std::stoi(d.substr(8, 2)))};
    weekday wd{sys_days(ymd)};
    EXPECT_TRUE(wd != Saturday && wd != Sunday) << d;
    EXPECT_LE(row["low"].get<double>(), std::min(row["open"].get<double>(), row["close"].get<double>()));
    EXPECT_GE(row["high"].get<double>(), std::max(row["open"].get<double>(), row["close"].get<double>()));
  }
  Json weekly = get("/api/trade/kestrel/kline?stock_code=AAPL.US&period=W&limit=8");
  EXPECT_EQ(weekly["data"].size(), 8u);
  EXPECT_EQ(weekly["data"].back()["close"], get("/api/trade/kestrel/kline?stock_code=AAPL.US&limit=1")["data"][0]["close"]);
  EXPECT_EQ(get("/api/trade/kestrel/kline?stock_code=AAPL.US&period=1min")["code"], 400);
  Json crypto = get("/api/trade/crypto/kline?symbol=BTC-USD.CC&limit=10");
  EXPECT_EQ(crypto["data"].size(), 10u);
  Json names = get("/api/trade/stocks/names?codes=700,AAPL.US,ZZZZ.US");
  EXPECT_EQ(names["data"], Json::parse(R"({"00700.HK":{"name":"腾讯控股","is_st":false},"AAPL.US":{"name":"苹果","is_st":false}})"));
}

TEST_F(DevCloudTest, TheWholeProductRunsAgainstIt) {
  app::AppOptions options;
  options.backend_url = base;
  options.enable_agent = false;
  testing::AppRunner runner(options);
  auto client = runner.client();

  auto login = client.post_json("/api/auth/login", Json{{"username", "Ann"}, {"mode", "sim"}});
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string token = login.json()["data"]["token"];
  const Headers auth{{"Authorization", "Bearer " + token}};

  EXPECT_EQ(client.post_json("/api/trade/watchlist", Json{{"stock_code", "aapl.us"}}, auth).status, 200);
  EXPECT_EQ(proxy::load_codes("dev-ann", "sim"), std::vector<std::string>{"AAPL.US"});
  Json listed = client.get("/api/trade/watchlist", auth).json();
  ASSERT_EQ(listed["data"].size(), 1u);
  EXPECT_EQ(listed["data"][0]["stock_name"], "苹果");

  // The watchlist code reaches the cloud's indicator list through injection.
  Json indicators = client.get("/api/trade/indicators?codes=700", auth).json();
  ASSERT_EQ(indicators["data"].size(), 2u);
  EXPECT_EQ(indicators["data"][1]["stock_code"], "AAPL.US");
  EXPECT_EQ(indicators["data"][1]["price_source"], "prev_close");  // no IB here

  EXPECT_EQ(client.get("/api/trade/watchlist").status, 401);
  EXPECT_EQ(client.get("/api/trade/no-such-thing", auth).status, 404);
}

}  // namespace
}  // namespace marlo

namespace marlo {
namespace {

// The dev cloud keeps a session's fields the way the desktop store does, so
// that what the desktop reads back never undoes what it wrote.
TEST_F(DevCloudTest, SessionsKeepTitlesAssetsAndTimesLikeTheDesktopStore) {
  net::set_backend_url(base);
  std::atomic<long> tick{0};
  timeutil::set_clock_for_tests([&] { return timeutil::TimePoint(std::chrono::seconds(1767225600 + tick++)); });
  request_context::Scope scope(request_context::Data{"Bearer " + testing::user_jwt("alice"), "zh-CN"});
  using namespace agent::session_cloud;
  auto get = [](const std::string& key) {
    Outcome o = get_remote(key);
    EXPECT_TRUE(o.ok()) << o.message;
    return o.data;
  };
  auto user_msg = [](const std::string& text) {
    return Json::array({Json{{"role", "user"}, {"content", text}}, Json{{"role", "assistant"}, {"content", "答"}}});
  };

  // An append on a new session titles it from the first user message and keeps a known asset.
  ASSERT_TRUE(append_remote("web:a", Json{{"messages", user_msg("  腾讯控股最近的走势怎么样?\n帮我看一下它的均线和成交量变化情况吧  ")},
                                        {"asset", "crypto"}})
                  .ok());
  Json a = get("web:a");
  EXPECT_EQ(a["title"], "腾讯控股最近的走势怎么样? 帮我看一下它的均线和成交量变化情...");
  EXPECT_EQ(a["title_source"], "auto_truncated");
  EXPECT_EQ(a["asset"], "crypto");
  EXPECT_FALSE(json_string(a, "created_at").empty());
  const std::string first_update = json_string(a, "updated_at");
  // A later append keeps the title and the first asset; an unknown asset is never written.
  ASSERT_TRUE(append_remote("web:a", Json{{"messages", user_msg("另一个问题")}, {"asset", "stock"}}).ok());
  ASSERT_TRUE(append_remote("web:b", Json{{"messages", user_msg("问")}, {"asset", "bonds"}}).ok());
  a = get("web:a");
  EXPECT_EQ(a["title"], "腾讯控股最近的走势怎么样? 帮我看一下它的均线和成交量变化情...");
  EXPECT_EQ(a["asset"], "crypto");
  EXPECT_EQ(a["messages"].size(), 4u);
  EXPECT_GT(json_string(a, "updated_at"), first_update);
  EXPECT_EQ(get("web:b")["asset"], "");

  // A rename is a change: updated_at moves.
  const std::string before_rename = json_string(a, "updated_at");
  ASSERT_TRUE(rename_remote("web:a", "我的标题", "user").ok());
  a = get("web:a");
  EXPECT_EQ(a["title"], "我的标题");
  EXPECT_EQ(a["title_source"], "user");
  EXPECT_GT(json_string(a, "updated_at"), before_rename);

  // A seed takes new sessions and newer copies, never an older copy.
  const std::string newer = "2099-01-01T00:00:00+08:00", older = "2000-01-01T00:00:00+08:00";
  ASSERT_TRUE(seed_remote(Json::array({Json{{"key", "web:a"}, {"title", "本地更新的标题"}, {"updated_at", newer},
                                            {"messages", Json::array()}},
                                       Json{{"key", "web:b"}, {"title", "旧"}, {"updated_at", older}},
                                       Json{{"key", "web:c"}, {"title", "新会话"}, {"asset", "options"}}}))
                  .ok());
  EXPECT_EQ(get("web:a")["title"], "本地更新的标题");
  EXPECT_EQ(get("web:b")["title"], "问");
  Json c = get("web:c");
  EXPECT_EQ(c["title"], "新会话");
  EXPECT_TRUE(c["messages"].is_array());

  // The list carries the summary fields of the local list, newest first.
  Outcome list = list_remote();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list.data.size(), 3u);
  EXPECT_EQ(list.data[0]["key"], "web:a");
  EXPECT_EQ(list.data[0]["title"], "本地更新的标题");
  for (const char* field : {"key", "title", "created_at", "updated_at", "message_count", "project_key", "asset"})
    EXPECT_TRUE(list.data[2].contains(field)) << field;
  timeutil::set_clock_for_tests(nullptr);
  net::set_backend_url(net::DEFAULT_BACKEND_URL);
}

// Writing through the local session routes and then opening the session:
// the copy that comes back from the cloud keeps the local title and asset.
TEST_F(DevCloudTest, OpeningASessionKeepsTheTitleTheAppendGaveIt) {
  app::AppOptions options;
  options.backend_url = base;
  options.enable_agent = false;
  testing::AppRunner runner(options);
  auto client = runner.client();
  const Headers auth{{"Authorization", "Bearer " + testing::user_jwt("alice")}};
  auto appended = client.post_json("/api/agent/sessions/web:probe/messages",
                                   Json{{"messages", Json::array({Json{{"role", "user"}, {"content", "看看英伟达"}}})},
                                        {"asset", "stock"}},
                                   auth);
  ASSERT_EQ(appended.status, 200) << appended.body;
  auto opened = client.get("/api/agent/sessions/web:probe", auth);
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(opened.json()["data"]["title"], "看看英伟达");
  Json local = agent::session_store::load_session(Identity{"alice", "live", "", ""}, "web:probe");
  EXPECT_EQ(local["title"], "看看英伟达");
  EXPECT_EQ(local["asset"], "stock");
  auto listed = client.get("/api/agent/sessions", auth);
  ASSERT_EQ(listed.json()["data"].size(), 1u);
  EXPECT_EQ(listed.json()["data"][0]["title"], "看看英伟达");
}

// The session mirror round trip, through the same client the session routes use.
TEST_F(DevCloudTest, MirrorsChatSessionsPerUser) {
  testing::ScopedBackendUrl backend(base);
  auto as = [](const std::string& user) {
    return request_context::Data{"Bearer " + testing::user_jwt(user), "zh-CN"};
  };
  {
    request_context::Scope scope(as("alice"));
    using namespace agent::session_cloud;
    ASSERT_TRUE(upsert_remote("web:abc", Json{{"title", "腾讯"}, {"project_key", "stocks/00700.HK-腾讯控股"},
                                              {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}})
                    .ok());
    ASSERT_TRUE(append_remote("web:abc", Json{{"messages", Json::array({Json{{"role", "assistant"}, {"content", "yo"}}})}}).ok());
    ASSERT_TRUE(rename_remote("web:abc", "新标题", "user").ok());
    Outcome got = get_remote("web:abc");
    ASSERT_TRUE(got.ok()) << got.message;
    EXPECT_EQ(got.data["messages"].size(), 2u);
    EXPECT_EQ(got.data["title"], "新标题");
    Outcome list = list_remote("stocks/00700.HK-腾讯控股");
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list.data.size(), 1u);
    EXPECT_EQ(list.data[0]["message_count"], 2);
    EXPECT_TRUE(seed_remote(Json::array({Json{{"key", "web:new"}, {"messages", Json::array()}}})).ok());
  }
  {
    request_context::Scope scope(as("bob"));  // another user sees none of it
    EXPECT_EQ(agent::session_cloud::list_remote().data.size(), 0u);
    EXPECT_FALSE(agent::session_cloud::get_remote("web:abc").ok());
  }
  {
    request_context::Scope scope(as("alice"));
    auto del = agent::session_cloud::delete_remote("web:abc");
    ASSERT_TRUE(del.ok());
    EXPECT_EQ(del.data["deleted"], true);
    EXPECT_EQ(agent::session_cloud::list_remote().data.size(), 1u);
  }
}

}  // namespace
}  // namespace marlo

namespace marlo {
namespace {

using agent::runtime::Message;
using agent::runtime::ModelChunk;
using agent::runtime::ModelClient;
using agent::runtime::ModelRequest;

// A dev cloud started with chosen options, serving until it goes away.
struct RunningCloud {
  explicit RunningCloud(devcloud::Options o) : cloud((o.port = 0, o)) {
    port = cloud.bind();
    thread = std::thread([this] { cloud.serve(); });
  }
  ~RunningCloud() {
    cloud.stop();
    thread.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  devcloud::DevCloud cloud;
  int port = 0;
  std::thread thread;
};

ModelClient model_at(const std::string& cloud_base, const std::string& token = testing::user_jwt("alice")) {
  agent::runtime::ModelSettings s;
  s.base_url = cloud_base + "/api/llm";
  s.api_key = token;
  s.idle_timeout = std::chrono::seconds(10);
  return ModelClient(s);
}

Json tool_spec(const std::string& name, const Json& properties, const Json& required) {
  return Json{{"type", "function"},
              {"function", Json{{"name", name},
                                {"description", name},
                                {"parameters", Json{{"type", "object"}, {"properties", properties}, {"required", required}}}}}};
}

// The file tools the agent offers (their schemas as the model sees them).
Json file_tools() {
  return Json::array({tool_spec("ls", Json{{"path", Json{{"type", "string"}}}}, Json::array({"path"})),
                      tool_spec("read_file",
                                Json{{"file_path", Json{{"type", "string"}}},
                                     {"offset", Json{{"type", "integer"}}},
                                     {"limit", Json{{"type", "integer"}}}},
                                Json::array({"file_path"})),
                      tool_spec("write_todos", Json{{"todos", Json{{"type", "array"}}}}, Json::array({"todos"}))});
}

// The scripted model answers the same whether streamed or not; the stream
// comes in several chunks with a usage chunk, and the model calls a tool only
// when the user names it as a word and its arguments can be filled.
TEST_F(DevCloudTest, TheScriptedModelStreamsAndCompletesAlike) {
  std::string long_zh;
  for (int i = 0; i < 100; ++i) long_zh += "股";
  Message tool_asked = Message::user("用 read_file 读 /skills/trade-protocol/SKILL.md。");
  Message called = Message::assistant("");
  called.tool_calls = {{"call_1", "read_file", R"({"file_path":"/skills/trade-protocol/SKILL.md"})"}};
  Message text_parts;
  text_parts.role = "user";
  text_parts.content = Json::array({Json{{"type", "text"}, {"text", "看看 "}}, Json{{"type", "text"}, {"text", "AAPL"}}});

  struct Case {
    const char* name;
    std::vector<Message> messages;
    std::string want_tool, want_args;  // empty: a text answer
    std::string want_in_content;
  } cases[] = {
      {"echoes with white space collapsed", {Message::system("sys"), Message::user("  帮我看看 00700.HK\n\n 最近怎么样 ")},
       "", "", "收到你的消息 (21 个字): 「帮我看看 00700.HK 最近怎么样」"},
      {"a long message is cut by characters", {Message::user(long_zh)}, "", "",
       "(100 个字): 「" + long_zh.substr(0, 40 * 3) + "…」"},
      {"content parts", {text_parts}, "", "", "「看看 AAPL」"},
      {"a named tool is called once", {tool_asked}, "read_file", R"({"file_path":"/skills/trade-protocol/SKILL.md"})", ""},
      {"a path-only tool", {Message::user("ls /skills/")}, "ls", R"({"path":"/skills/"})", ""},
      {"a name inside a word is no call", {Message::user("these tools_ls and myls? read_files")}, "", "", "收到你的消息"},
      {"a required argument it cannot fill is no call", {Message::user("write_todos 三件事")}, "", "", "收到你的消息"},
      {"a required path missing is no call", {Message::user("read_file 那个技能")}, "", "", "收到你的消息"},
      {"after the tool result it answers in text",
       {tool_asked, called, Message::tool("call_1", "", "# 交易计划协议\n\n## 原则")}, "", "",
       "工具 read_file 返回了 15 个字符, 开头是: 「# 交易计划协议 ## 原则」"},
  };
  ModelClient client = model_at(base);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelRequest req;
    req.messages = c.messages;
    req.tools = file_tools();
    int chunks = 0;
    Json usage;
    Message streamed = client.stream(req, [&](const ModelChunk& ch) {
      ++chunks;
      if (!ch.usage.is_null()) usage = ch.usage;
    });
    Message whole = client.complete(req);
    EXPECT_GT(chunks, 3);
    EXPECT_GT(usage.value("total_tokens", 0), 0);
    EXPECT_EQ(streamed.text(), whole.text());
    EXPECT_EQ(streamed.reasoning, whole.reasoning);
    EXPECT_FALSE(streamed.reasoning.empty());
    EXPECT_EQ(streamed.id, whole.id);
    EXPECT_EQ(streamed.finish_reason, whole.finish_reason);
    ASSERT_EQ(streamed.tool_calls.size(), whole.tool_calls.size());
    if (c.want_tool.empty()) {
      EXPECT_TRUE(streamed.tool_calls.empty());
      EXPECT_EQ(streamed.finish_reason, "stop");
      EXPECT_EQ(streamed.text().rfind("[模拟模型] ", 0), 0u) << streamed.text();
      EXPECT_NE(streamed.text().find(c.want_in_content), std::string::npos) << streamed.text();
    } else {
      ASSERT_EQ(streamed.tool_calls.size(), 1u);
      EXPECT_EQ(streamed.finish_reason, "tool_calls");
      EXPECT_EQ(streamed.tool_calls[0].name, c.want_tool);
      EXPECT_EQ(Json::parse(streamed.tool_calls[0].arguments), Json::parse(c.want_args));
      EXPECT_EQ(whole.tool_calls[0].name, c.want_tool);
      EXPECT_EQ(Json::parse(whole.tool_calls[0].arguments), Json::parse(c.want_args));
      EXPECT_EQ(streamed.tool_calls[0].id, whole.tool_calls[0].id);
    }
  }
  // The same conversation gets the same answer.
  ModelRequest again;
  again.messages = {tool_asked};
  EXPECT_EQ(client.complete(again).text(), client.complete(again).text());
}

// Every route family refuses a request without a usable token with the
// cloud's envelope; the model client reports it as an HTTP error.
TEST_F(DevCloudTest, NewRoutesRefuseWithoutAUsableToken) {
  const long long past = duration_cast<seconds>(system_clock::now().time_since_epoch()).count() - 60;
  const std::string expired = testing::make_jwt(Json{{"sub", "alice"}, {"exp", past}});
  const std::string no_user = testing::make_jwt(Json{{"mode", "live"}});
  for (const std::string& token : {std::string(), std::string("not-a-token"), expired, no_user}) {
    SCOPED_TRACE(token);
    try {
      ModelRequest req;
      req.messages = {Message::user("hi")};
      model_at(base, token).stream(req, nullptr);
      ADD_FAILURE() << "no error";
    } catch (const agent::runtime::ModelHttpError& e) {
      EXPECT_EQ(e.status, 401);
      EXPECT_EQ(Json::parse(e.body), Json::parse(R"({"code":401,"msg":"未登录或 Token 已过期","data":null})"));
    }
    httplib::Client c("127.0.0.1", port);
    httplib::Headers h;
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    for (const char* path : {"/api/agent/skills", "/api/cloud/strategies", "/api/cloud/strategies/RSI"}) {
      auto r = c.Get(path, h);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 401) << path;
      EXPECT_EQ(Json::parse(r->body)["msg"], "未登录或 Token 已过期") << path;
    }
  }
  httplib::Client c("127.0.0.1", port);
  const httplib::Headers alice{{"Authorization", "Bearer " + testing::user_jwt("alice")}};
  auto missing = c.Get("/api/cloud/strategies/NoSuch", alice);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(Json::parse(missing->body)["code"], 404);
  for (const char* body : {"not json", "[]", R"({"messages":[]})", R"({"messages":"hi"})",
                           R"({"messages":[{"role":"user","content":"hi"}],"stream":"yes"})",
                           R"({"messages":[{"role":"user","content":"hi"}],"stream":1})",
                           R"({"messages":[{"role":"user","content":"hi"}],"stream":true,"stream_options":"all"})",
                           R"({"messages":[{"role":"user","content":"hi"}],"stream":true,"stream_options":{"include_usage":"yes"}})"}) {
    auto r = c.Post("/api/llm/chat/completions", alice, body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << body;
    std::optional<Json> answer = try_parse_json(r->body);
    ASSERT_TRUE(answer) << r->body;
    EXPECT_EQ((*answer)["code"], 400) << body;
    EXPECT_EQ(r->body.find("type_error"), std::string::npos) << "no exception text: " << r->body;
  }
}

// ---- relay to an upstream model ----------------------------------------------------

// A stand-in for a real OpenAI-compatible endpoint under /v1: it records
// what it got and answers with the next scripted behaviour.
struct Upstream {
  enum class Mode { stream_in_two_halves, json, refuse_429, drop };
  Upstream() {
    svr.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> g(mu);
        auth.push_back(req.get_header_value("Authorization"));
        bodies.push_back(Json::parse(req.body));
      }
      auto frame = [](const Json& delta, const Json& finish = nullptr) {
        return "data: " +
               dump_json(Json{{"id", "up-1"},
                              {"choices", Json::array({Json{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}}) +
               "\n\n";
      };
      res.set_header("Connection", "close");
      switch (mode) {
        case Mode::json:
          res.set_content(dump_json(Json{{"id", "up-2"},
                                         {"choices", Json::array({Json{{"index", 0},
                                                                       {"message", Json{{"role", "assistant"}, {"content", "整段回答"}}},
                                                                       {"finish_reason", "stop"}}})}}),
                          "application/json");
          return;
        case Mode::refuse_429:
          res.status = 429;
          res.set_content(R"({"error":{"message":"rate limited"}})", "application/json");
          return;
        case Mode::stream_in_two_halves:
        case Mode::drop: {
          const bool drop = mode == Mode::drop;
          auto step = std::make_shared<int>(0);
          res.set_chunked_content_provider(
              "text/event-stream", [this, step, frame, drop](size_t, httplib::DataSink& sink) {
                std::string out;
                switch ((*step)++) {
                  case 0: out = frame(Json{{"content", "前半"}}); break;
                  case 1:
                    // The rest only once the client has seen the first half:
                    // a relay that buffers the answer would never get here.
                    released = first_seen.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
                    if (drop) return false;
                    out = frame(Json{{"content", "后半"}}, "stop") + "data: [DONE]\n\n";
                    break;
                  default: sink.done(); return true;
                }
                return sink.write(out.data(), out.size());
              });
          return;
        }
      }
    });
    port = svr.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { svr.listen_after_bind(); });
    while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Upstream() {
    svr.stop();
    thread.join();
  }
  httplib::Server svr;
  std::thread thread;
  int port = 0;
  Mode mode = Mode::stream_in_two_halves;
  std::mutex mu;
  std::vector<std::string> auth;
  std::vector<Json> bodies;
  std::promise<void> seen;
  std::shared_future<void> first_seen = seen.get_future().share();
  std::atomic<bool> released{false};
};

TEST(DevCloudRelay, ForwardsToTheUpstreamWithItsKeyAsTheAnswerArrives) {
  Upstream up;
  devcloud::Options o;
  o.llm_upstream = "http://127.0.0.1:" + std::to_string(up.port) + "/v1/";
  o.llm_key = "sk-upstream-secret";
  o.llm_model = "real-model";
  RunningCloud cloud(o);
  ModelClient client = model_at(cloud.base());

  ModelRequest req;
  req.messages = {Message::system("你是助手"), Message::user("你好")};
  req.tools = file_tools();
  bool first = true;
  Message m = client.stream(req, [&](const ModelChunk& ch) {
    if (first && ch.content == "前半") {
      first = false;
      up.seen.set_value();
    }
  });
  EXPECT_TRUE(up.released) << "the first half reached the client before the upstream sent the rest";
  EXPECT_EQ(m.text(), "前半后半");
  EXPECT_EQ(m.finish_reason, "stop");
  {
    std::lock_guard<std::mutex> g(up.mu);
    ASSERT_EQ(up.auth.size(), 1u);
    EXPECT_EQ(up.auth[0], "Bearer sk-upstream-secret") << "the user's token is not forwarded";
    Json sent = client.request_body(req, true);
    sent["model"] = "real-model";
    EXPECT_EQ(up.bodies[0], sent);
  }

  up.mode = Upstream::Mode::json;
  EXPECT_EQ(client.complete(req).text(), "整段回答");

  up.mode = Upstream::Mode::refuse_429;
  try {
    client.stream(req, nullptr);
    ADD_FAILURE() << "no error";
  } catch (const agent::runtime::ModelHttpError& e) {
    EXPECT_EQ(e.status, 429);
    EXPECT_EQ(e.body, R"({"error":{"message":"rate limited"}})");
  }

  // Cut short upstream, cut short to the client.
  up.mode = Upstream::Mode::drop;
  up.seen = std::promise<void>();
  up.first_seen = up.seen.get_future().share();
  first = true;
  try {
    client.stream(req, [&](const ModelChunk& ch) {
      if (first && ch.content == "前半") {
        first = false;
        up.seen.set_value();
      }
    });
    ADD_FAILURE() << "no error";
  } catch (const agent::runtime::ModelConnectionError& e) {
    EXPECT_EQ(e.kind, agent::runtime::ModelConnectionError::Kind::dropped) << e.what();
  }
}

TEST(DevCloudRelay, AnUnreachableUpstreamIsABadGatewayThatNamesNoKey) {
  devcloud::Options o;
  o.llm_upstream = "http://127.0.0.1:" + std::to_string(testing::FakeCloud::closed_port()) + "/v1";
  o.llm_key = "sk-upstream-secret";
  RunningCloud cloud(o);
  ModelRequest req;
  req.messages = {Message::user("你好")};
  try {
    model_at(cloud.base()).stream(req, nullptr);
    ADD_FAILURE() << "no error";
  } catch (const agent::runtime::ModelHttpError& e) {
    EXPECT_EQ(e.status, 502);
    Json body = Json::parse(e.body);
    EXPECT_EQ(body["code"], 502);
    EXPECT_EQ(body["msg"].get<std::string>().rfind("模型网关上游不可用 (" + o.llm_upstream + "): ConnectionError", 0), 0u)
        << body["msg"];
    EXPECT_EQ(e.body.find("sk-upstream-secret"), std::string::npos);
  }
}

// An upstream address may carry credentials (user info, a key in the
// query): a refusal never shows them.
TEST(DevCloudRelay, AnUpstreamAddressWithCredentialsIsNeverEchoed) {
  devcloud::Options o;
  const std::string port = std::to_string(testing::FakeCloud::closed_port());
  o.llm_upstream = "http://relay-user:pw-secret@127.0.0.1:" + port + "/v1?api_key=sk-in-query";
  RunningCloud cloud(o);
  ModelRequest req;
  req.messages = {Message::user("你好")};
  try {
    model_at(cloud.base()).stream(req, nullptr);
    ADD_FAILURE() << "no error";
  } catch (const agent::runtime::ModelHttpError& e) {
    EXPECT_EQ(e.status, 502);
    for (const char* secret : {"relay-user", "pw-secret", "sk-in-query"})
      EXPECT_EQ(e.body.find(secret), std::string::npos) << secret << " in " << e.body;
    EXPECT_EQ(Json::parse(e.body)["msg"].get<std::string>().rfind(
                  "模型网关上游不可用 (http://***@127.0.0.1:" + port + "/v1?***): ConnectionError", 0),
              0u)
        << e.body;
  }
  EXPECT_EQ(devcloud::redact_url("https://u:p@h.example/v1#frag"), "https://***@h.example/v1?***");
  EXPECT_EQ(devcloud::redact_url("http://h.example:8080/v1"), "http://h.example:8080/v1");
}

// ---- skills ---------------------------------------------------------------------------

// The skills arrive through the real backend byte for byte, each with the
// front matter the skills listing reads, and the agent reads one through its
// file tool with the scripted model.
TEST_F(DevCloudTest, TheAgentReadsItsSkillsFromTheDevCloud) {
  agent::runner::reset_skills_cache();
  auto backend = agent::runner::CloudSkillsBackend::load_from_cloud(base + "/api/llm", testing::user_jwt("alice"));
  const auto& skills = backend->skills();
  for (const char* name : {"trade-protocol", "risk-profile", "user-preferences", "im-channel"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(skills.count(name));
    EXPECT_EQ(skills.at(name), read_file(fs::path(MARLO_DEVCLOUD_SKILLS_DIR) / name / "SKILL.md").value_or("?"));
    auto fm = agent::runtime::parse_front_matter(skills.at(name));
    EXPECT_EQ(fm.name, name);
    EXPECT_FALSE(fm.description.empty());
  }

  agent::runner::BuildAgentArgs args;
  args.gateway_url = base + "/api/llm";
  args.user_jwt = testing::user_jwt("alice");
  args.session_key = "web:devcloud";
  args.user_id = "alice";
  args.workspace_root = paths::user_agent_root("alice");
  auto built = agent::runner::build_agent(args);
  std::vector<Message> results, answers;
  built.agent().run(agent::runner::checkpoint_thread_id("alice", args.session_key),
                    {Message::user("用 read_file 读 /skills/risk-profile/SKILL.md")},
                    [&](const agent::runtime::StreamEvent& ev) {
                      if (ev.kind == agent::runtime::StreamEvent::Kind::tool_result) results.push_back(ev.message);
                      if (ev.kind == agent::runtime::StreamEvent::Kind::message) answers.push_back(ev.message);
                    });
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].status, "success");
  EXPECT_NE(results[0].text().find("单票上限"), std::string::npos) << results[0].text();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].text().rfind("[模拟模型] 工具 read_file 返回了", 0), 0u) << answers[1].text();
  agent::runner::reset_skills_cache();
}

// ---- strategies -------------------------------------------------------------------------

// The desktop's sync pulls every shipped strategy into the store, replacing
// (and archiving) what was there, with the metadata the store reads, and
// each script loads in the strategy worker.
TEST_F(DevCloudTest, SyncPullsTheShippedStrategies) {
  strategy::HostConfig cfg;
  cfg.program_dir = MARLO_STRATEGIES_DIR;
  testing::ScopedHook host(strategy::set_host_config, cfg, std::nullopt);
  testing::ScopedBackendUrl backend(base);
  testing::write_text(root / "auth_token", testing::user_jwt("alice") + "\n");

  const fs::path shipped = fs::path(MARLO_STRATEGIES_DIR) / "builtin";
  const fs::path store = paths::builtin_strategies_root() / "_builtin";
  std::vector<std::string> keys;
  for (const auto& e : fs::directory_iterator(shipped)) keys.push_back(e.path().filename().string());
  ASSERT_GE(keys.size(), 4u);
  for (const auto& key : keys) {  // an older copy of each, which the sync must replace
    testing::write_text(store / key / "meta.json", R"({"version": "v0"})");
    testing::write_text(store / key / "strategy.py", "# stale " + key + "\n");
  }

  EXPECT_EQ(strategy::sync_user_strategies(), static_cast<int>(keys.size()));
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    EXPECT_EQ(testing::read_text(store / key / "strategy.py"), testing::read_text(shipped / key / "strategy.py"));
    EXPECT_EQ(testing::read_text(store / key / "strategy.md"), testing::read_text(shipped / key / "strategy.md"));
    EXPECT_EQ(testing::read_text(store / key / "history" / "v0.py"), "# stale " + key + "\n");
    const Json want = Json::parse(testing::read_text(shipped / key / "meta.json"));
    const Json got = Json::parse(testing::read_text(store / key / "meta.json"));
    for (const char* field : {"name", "version", "timeframe", "default_params"}) EXPECT_EQ(got[field], want[field]) << field;
    EXPECT_EQ(got["tags"], Json::array({want["tags"][0]}));
    EXPECT_NO_THROW(strategy::load_strategy(key));
  }
  strategy::clear_strategy_cache();
  strategy::shutdown_workers();
}

}  // namespace
}  // namespace marlo
