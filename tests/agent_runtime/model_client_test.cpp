// The chat-completions client against the scripted gateway on loopback:
// streamed turns in odd-sized writes, and every way a call can fail.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "agent/runtime/model_client.hpp"
#include "agent_runtime/fake_gateway.hpp"
#include "support/fake_cloud.hpp"

namespace marlo::agent::runtime {
namespace {

using marlo::testing::cut_pieces;
using marlo::testing::delta_chunk;
using marlo::testing::FakeGateway;
using marlo::testing::GatewayReply;

class ModelClientTest : public ::testing::Test {
 protected:
  ModelSettings settings(std::chrono::milliseconds idle = std::chrono::milliseconds(2000)) {
    ModelSettings s;
    // The trailing slash is intentional. Requests must still reach /api/llm/chat/completions,
    // which the request checks below rely on.
    s.base_url = gw.url() + "/";
    s.api_key = "jwt-token";
    s.temperature = 0.0;
    s.max_tokens = 8192;
    s.headers.set("X-Marlo-Thinking", "enabled");
    // Defaults to 2 s; the failure cases pass 300 ms so that the stall case ends quickly.
    s.idle_timeout = idle;
    return s;
  }
  ModelRequest hello() {
    ModelRequest r;
    r.messages = {Message::system("sys"), Message::user("你好")};
    return r;
  }
  FakeGateway gw;
};

// One turn with reasoning in both field names, content with multi-byte
// characters, two interleaved tool calls (one without id, one whose
// arguments lack the closing brace), a usage-only chunk and a finish reason.
std::vector<Json> rich_turn() {
  // Nine JSON frames in all. The last one has an empty choices array and carries only usage.
  return {
      delta_chunk(Json{{"role", "assistant"}, {"reasoning_content", "先想"}}),
      delta_chunk(Json{{"reasoning", "一下"}}),
      delta_chunk(Json{{"content", "看看 📈 "}}),
      delta_chunk(Json{{"tool_calls", Json::array({Json{{"index", 0}, {"id", "call_x"}, {"type", "function"},
                                                         {"function", Json{{"name", "marlo_api"}, {"arguments", ""}}}}})}}),
      delta_chunk(Json{{"tool_calls", Json::array({Json{{"index", 1}, {"function", Json{{"name", "web_search"}, {"arguments", "{\"query\":"}}}}})}}),
      delta_chunk(Json{{"tool_calls", Json::array({Json{{"index", 0}, {"function", Json{{"arguments", "{\"endpoint\":\"/api/trade/x\""}}}}})}}),
      delta_chunk(Json{{"tool_calls", Json::array({Json{{"index", 1}, {"function", Json{{"arguments", "\"英伟达\"}"}}}}})}}),
      delta_chunk(Json::object(), "tool_calls"),
      Json{{"id", "chatcmpl-1"}, {"choices", Json::array()}, {"usage", Json{{"prompt_tokens", 10}}}},
  };
}

TEST_F(ModelClientTest, StreamsATurnUnderOddSizedWrites) {
  // Piece sizes that split frames, "\n\n" separators and 3- and 4-byte characters.
  for (size_t piece : {0, 1, 2, 3, 5, 7, 64}) {
    gw.push(GatewayReply::sse(rich_turn(), piece));
    ModelClient client(settings());
    std::string streamed_content, streamed_reasoning;
    int chunks = 0;
    Message m = client.stream(hello(), [&](const ModelChunk& c) {
      ++chunks;
      streamed_content += c.content;
      streamed_reasoning += c.reasoning;
    });
    SCOPED_TRACE("piece size " + std::to_string(piece));
    // The test expects one callback per JSON frame: nine for rich_turn, with none for [DONE].
    EXPECT_EQ(chunks, 9);
    EXPECT_EQ(m.text(), "看看 📈 ");
    EXPECT_EQ(streamed_content, m.text());
    // Reasoning from both field names is joined in the order it arrived.
    EXPECT_EQ(m.reasoning, "先想一下");
    EXPECT_EQ(streamed_reasoning, m.reasoning);
    EXPECT_EQ(m.finish_reason, "tool_calls");
    ASSERT_EQ(m.tool_calls.size(), 2u);
    EXPECT_EQ(m.tool_calls[0].id, "call_x");
    EXPECT_EQ(m.tool_calls[0].name, "marlo_api");
    // Call 0 receives an empty fragment and then one that lacks the closing brace; parse_arguments
    // must still yield the object.
    EXPECT_EQ(parse_arguments(m.tool_calls[0].arguments), Json({{"endpoint", "/api/trade/x"}}));
    EXPECT_EQ(m.tool_calls[1].name, "web_search");
    // The stream never gave call 1 an id, so the test only requires a non-empty one.
    EXPECT_FALSE(m.tool_calls[1].id.empty());
    EXPECT_EQ(parse_arguments(m.tool_calls[1].arguments), Json({{"query", "英伟达"}}));
  }
}

TEST_F(ModelClientTest, RequestCarriesSettingsHeadersAndReasoningBack) {
  gw.push(GatewayReply::sse({delta_chunk(Json{{"content", "ok"}}, "stop")}));
  ModelClient client(settings());
  ModelRequest req = hello();
  // An earlier turn with empty text, reasoning and a call must go back with null content, its
  // reasoning_content and the call's arguments string.
  Message earlier = Message::assistant("");
  earlier.reasoning = "上一轮的思考";
  earlier.tool_calls = {ToolCall{"c1", "ls", "{}"}};
  req.messages.push_back(earlier);
  req.messages.push_back(Message::tool("c1", "ls", "/reports/"));
  req.tools = Json::array({Json{{"type", "function"}, {"function", Json{{"name", "ls"}}}}});
  client.stream(req, nullptr);

  auto reqs = gw.requests("/api/llm/chat/completions");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers.value_or("Authorization"), "Bearer jwt-token");
  EXPECT_EQ(reqs[0].headers.value_or("X-Marlo-Thinking"), "enabled");
  Json body = Json::parse(reqs[0].body);
  // model is not set in settings, so the body carries auto.
  EXPECT_EQ(body["model"], "auto");
  EXPECT_EQ(body["temperature"], 0.0);
  EXPECT_EQ(body["max_tokens"], 8192);
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["messages"][1]["content"], "你好");
  const Json& a = body["messages"][2];
  EXPECT_EQ(a["reasoning_content"], "上一轮的思考");
  EXPECT_TRUE(a["content"].is_null());
  EXPECT_EQ(a["tool_calls"][0]["function"]["arguments"], "{}");
  EXPECT_EQ(body["messages"][3]["tool_call_id"], "c1");
  EXPECT_EQ(body["tools"].size(), 1u);
}

