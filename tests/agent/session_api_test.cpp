/*
 * Exercises the agent session routes under /api/agent/sessions against a FakeCloud whose session
 * service is FakeSessionCloud, while writing and reading the local session store directly through
 * session_store. Each test prepares local files, cloud state or scripted cloud failures, sends
 * requests as user u1, and then checks the reply, the local file and the operations the fake
 * served. The cases cover login, key checks made before any cloud call, merging of local and cloud
 * copies when opening and listing, fallback to local data when the cloud fails, and write routes
 * that leave the local file untouched when the cloud does not agree.
 */
#include <gtest/gtest.h>

#include "agent/session_api.hpp"
#include "agent/session_store.hpp"
#include "core/paths.hpp"
#include "fake_session_cloud.hpp"
#include "support/app_runner.hpp"
#include "support/fake_cloud.hpp"
#include "support/jwt_builder.hpp"
#include "support/scoped.hpp"
#include "support/temp_data_root.hpp"

namespace marlo {
namespace {

namespace store = agent::session_store;
using testing::FakeReply;

// One exchange as two messages, so each turn adds 2 to a message count: two turns give 4.
Json turn(const std::string& user, const std::string& assistant) {
  return Json::array({Json{{"role", "user"}, {"content", user}}, Json{{"role", "assistant"}, {"content", assistant}}});
}

class SessionApiTest : public ::testing::Test {
 protected:
  // Points the app's backend at the fake cloud and turns the agent off.
  static app::AppOptions options(const testing::FakeCloud& c) {
    app::AppOptions o;
    o.backend_url = c.url();
    o.enable_agent = false;
    return o;
  }
  Headers auth() const {
    Headers h;
    h.set("Authorization", testing::bearer(testing::user_jwt("u1")));
    return h;
  }
  testing::ClientResponse send(const std::string& method, const std::string& target, const Json& body = nullptr) {
    // A null body is sent as an empty string, not as the text null.
    return app.client().send(method, target, body.is_null() ? std::string() : dump_json(body), auth());
  }

