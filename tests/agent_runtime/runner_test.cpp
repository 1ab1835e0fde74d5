// The product's agent construction: gateway headers, the trimming
// middleware with the preference block, the preference block itself, and a
// whole build_agent run against the scripted gateway.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "agent/preferences_api.hpp"
#include "core/base64.hpp"
#include "agent/runner/runner.hpp"
#include "agent/runner/skills_backend.hpp"
#include "agent/runner/trimming.hpp"
#include "agent_runtime/fake_gateway.hpp"
#include "core/paths.hpp"
#include "core/utf8.hpp"
#include "support/scoped.hpp"
#include "support/temp_data_root.hpp"

namespace marlo::agent::runner {
namespace {

using runtime::Message;

TEST(ModelHeaders, Table) {
  // Each case sets only the dump variable, the query and the blacklist, then checks just the
  // headers listed in want. A std::nullopt there means the header must be absent. So an empty
  // query or blacklist drops its header, and the dump header appears only when MARLO_DUMP_PROMPT
  // is exactly "1".
  const std::string long_query(3000, 'a');
  std::string long_zh;
  // Each of these characters is several bytes in UTF-8, so this string checks that the cap cuts on
  // character boundaries, while the 'a' string checks the plain count.
  for (int i = 0; i < 1500; ++i) long_zh += "股";
  struct Case {
    const char* name;
    std::string query, blacklist;
    const char* dump;
    std::map<std::string, std::optional<std::string>> want;
  } cases[] = {
      {"plain", "你好", "", nullptr,
       {{"X-Marlo-Agent-Backend", "deepagents"}, {"X-Marlo-Agent-Session", "web:ab12cd34"},
        {"X-Marlo-Thinking", "enabled"}, {"X-Marlo-User-Query", "5L2g5aW9"}, {"X-Marlo-Dump-Prompt", std::nullopt},
        {"X-Marlo-Provider-Blacklist", std::nullopt}}},
      {"empty query and blacklist", "", "", nullptr, {{"X-Marlo-User-Query", std::nullopt}}},
      {"blacklist and dump", "q", "openai,anthropic", "1",
       {{"X-Marlo-Provider-Blacklist", "openai,anthropic"}, {"X-Marlo-Dump-Prompt", "1"}}},
      {"dump only for exactly 1", "q", "", "true", {{"X-Marlo-Dump-Prompt", std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ScopedEnv sets or unsets the variable for this iteration only, so one case's value cannot
    // leak into the next case or into later tests.
    marlo::testing::ScopedEnv dump("MARLO_DUMP_PROMPT", c.dump ? std::optional<std::string>(c.dump) : std::nullopt);
    BuildAgentArgs a;
    a.session_key = "web:ab12cd34";
    a.user_query = c.query;
    a.provider_blacklist = c.blacklist;
    Headers h = model_headers(a);
    for (const auto& [name, value] : c.want) EXPECT_EQ(h.get(name), value) << name;
  }
  // A long query is capped in characters before encoding: the header stays
  // small and decodes to whole characters.
  for (const std::string& q : {long_query, long_zh}) {
    BuildAgentArgs a;
    a.user_query = q;
    // The dereference relies on a non-empty query always producing this header, as the "plain"
    // case shows.
    std::string header = *model_headers(a).get("X-Marlo-User-Query");
    std::optional<std::string> decoded = base64_decode(header);
    ASSERT_TRUE(decoded);
    // utf8::length counts characters, so equality with USER_QUERY_HEADER_CHARS shows the cap is in
    // characters for both inputs, not in bytes.
    EXPECT_EQ(utf8::length(*decoded), USER_QUERY_HEADER_CHARS);
    EXPECT_TRUE(utf8::is_valid(*decoded));
    // The same bound holds for the multi-byte input, so capping before encoding keeps that header
    // small too.
    EXPECT_LT(header.size(), 4100u);
  }
}

// model_settings strips every trailing slash from the gateway URL (two here) and passes the JWT as
// the API key. It also fixes the model name, a zero temperature, the token limit and a 180-second
// idle timeout.
TEST(ModelSettingsOfAgent, Values) {
  BuildAgentArgs a;
  a.gateway_url = "http://127.0.0.1:5011/api/llm//";
  a.user_jwt = "tok";
  runtime::ModelSettings s = model_settings(a);
  EXPECT_EQ(s.base_url, "http://127.0.0.1:5011/api/llm");
  EXPECT_EQ(s.api_key, "tok");
  EXPECT_EQ(s.model, "auto");
  EXPECT_EQ(s.temperature, 0.0);
  EXPECT_EQ(s.max_tokens, 8192);
  EXPECT_EQ(s.idle_timeout, std::chrono::seconds(180));
  // The thread id is "u" plus the user id, a colon and the session key, so each user's sessions
  // get separate checkpoint threads.
  EXPECT_EQ(checkpoint_thread_id("123", "web:ab12cd34"), "u123:web:ab12cd34");
}

// ---- trimming ---------------------------------------------------------------------

const std::string BLOCK = preferences_block_for("## 风险偏好\n\n- 单票不超过 10%\n\n");

// Each round adds four messages: a numbered question, an assistant tool call, the tool result
// under the same call id, and a numbered answer. So 60 rounds give 241 messages with the system
// message.
std::vector<Message> long_history(int turns, size_t chars_per_message) {
  std::vector<Message> ms = {Message::system("system prompt")};
  for (int i = 0; i < turns; ++i) {
    ms.push_back(Message::user("问题" + std::to_string(i) + " " + std::string(chars_per_message, 'q')));
    Message a = Message::assistant("");
    a.tool_calls = {{"c" + std::to_string(i), "marlo_api", "{}"}};
    ms.push_back(a);
    ms.push_back(Message::tool("c" + std::to_string(i), "marlo_api", std::string(chars_per_message, 'r')));
    ms.push_back(Message::assistant("回答" + std::to_string(i)));
  }
  return ms;
}

int count_marker(const std::vector<Message>& ms) {
  int n = 0;
  // The comparison converts to 0 or 1, so a message holding the marker more than once still counts
  // once.
  for (const auto& m : ms) n += m.text().find(PREFERENCE_MARKER) != std::string::npos;
  return n;
}

// Two 4000-character bodies per round over 60 rounds is far above TRIM_MAX_TOKENS. Trimming must
// drop old rounds while keeping the system message first and the last answer last.
TEST(Trimming, KeepsRecentHistoryWithinBudgetFromAUserMessage) {
  std::vector<Message> ms = long_history(60, 4000);  // ~60 * 2000 tokens
  // This copy of the block is dropped along with the old rounds, so trimming has to re-add exactly
  // one copy.
  ms[1].content = BLOCK + "\n\n" + ms[1].text();     // the first message carried the block
  std::vector<Message> trimmed = ms;
  ASSERT_TRUE(trim_for_model(trimmed, BLOCK));
  // The limit allows the block on top of the budget, plus 10 tokens of slack, because the block is
  // re-inserted after the cut.
  EXPECT_LE(approximate_tokens(trimmed), TRIM_MAX_TOKENS + approximate_tokens(Message::user(BLOCK)) + 10);
  EXPECT_EQ(trimmed[0].role, "system");
  // The kept history must start on a user message, never on an orphaned tool result or reply.
  EXPECT_EQ(trimmed[1].role, "user");
  EXPECT_EQ(trimmed.back().text(), "回答59");
  // The block came back in front of the first remaining user message, once.
  EXPECT_EQ(count_marker(trimmed), 1);
  // rfind at position 0 is a starts-with check: the block, a blank line, then the original
  // question text.
  EXPECT_EQ(trimmed[1].text().rfind(BLOCK + "\n\n问题", 0), 0u);
  // Every kept call still has its result.
  for (size_t i = 0; i < trimmed.size(); ++i)
    if (trimmed[i].has_tool_calls()) {
      // The last kept message is the plain answer "回答59", so i + 1 stays in range for every
      // tool-call message here.
      EXPECT_EQ(trimmed[i + 1].role, "tool");
    }
}

// Each case checks whether trim_for_model reports a change and how many markers result. The block
// is passed with trailing whitespace, which must not stop the "already present" case from being
// detected.
TEST(Trimming, PreferenceBlockCases) {
  struct Case {
    const char* name;
    std::vector<Message> messages;
    bool changed;
    int markers;
  };
  // Its content is an array of parts rather than a string, so the block has to be added as a new
  // part.
  Message structured = Message::user("");
  structured.content = Json::array({Json{{"type", "text"}, {"text", "看图"}}});
  // The unreadable block counts as a preference block, so nothing is added. Its text lacks
  // PREFERENCE_MARKER, hence zero markers.
  std::vector<Case> cases = {
      {"short history without the block gets it", {Message::system("s"), Message::user("hi")}, true, 1},
      {"already present is not added twice", {Message::system("s"), Message::user(BLOCK + "\n\nhi")}, false, 1},
      {"the unreadable marker counts as present",
       {Message::system("s"), Message::user(preferences_unreadable_block() + "\n\nhi")}, false, 0},
      {"no user message: left as is", {Message::system("s"), Message::assistant("a")}, false, 0},
      {"structured content gets a first text part", {Message::system("s"), structured}, true, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Message> ms = c.messages;
    EXPECT_EQ(trim_for_model(ms, BLOCK + "\n  \n"), c.changed);
    EXPECT_EQ(count_marker(ms), c.markers);
    // Only the structured case is checked part by part; the name test picks it out.
    if (std::string(c.name).find("structured") != std::string::npos) {
      ASSERT_EQ(ms[1].content.size(), 2u);
      // The inserted part is the block with its trailing whitespace replaced by one blank line,
      // and the original part follows unchanged.
      EXPECT_EQ(ms[1].content[0]["text"], BLOCK + "\n\n");
      EXPECT_EQ(ms[1].content[1]["text"], "看图");
    }
  }
  std::vector<Message> ms = {Message::system("s"), Message::user("hi")};
  // With no block and a history already under budget, the list is untouched and the call reports
  // false.
  EXPECT_FALSE(trim_for_model(ms, "")) << "no block, nothing to trim: unchanged";
}

TEST(Trimming, FallbackToTheLastMessagesWhenOnlyTheSystemFits) {
  // One huge user message that cannot be cut (structured) leaves only the system.
  Message huge = Message::user("");
  // One structured part of 200000 characters exceeds the budget on its own and cannot be
  // shortened, so no history ending in it fits.
  huge.content = Json::array({Json{{"type", "text"}, {"text", std::string(200000, 'x')}}});
  std::vector<Message> ms = {Message::system("s")};
  for (int i = 0; i < 4; ++i) {
    ms.push_back(Message::user("u" + std::to_string(i)));
    ms.push_back(Message::assistant("a" + std::to_string(i)));
  }
  ms.push_back(huge);
  // The list has ten messages. The fallback keeps the system message plus the last six (a1, u2,
  // a2, u3, a3, huge), which is why ms[1] is "a1".
  ASSERT_TRUE(trim_for_model(ms, ""));
  ASSERT_EQ(ms.size(), 7u) << "the last six messages, and the system message";
  EXPECT_EQ(ms[0].role, "system");
  EXPECT_EQ(ms[1].text(), "a1");
  // A short list where only the system fits stays as it was.
  std::vector<Message> short_list = {Message::system("s"), Message::user("old"), huge};
  // With only three messages, the last six already cover everything, so nothing changes and false
  // is returned.
  EXPECT_FALSE(trim_for_model(short_list, ""));
  // A long single-line user message is cut to what fits.
  std::vector<Message> lines = {Message::system("s"), Message::user(std::string(50000, 'a') + "\n" + "tail line")};
  // The third argument lowers the budget to 100 tokens. The 50000-character line cannot fit, so
  // only the trailing line that fits is kept.
  ASSERT_TRUE(trim_for_model(lines, "", 100));
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].text(), "tail line");
}

// The middleware changes only the request sent to the model. The stored thread must keep the user
// messages without the block.
TEST(Trimming, MiddlewareLeavesTheStoredThreadAlone) {
  marlo::testing::TempDataRoot root;
  auto store = std::make_shared<runtime::CheckpointStore>(root.path() / "c.sqlite");
  // Seeding the thread makes the run append to an existing checkpoint, so the later load covers
  // old and new messages.
  store->append("t", {Message::user("first")});
  std::vector<runtime::ModelRequest> seen;
  runtime::AgentConfig cfg;
  // This stub records each request and answers with no tool calls, so the run makes exactly one
  // model call.
  cfg.model_call = [&](const runtime::ModelRequest& r, const std::function<void(const runtime::ModelChunk&)>&,
                       const runtime::CancelToken*) {
    seen.push_back(r);
    return Message::assistant("ok");
  };
  cfg.checkpoints = store;
  cfg.system_prompt = "sys";
  cfg.middleware = {make_trimming_middleware(BLOCK)};
  runtime::Agent agent(std::move(cfg));
  agent.run("t", {Message::user("second")}, nullptr);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(count_marker(seen[0].messages), 1);
  // None of the stored messages carries the marker, although the request did.
  EXPECT_EQ(count_marker(store->load("t")), 0);
}

// ---- preference block -------------------------------------------------------------

TEST(PreferencesBlock, FromTheUsersDocument) {
  marlo::testing::TempDataRoot root;
  // The first two fields are the user and mode, matching the preferences_path arguments below.
  Identity id{"u1", "sim", "", ""};
  EXPECT_EQ(build_preferences_block(id), "") << "no document";
  const auto path = preferences::preferences_path("u1", "sim");
  // A document holding only whitespace counts as no preferences.
  marlo::testing::write_text(path, "  \n\n");
  EXPECT_EQ(build_preferences_block(id), "") << "blank document";
  marlo::testing::write_text(path, "# 我的交易偏好\n\n## 风险偏好\n\n- 止损偏宽\n\n\n");
  std::string block = build_preferences_block(id);
  // The block opens with a fixed header line, then embeds the document in a markdown fence with
  // its trailing blank lines removed. The block ends with the closing fence.
  EXPECT_EQ(block.rfind("[当前用户交易偏好 — 出方案 (仓位/止损/止盈/策略选型) 必须贴合]\n", 0), 0u);
  EXPECT_NE(block.find("\n```markdown\n# 我的交易偏好\n\n## 风险偏好\n\n- 止损偏宽\n```"), std::string::npos);
  EXPECT_EQ(block.substr(block.size() - 4), "\n```");
  // The same user in another mode reads a different document, and none exists there.
  EXPECT_EQ(build_preferences_block(Identity{"u1", "live", "", ""}), "") << "modes are separate";
  marlo::testing::write_text(path, "bad \xff\xfe bytes");
  // Bytes that are not valid UTF-8 yield the read-failure header instead of an empty string.
  EXPECT_EQ(build_preferences_block(id).rfind("[用户交易偏好: 读取失败]\n", 0), 0u);
}

// ---- build_agent ------------------------------------------------------------------

class BuildAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skills cache is process-wide; clearing it makes this fixture's gateway be fetched on the
    // first build.
    reset_skills_cache();
    gw.set_skills_ok({{"trade-protocol", "---\nname: trade-protocol\ndescription: 交易计划与提醒\n---\n正文\n"},
                      {"im-channel", "---\nname: im-channel\ndescription: 手机渠道\n---\n"}});
    // The factory captures current_view by value, so the one tool reports the view the agent was
    // built with.
    set_tools_factory([](const BuildAgentArgs& a) {
      return std::vector<runtime::Tool>{runtime::make_tool(
          "get_current_view", "view", Json{{"type", "object"}}, [v = a.current_view](const Json&) { return dump_json(v); })};
    });
  }
  void TearDown() override {
    // These hooks and the cache are global, so they are cleared to keep later tests from seeing
    // this fixture's tools or skills.
    set_tools_factory(nullptr);
    set_tools_wrapping(nullptr);
    reset_skills_cache();
  }
  BuildAgentArgs args() {
    BuildAgentArgs a;
    a.gateway_url = gw.url();
    a.user_jwt = "jwt-1";
    a.session_key = "web:ab12cd34";
    // File tools resolve paths such as /reports/a.html under this root, as the read_text check
    // below shows.
    a.workspace_root = paths::user_agent_root("u1");
    a.user_id = "u1";
    a.user_query = "你好";
    a.current_view = Json{{"feature", "holdings"}};
    return a;
  }
  marlo::testing::TempDataRoot root;
  marlo::testing::FakeGateway gw;
};

// The gateway's three scripted replies are used in order: a write into /reports, a write into
// /skills, then plain text that stops the run.
TEST_F(BuildAgentTest, RunsAToolTurnThroughTheComposite) {
  using marlo::testing::delta_chunk;
  // This builds one streaming chunk with a single tool call at index 0, whose arguments are a JSON
  // string.
  auto call = [](const std::string& id, const std::string& name, const Json& args) {
    return delta_chunk(Json{{"tool_calls", Json::array({Json{{"index", 0}, {"id", id},
                                                             {"function", Json{{"name", name}, {"arguments", dump_json(args)}}}}})}});
  };
  gw.push(marlo::testing::GatewayReply::sse(
      {call("c1", "write_file", Json{{"file_path", "/reports/a.html"}, {"content", "<h1>报告</h1>"}}),
       delta_chunk(Json::object(), "tool_calls")},
      11));
  gw.push(marlo::testing::GatewayReply::sse(
      {call("c2", "write_file", Json{{"file_path", "/skills/x/SKILL.md"}, {"content", "x"}}),
       delta_chunk(Json::object(), "tool_calls")}));
  gw.push(marlo::testing::GatewayReply::sse({delta_chunk(Json{{"content", "写好了"}}, "stop")}, 5));

  // The hook always throws, yet the build and run below complete, so a failing wrapping hook does
  // not abort build_agent.
  set_tools_wrapping([](std::vector<runtime::Tool>&, const BuildAgentArgs&) { throw std::runtime_error("no telemetry"); });
  BuildAgentArgs a = args();
  a.preferences_block = BLOCK;
  BuiltAgent built = build_agent(a);
  std::vector<std::pair<std::string, bool>> results;
  built.agent().run(checkpoint_thread_id("u1", a.session_key), {Message::user("写报告")},
                    [&](const runtime::StreamEvent& ev) {
                      if (ev.kind == runtime::StreamEvent::Kind::tool_result)
                        results.emplace_back(ev.message.text(), ev.message.status == "success");
                    });
  // The /reports write succeeds and lands on disk. The /skills write fails with
  // SKILLS_READ_ONLY_MESSAGE, since skills are read-only.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].second);
  EXPECT_EQ(marlo::testing::read_text(a.workspace_root / "reports" / "a.html"), "<h1>报告</h1>");
  EXPECT_EQ(results[1], std::make_pair(std::string(SKILLS_READ_ONLY_MESSAGE), false));

  auto reqs = gw.requests("/api/llm/chat/completions");
  // There is one request per model turn: two tool turns and the final answer.
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.headers.value_or("Authorization"), "Bearer jwt-1");
    EXPECT_EQ(r.headers.value_or("X-Marlo-Agent-Session"), "web:ab12cd34");
    EXPECT_EQ(r.headers.value_or("X-Marlo-User-Query"), "5L2g5aW9");
  }
  Json body = Json::parse(reqs[0].body);
  const std::string system = body["messages"][0]["content"];
  EXPECT_NE(system.find("Kestrel"), std::string::npos);
  EXPECT_NE(system.find("## Skills System"), std::string::npos);
  EXPECT_NE(system.find("**trade-protocol**: 交易计划与提醒"), std::string::npos);
  // Preferences reach the model through the first user message, added by the trimming middleware,
  // not through the system prompt.
  EXPECT_EQ(system.find(PREFERENCE_MARKER), std::string::npos) << "preferences are not in the system prompt";
  EXPECT_NE(body["messages"][1]["content"].get<std::string>().find(PREFERENCE_MARKER), std::string::npos);
  std::set<std::string> tools;
  for (const auto& t : body["tools"]) tools.insert(t["function"]["name"]);
  EXPECT_EQ(tools, (std::set<std::string>{"get_current_view", "write_todos", "ls", "read_file", "write_file",
                                          "edit_file", "glob", "grep"}));
  // Six messages are stored: the user message, two tool-call messages with their two results, and
  // the final answer.
  EXPECT_EQ(shared_checkpoints()->count(checkpoint_thread_id("u1", a.session_key)), 6u);