TEST_F(ModelClientTest, FinishWithoutDoneIsComplete) {
  // Some gateways close the stream after the finish reason without [DONE].
  gw.push(GatewayReply::sse({delta_chunk(Json{{"content", "a"}}), delta_chunk(Json{{"content", "b"}}, "length")}, 4,
                            /*done=*/false));
  ModelClient client(settings());
  Message m = client.stream(hello(), nullptr);
  EXPECT_EQ(m.text(), "ab");
  EXPECT_EQ(m.finish_reason, "length");
}

// ---- failures ------------------------------------------------------------------

enum class Want { http, connection, stream_error, response };

// status, kind and text are checked only for the exception type that want names, and text is
// matched as a substring of what().
struct FailureCase {
  const char* name;
  std::function<GatewayReply()> reply;
  Want want;
  int status = 0;
  ModelConnectionError::Kind kind = ModelConnectionError::Kind::other;
  const char* text = "";
};

TEST_F(ModelClientTest, Failures) {
  using K = ModelConnectionError::Kind;
  // Each case queues one reply and uses a 300 ms idle time-out. A stream ending with neither a
  // finish reason nor [DONE] must count as dropped, unlike the complete stream in
  // FinishWithoutDoneIsComplete. A 200 response carrying a refusal body must come back as a
  // response error.
  std::vector<FailureCase> cases = {
      {"login expired", [] { return GatewayReply::json(Json{{"code", 401}, {"msg", "未登录或 Token 已过期"}}, 401); },
       Want::http, 401, K::other, "未登录或 Token 已过期"},
      {"server error", [] { return GatewayReply::json(Json{{"error", "upstream exploded"}}, 500); }, Want::http, 500,
       K::other, "upstream exploded"},
      {"dropped mid-stream",
       [] {
         GatewayReply r = GatewayReply::sse({delta_chunk(Json{{"content", "半句"}})}, 5, false);
         r.drop = true;
         return r;
       },
       Want::connection, 0, K::dropped},
      {"stall past the idle time-out",
       [] {
         // Eight-byte pieces with a 20 s stall before the third piece, so the 300 ms idle time-out
         // has to fire first.
         GatewayReply r = GatewayReply::sse({delta_chunk(Json{{"content", "a"}}, "stop")}, 8);
         r.stall_before = 2;
         r.stall = std::chrono::seconds(20);  // a client without the idle time-out would wait it out
         return r;
       },
       Want::connection, 0, K::idle_timeout},
      {"error event",
       [] {
         GatewayReply r;
         r.pieces = {marlo::testing::sse_frame(delta_chunk(Json{{"content", "a"}})),
                     "event: error\ndata: {\"error\":{\"message\":\"model overloaded\"}}\n\n"};
         return r;
       },
       Want::stream_error, 0, K::other, "model overloaded"},
      {"error object in a data line",
       [] {
         GatewayReply r;
         r.pieces = {"data: {\"error\":{\"message\":\"rate limited\",\"code\":429}}\n\n"};
         return r;
       },
       Want::stream_error, 0, K::other, "rate limited"},
      {"login refusal with HTTP 200 keeps its text",
       [] { return GatewayReply::json(Json{{"code", 401}, {"msg", "未登录或 Token 已过期"}}, 200); },
       Want::response, 0, K::other, "未登录或 Token 已过期"},
      {"stream ends with neither finish reason nor [DONE]",
       [] { return GatewayReply::sse({delta_chunk(Json{{"content", "a"}})}, 0, false); }, Want::connection, 0,
       K::dropped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gw.push(c.reply());
    ModelClient client(settings(std::chrono::milliseconds(300)));
    try {
      client.stream(hello(), nullptr);
      ADD_FAILURE() << "no error";
    } catch (const ModelHttpError& e) {
      EXPECT_EQ(c.want, Want::http);
      EXPECT_EQ(e.status, c.status);
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    } catch (const ModelConnectionError& e) {
      EXPECT_EQ(c.want, Want::connection) << e.what();
      EXPECT_EQ(static_cast<int>(e.kind), static_cast<int>(c.kind)) << e.what();
    } catch (const ModelStreamError& e) {
      EXPECT_EQ(c.want, Want::stream_error);
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    } catch (const ModelResponseError& e) {
      EXPECT_EQ(c.want, Want::response) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
      // e.body holds the gateway's raw answer.
      EXPECT_EQ(Json::parse(e.body)["msg"], c.text) << "the gateway's answer is kept";
    }
  }
}

// Whatever builds the settings, the client itself never sends a header
// value that ends the line and starts another header.
TEST_F(ModelClientTest, RefusesHeaderValuesWithLineBreaksOrNul) {
  // Each case corrupts one header name, header value or the key. Constructing the client must
  // throw before anything is sent.
  struct Case {
    const char* name;
    std::function<void(ModelSettings&)> spoil;
  } cases[] = {
      {"CRLF in a value", [](ModelSettings& s) { s.headers.set("X-Marlo-Agent-Session", "web:a\r\nX-Evil: 1"); }},
      {"bare LF in a value", [](ModelSettings& s) { s.headers.set("X-Marlo-Provider-Blacklist", "a\nX-Evil: 1"); }},
      {"NUL in a value", [](ModelSettings& s) { s.headers.set("X-Marlo-Agent-Session", std::string("a\0b", 3)); }},
      {"CR in the API key", [](ModelSettings& s) { s.api_key = "jwt\rX-Evil: 1"; }},
      {"colon in a name", [](ModelSettings& s) { s.headers.set("X-Evil: 1\r\nX-A", "v"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelSettings s = settings();
    c.spoil(s);
    EXPECT_THROW(ModelClient{s}, std::invalid_argument);
  }
  // Construction threw in every case, so the gateway recorded no request.
  EXPECT_TRUE(gw.requests().empty());
}

TEST_F(ModelClientTest, RefusedConnection) {
  ModelSettings s = settings();
  s.base_url = "http://127.0.0.1:" + std::to_string(marlo::testing::FakeCloud::closed_port()) + "/api/llm";
  try {
    ModelClient(s).stream(hello(), nullptr);
    FAIL();
  } catch (const ModelConnectionError& e) {
    // A failed connect is its own kind, distinct from dropped and idle_timeout.
    EXPECT_EQ(e.kind, ModelConnectionError::Kind::connect);
    EXPECT_STREQ(e.type_name(), "APIConnectionError");
  }
}

TEST_F(ModelClientTest, CancelStopsAStalledStreamPromptly) {
  GatewayReply r = GatewayReply::sse({delta_chunk(Json{{"content", "a"}}, "stop")}, 8);
  // The stall before the second piece and the idle time-out are both 30 s, so only the cancel 150
  // ms in can end the call. Finishing in under 15 s shows that neither was waited out.
  r.stall_before = 1;
  r.stall = std::chrono::seconds(30);
  gw.push(r);
  ModelClient client(settings(std::chrono::seconds(30)));
  CancelToken cancel;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    cancel.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(client.stream(hello(), nullptr, &cancel), CancelledError);
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << "waited for the stalled stream";
}

TEST_F(ModelClientTest, CompleteReadsTheWholeMessage) {
  gw.push(GatewayReply::json(Json{
      {"id", "c-9"},
      {"choices", Json::array({Json{{"finish_reason", "stop"},
                                    {"message", Json{{"role", "assistant"}, {"content", "腾讯止损方案"},
                                                     {"reasoning_content", "短标题"}}}}})}}));
  // The second reply has no choices, so the second complete() must throw a response error.
  gw.push(GatewayReply::json(Json{{"choices", Json::array()}}));
  ModelClient client(settings());
  Message m = client.complete(hello());
  EXPECT_EQ(m.text(), "腾讯止损方案");
  EXPECT_EQ(m.reasoning, "短标题");
  EXPECT_EQ(m.finish_reason, "stop");
  // complete() sends stream set to false.
  EXPECT_EQ(Json::parse(gw.requests("/api/llm/chat/completions")[0].body)["stream"], false);
  EXPECT_THROW(client.complete(hello()), ModelResponseError);
}

}  // namespace
}  // namespace marlo::agent::runtime