  // Members are built in declaration order. cloud comes before sessions, which registers its
  // fallback on it, and both come before app, whose options read cloud.url().
  testing::TempDataRoot root;
  testing::ScopedEnv api_base{"MARLO_AGENT_API_BASE", std::nullopt};
  testing::FakeCloud cloud;
  testing::FakeSessionCloud sessions{cloud};
  testing::AppRunner app{options(cloud)};
  // Same user and live mode as the token from auth(), so direct store calls see the files the
  // routes use.
  Identity id{"u1", "live", "", ""};
};

TEST_F(SessionApiTest, EveryRouteNeedsTheRequestsOwnLogin) {
  const char* routes[][2] = {{"GET", "/api/agent/sessions"},
                             {"GET", "/api/agent/sessions/web:a"},
                             {"DELETE", "/api/agent/sessions/web:a"},
                             {"POST", "/api/agent/sessions/web:a/messages"},
                             {"PUT", "/api/agent/sessions/web:a/title"}};
  for (const auto& r : routes) {
    // Each route is sent with no Authorization header.
    auto resp = app.client().send(r[0], r[1], "{}");
    EXPECT_EQ(resp.status, 401) << r[0] << " " << r[1];
    EXPECT_EQ(resp.json()["msg"], "请先登录");
  }
  // Login is checked before any cloud request is made.
  EXPECT_TRUE(cloud.requests().empty());
}

// %20 and %2F are decoded before the key check, so the messages show a space and a slash, while +
// stays as is in a path. 201 characters exceed the 200 limit.
TEST_F(SessionApiTest, BadKeysAreRefusedBeforeTheCloudIsAsked) {
  const Json append{{"messages", turn("a", "b")}};
  struct Case {
    std::string method, target;
    Json body;
    std::string msg;
  } cases[] = {
      {"GET", "/api/agent/sessions/web:a/b", nullptr, "session key has illegal chars: web:a/b"},
      {"GET", "/api/agent/sessions/web%20a", nullptr, "session key has illegal chars: web a"},
      {"DELETE", "/api/agent/sessions/" + std::string(201, 'k'), nullptr, "session key too long (>200)"},
      {"POST", "/api/agent/sessions/a/../b/messages", append, ""},
      {"POST", "/api/agent/sessions/x%2Fy/messages", append, "session key has illegal chars: x/y"},
      {"PUT", "/api/agent/sessions/we+b/title", Json{{"title", "t"}}, "session key has illegal chars: we+b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = send(c.method, c.target, c.body);
    // Some targets may be refused by routing instead of by the key check, so any of these statuses
    // counts; a message is asserted only when the case names one.
    EXPECT_TRUE(r.status == 400 || r.status == 404 || r.status == 405) << r.status << " " << r.body;
    if (!c.msg.empty()) {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.json()["msg"], c.msg);
    }
  }
  // No case reached the fake session service.
  EXPECT_TRUE(sessions.ops().empty());
}

TEST_F(SessionApiTest, OpeningASessionNeverReplacesLocalTurnsWithAnOlderCloudCopy) {
  // Two turns locally (the second written by a chat worker, not yet mirrored);
  // the cloud still holds the first.
  store::append_messages(id, "web:s", turn("q1", "a1"));
  // The local copy ends with 4 messages, while the cloud copy holds 2 and an old updated_at.
  store::append_messages(id, "web:s", turn("q2", "a2"));
  sessions.put("web:s", Json{{"title", "cloud"},
                             {"messages", turn("q1", "a1")},
                             {"updated_at", "2000-01-01T00:00:00+08:00"}});
  auto r = send("GET", "/api/agent/sessions/web:s");
  ASSERT_EQ(r.status, 200) << r.body;
  // The older, shorter cloud copy is not used: both the reply and the local file keep 4 messages.
  EXPECT_EQ(r.json()["data"]["messages"].size(), 4u);
  EXPECT_EQ(store::load_session(id, "web:s")["messages"].size(), 4u);
  auto up = sessions.session("web:s");
  ASSERT_TRUE(up);
  EXPECT_EQ((*up)["messages"].size(), 4u) << "the local copy is sent up instead";

  // A cloud copy that is newer and longer wins, with its own title source.
  Json newer = *up;
  // Five messages and a far-future updated_at make the cloud copy both newer and longer.
  newer["messages"].push_back(Json{{"role", "user"}, {"content", "from another device"}});
  newer["updated_at"] = "2999-01-01T00:00:00+08:00";
  newer["title"] = "named on phone";
  newer["title_source"] = "user";
  sessions.put("web:s", newer);
  r = send("GET", "/api/agent/sessions/web:s");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["data"]["title"], "named on phone");
  // The local file takes the cloud's 5 messages along with its title.
  EXPECT_EQ(store::load_session(id, "web:s")["messages"].size(), 5u);
  // This rename returns false once the cloud copy, with title_source user, has been adopted
  // locally.
  EXPECT_FALSE(store::rename_session(id, "web:s", "ai", "ai", std::vector<std::string>{"auto_truncated"}));
}

TEST_F(SessionApiTest, OpeningFallsBackToTheLocalFile) {
  store::append_messages(id, "web:l", turn("local", "only"));
  struct Case {
    const char* name;
    FakeReply reply;
  } cases[] = {
      {"cloud down", FakeReply::text("bad gateway", 502)},
      {"cloud refuses", FakeReply::refused("no such session", 404)},
      {"cloud data not an object", FakeReply::ok(Json::array())},
  };
  // Under each failure the local copy is still served, and a key with no local file gets 404
  // "session not found".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // script replaces the previous case's reply for get.
    sessions.script("get", c.reply);
    auto r = send("GET", "/api/agent/sessions/web:l");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["data"]["messages"][0]["content"], "local");
    auto missing = send("GET", "/api/agent/sessions/web:nothing");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.json()["msg"], "session not found");
  }
}