  // A second agent makes no skills request.
  build_agent(a);
  // The second build was served from the cache, so there is still only one skills request.
  EXPECT_EQ(gw.requests("/api/agent/skills").size(), 1u);
}

// The session key and the provider black-list travel in request headers:
// a value that could end a header line is refused before anything is sent.
TEST_F(BuildAgentTest, RefusesHeaderInputsThatCouldInjectAHeader) {
  // Spaces after commas and the characters - _ . are accepted in the list. Line breaks, NUL, a
  // colon in a provider, or a space in the key throw invalid_argument.
  struct Case {
    const char* name;
    std::string key, blacklist;
    bool ok;
  } cases[] = {
      {"valid key and list", "web:ab12cd34", "openai, anthropic,deep-seek_v2.5", true},
      {"no key", "", "", true},
      {"CRLF in the key", "web:a\r\nX-Evil: 1", "", false},
      {"LF in the key", "web:a\nX-Evil: 1", "", false},
      {"space in the key", "web:a b", "", false},
      {"CRLF in the list", "web:ok", "openai\r\nX-Evil: 1", false},
      {"NUL in the list", "web:ok", std::string("openai\0x", 8), false},
      {"colon in a provider", "web:ok", "openai:x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuildAgentArgs a = args();
    a.session_key = c.key;
    a.provider_blacklist = c.blacklist;
    if (c.ok) {
      EXPECT_NO_THROW(build_agent(a));
    } else {
      EXPECT_THROW(build_agent(a), std::invalid_argument);
    }
  }
  // After clearing the cache, a bad key must still throw before any skills fetch.
  reset_skills_cache();
  BuildAgentArgs bad = args();
  bad.session_key = "web:a\r\nX-Evil: 1";
  EXPECT_THROW(build_agent(bad), std::invalid_argument);
  // The first valid case fetched and filled the cache, later valid builds reused it, and refused
  // builds sent nothing, even after the reset.
  EXPECT_EQ(gw.requests("/api/agent/skills").size(), 1u) << "only the valid builds fetched skills";
}

TEST_F(BuildAgentTest, SkillsFailureFailsTheBuild) {
  // HTTP 200 with a business error code in the body still fails the build.
  gw.set_skills(200, R"({"code":401,"msg":"请先登录"})");
  EXPECT_THROW(build_agent(args()), CloudSkillsLoadError);
  // The workspace directory exists even though the build threw, so it is created before the skills
  // fetch.
  EXPECT_TRUE(std::filesystem::is_directory(args().workspace_root));
}

}  // namespace
}  // namespace marlo::agent::runner