TEST_F(SessionApiTest, WriteRoutesLeaveTheLocalFileAloneWhenTheCloudDoesNotAgree) {
  store::append_messages(id, "web:w", turn("keep", "me"));
  // The session file name has the key's colon percent-encoded; its bytes are the reference for
  // every pairing below.
  const std::string before = testing::read_text(paths::sessions_root(id) / "web%3Aw.jsonl");
  struct Route {
    const char* op;
    std::string method, target;
    Json body;
  } routes[] = {
      {"append", "POST", "/api/agent/sessions/web:w/messages", Json{{"messages", turn("x", "y")}}},
      {"delete", "DELETE", "/api/agent/sessions/web:w", nullptr},
      {"rename", "PUT", "/api/agent/sessions/web:w/title", Json{{"title", "new"}}},
  };
  struct Outcome {
    const char* name;
    FakeReply reply;
    int status;
    std::string msg;
  } outcomes[] = {
      {"unreachable", FakeReply::text("<html>", 500), 502, ""},
      {"refused", FakeReply::refused("配额已满"), 400, "配额已满"},
      {"refused without text", FakeReply::json(Json{{"code", 500}}), 400, "云端会话失败"},
  };
  // Three routes times three outcomes. A non-JSON 500 becomes 502, a refusal passes its msg
  // through with 400, and a JSON error with no msg gets a fixed message. Every pairing must leave
  // the file identical.
  for (const auto& route : routes) {
    for (const auto& o : outcomes) {
      SCOPED_TRACE(std::string(route.op) + " / " + o.name);
      sessions.script(route.op, o.reply);
      auto r = send(route.method, route.target, route.body);
      EXPECT_EQ(r.status, o.status) << r.body;
      if (!o.msg.empty()) {
        EXPECT_EQ(r.json()["msg"], o.msg);
      }
      EXPECT_EQ(testing::read_text(paths::sessions_root(id) / "web%3Aw.jsonl"), before);
      // Drops the override so only one failure is scripted at a time.
      sessions.clear_script(route.op);
    }
  }
}

TEST_F(SessionApiTest, AppendRouteChecksItsBody) {
  struct Case {
    std::string body;
    std::string msg;
  } cases[] = {
      {"[1]", "请求体必须是 JSON 对象"},
      {R"({"messages": []})", "messages 必须是 1~8 条"},
      {R"({"messages": "hi"})", "messages 必须是 1~8 条"},
      {dump_json(Json{{"messages", Json(std::vector<Json>(9, Json{{"role", "user"}, {"content", "x"}}))}}),
       "messages 必须是 1~8 条"},
      {R"({"messages": ["hi"]})", "message 必须是对象"},
      {R"({"messages": [{"role": "system", "content": "x"}]})", "role 只能是 user 或 assistant"},
      {R"({"messages": [{"role": "tool", "content": "x"}]})", "role 只能是 user 或 assistant"},
      {R"({"messages": [{"role": "user", "content": "  "}]})", "content 必填"},
      {R"({"messages": [{"role": "user", "content": 5}]})", "content 必填"},
      {dump_json(Json{{"messages", Json::array({Json{{"role", "user"}, {"content", std::string(80001, 'x')}}})}}),
       "content 过长"},
  };
  // The body checks cover 1 to 8 messages, object items, role user or assistant, and non-blank
  // string content; 80001 characters of content is too long.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    auto r = app.client().send("POST", "/api/agent/sessions/web:v/messages", c.body, auth());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["msg"], c.msg);
  }
  // Invalid bodies never reach the cloud.
  EXPECT_TRUE(sessions.ops().empty());

  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "字";
  // The role " assistant " and the asset " crypto " get trimmed, and the extra field is dropped
  // from the stored message.
  Json ok_body{{"messages", Json::array({Json{{"role", " assistant "}, {"content", "board item"}, {"extra", 1}},
                                         Json{{"role", "user"}, {"content", forty}}})},
               {"asset", " crypto "}};
  auto r = send("POST", "/api/agent/sessions/web:v/messages", ok_body);
  ASSERT_EQ(r.status, 200) << r.body;
  Json s = store::load_session(id, "web:v");
  ASSERT_EQ(s["messages"].size(), 2u);
  EXPECT_EQ(s["messages"][0], (Json{{"role", "assistant"}, {"content", "board item"}}));
  std::string thirty;
  for (int i = 0; i < 30; ++i) thirty += "字";
  // The title comes from the 40-character user message, cut to its first 30 characters plus "..."
  // and counted in characters, not bytes; the leading assistant message is not used.
  EXPECT_EQ(s["title"], thirty + "...");
  EXPECT_EQ(s["asset"], "crypto");
  // The cloud received the same two messages.
  EXPECT_EQ(sessions.session("web:v").value()["messages"].size(), 2u);
}

TEST_F(SessionApiTest, TitleAndDeleteRoutes) {
  store::append_messages(id, "web:t", turn("a", "b"));
  struct Case {
    Json body;
    std::string source;
  } cases[] = {
      {Json{{"title", "mine"}}, "user"},
      {Json{{"title", "gen"}, {"source", " ai "}}, "ai"},
      {Json{{"title", "fixed?"}, {"source", "fixed"}}, "user"},
      {Json{{"title", ""}, {"source", "auto_truncated"}}, "auto_truncated"},
  };
  // A missing source gives user, " ai " trims to ai, an unrecognised source falls back to user,
  // and auto_truncated keeps an empty title.
  for (const auto& c : cases) {
    auto r = send("PUT", "/api/agent/sessions/web:t/title", c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["msg"], "updated");
    Json meta = *store::read_session_metadata(id, "web:t");
    EXPECT_EQ(meta["metadata"]["title_source"], c.source);
    EXPECT_EQ(meta["metadata"]["title"], c.body["title"]);
    EXPECT_EQ(sessions.session("web:t").value()["title_source"], c.source);
  }
  // A title that is not a string is refused with this message.
  EXPECT_EQ(send("PUT", "/api/agent/sessions/web:t/title", Json{{"title", 5}}).json()["msg"], "title must be string");

  // The first delete reports true and removes the local file; the second reports false.
  auto del = send("DELETE", "/api/agent/sessions/web:t");
  ASSERT_EQ(del.status, 200);
  EXPECT_EQ(del.json()["data"]["deleted"], true);
  EXPECT_FALSE(store::session_jsonl_exists(id, "web:t"));
  del = send("DELETE", "/api/agent/sessions/web:t");
  EXPECT_EQ(del.json()["data"]["deleted"], false);
}

TEST_F(SessionApiTest, ListingSeedsLocalSessionsTheCloudLacksOrHasOlder) {
  store::append_messages(id, "web:one", turn("1", "1"));
  // web:two is bound to a project key; web:one is not.
  store::AppendOptions bound;
  bound.project_key = "stocks/AAPL.US-Apple";
  store::append_messages(id, "web:two", turn("2", "2"), bound);

  // Empty cloud: everything is seeded and the list comes back from the cloud.
  auto r = send("GET", "/api/agent/sessions");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["data"].size(), 2u);
  // keys() is sorted, so the expected order is fixed.
  EXPECT_EQ(sessions.keys(), (std::vector<std::string>{"web:one", "web:two"}));
  auto ops = sessions.ops();
  // A list, then a seed of the two sessions the cloud lacked, then a second list that supplies the
  // reply.
  EXPECT_EQ(ops, (std::vector<std::string>{"list", "seed", "list"}));

  // In step: no seed. A local rename makes the session newer: seeded again.
  r = send("GET", "/api/agent/sessions");
  // The copies are in step: one more list and no seed, four operations so far.
  EXPECT_EQ(sessions.ops().size(), 4u);
  Json cloud_two = sessions.session("web:two").value();
  cloud_two["updated_at"] = "2000-01-01T00:00:00+08:00";
  sessions.put("web:two", cloud_two);
  // The backdated cloud copy plus a local rename make the local copy newer, so the next list seeds
  // again.
  store::rename_session(id, "web:two", "renamed here", "user", std::nullopt, false);
  // The project key is padded with encoded spaces, yet the reply still holds exactly web:two.
  r = send("GET", "/api/agent/sessions?project_key=%20stocks/AAPL.US-Apple%20");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.json()["data"].size(), 1u);
  EXPECT_EQ(r.json()["data"][0]["title"], "renamed here");
  // ops[4] is the list and ops[5] the seed.
  EXPECT_EQ(sessions.ops()[5], "seed");

  // Cloud away: the local list, filtered the same way.
  sessions.script("list", FakeReply::text("down", 503));
  // With list failing, the local list is served, filtered by the same project key.
  r = send("GET", "/api/agent/sessions?project_key=stocks/AAPL.US-Apple");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.json()["data"].size(), 1u);
  EXPECT_EQ(r.json()["data"][0]["key"], "web:two");
  // One turn gives two messages.
  EXPECT_EQ(r.json()["data"][0]["message_count"], 2);
}

}  // namespace
}  // namespace marlo
