// Skills: fetching from the cloud (every failure and its message, the
// process-wide cache), the skills file formats, and the system prompt with
// its runtime fences and IM-channel block.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/base64.hpp"
#include "agent/runner/skills_backend.hpp"
#include "agent/runner/skills_loader.hpp"
#include "agent_runtime/fake_gateway.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "integrations/integration_config.hpp"
#include "net/http_client.hpp"
#include "support/fake_cloud.hpp"
#include "support/scoped.hpp"
#include "support/temp_data_root.hpp"

namespace marlo::agent::runner {
namespace {

using marlo::testing::FakeGateway;

// Clearing the cache before and after each test keeps fetch results from one test out of the next.
class SkillsFetchTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_skills_cache(); }
  void TearDown() override { reset_skills_cache(); }
  FakeGateway gw;
};

// Each case scripts one skills reply and expects CloudSkillsLoadError whose message starts with
// the given prefix. The HTTP case cuts the 300-character body to 200 characters, and its URL is
// the gateway base plus /api/agent/skills.
TEST_F(SkillsFetchTest, FailuresRaiseWithTheirMessages) {
  const std::string long_body(300, 'x');
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string message;  // expected prefix
  } cases[] = {
      {"other HTTP status", 502, long_body,
       "拉 SKILL 失败 (HTTP 502): " + gw.base() + "/api/agent/skills — body: " + std::string(200, 'x')},
      {"not JSON", 200, "<html>", "拉 SKILL 失败 (JSON 解析): "},
      {"business error", 200, R"({"code":401,"msg":"未登录或 Token 已过期","data":null})",
       "拉 SKILL 失败 (业务错误 code=401): 未登录或 Token 已过期"},
      {"empty skills", 200, R"({"code":200,"data":{"skills":{}}})",
       "云端返回 skills 为空 — 服务端 agents/skills/ 目录可能没文件"},
      {"no data", 200, R"({"code":200})", "云端返回 skills 为空 — 服务端 agents/skills/ 目录可能没文件"},
      {"every skill undecodable", 200, R"({"code":200,"data":{"skills":{"a":{"content":"QQ"},"b":{"content":"QQ="}}}})",
       "所有 skill 都 base64 解码失败 — 服务端编码异常"},
  };
  // In the last case both contents fail to decode, so no skill survives and the load fails rather
  // than returning an empty collection.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gw.set_skills(c.status, c.body);
    try {
      // A failed load caches nothing, so every case reaches the gateway again.
      CloudSkillsBackend::load_from_cloud(gw.url(), "jwt");
      ADD_FAILURE() << "no error";
    } catch (const CloudSkillsLoadError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
  // The gateway's own path is dropped; the token goes along.
  auto reqs = gw.requests("/api/agent/skills");
  ASSERT_FALSE(reqs.empty());
  // The JWT is sent as a bearer token.
  EXPECT_EQ(reqs[0].headers.value_or("Authorization"), "Bearer jwt");
}

TEST_F(SkillsFetchTest, TransportFailureKeepsItsCause) {
  // closed_port gives a port with nothing listening, so connecting fails. The 2-second timeout
  // below bounds the wait.
  const std::string base = "http://127.0.0.1:" + std::to_string(marlo::testing::FakeCloud::closed_port());
  try {
    CloudSkillsBackend::load_from_cloud(base + "/api/llm", "jwt", std::chrono::seconds(2));
    FAIL();
  } catch (const CloudSkillsLoadError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("拉 SKILL 失败 (网络): " + base + "/api/agent/skills — ConnectionError: ", 0), 0u)
        << e.what();
    // The error wraps its cause as a nested exception, so the original HttpError with kind connect
    // stays reachable through rethrow_nested.
    const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
    ASSERT_NE(nested, nullptr);
    try {
      nested->rethrow_nested();
    } catch (const net::HttpError& cause) {
      EXPECT_EQ(cause.kind, net::ErrorKind::connect);
    }
  }
}

TEST_F(SkillsFetchTest, FetchedOnceThenCachedAndRetriedAfterAFailure) {
  gw.set_skills(500, "down");
  EXPECT_THROW(CloudSkillsBackend::load_from_cloud(gw.url(), "jwt"), CloudSkillsLoadError);
  // Logs are captured only around the successful fetch, so the single warning for the bad skill
  // can be counted.
  auto capture = std::make_unique<marlo::testing::LogCapture>();
  gw.set_skills(200, dump_json(Json{{"code", 200},
                                    {"data", Json{{"skills", Json{{"good", Json{{"content", base64_encode("# ok\n")}}},
                                                                  {"bad", Json{{"content", "!!not base64"}}}}}}}}));
  auto first = CloudSkillsBackend::load_from_cloud(gw.url(), "jwt");
  std::vector<std::string> warnings;
  for (const auto& line : capture->lines())
    if (line.level == log::Level::warn) warnings.push_back(line.printed());
  capture.reset();
  EXPECT_EQ(first->skills().size(), 1u) << "the undecodable skill is skipped";
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("[CloudSkillsBackend] skill bad base64 解码失败: ", 0), 0u);
  gw.set_skills(500, "down");
  // A different token and a failing gateway still get the cached collection, so the cache does not
  // depend on the token.
  auto second = CloudSkillsBackend::load_from_cloud(gw.url(), "other-jwt");
  EXPECT_EQ(second->skills().size(), 1u);
  // The two requests are the failed fetch and the successful one.
  EXPECT_EQ(gw.requests("/api/agent/skills").size(), 2u) << "the second build makes no request";
}

TEST(SkillsBackend, FileFormats) {
  CloudSkillsBackend b(std::make_shared<const SkillCollection>(SkillCollection{
                           {"five", "l1\nl2\nl3\nl4\nl5"}, {"latin1", "caf\xe9"}, {"zh", "第一行\n第二行\n"}}),
                       "2026-05-17T15:30:45+08:00");
  // Lines are numbered right-aligned to six columns with a tab. With limit 2 a note gives the
  // remaining count and the next offset.
  EXPECT_EQ(b.read("/five/SKILL.md", 0, 2), "     1\tl1\n     2\tl2\n... (3 more lines, use offset=2 to read more)");
  EXPECT_EQ(b.read("/five/SKILL.md", 2, 10), "     3\tl3\n     4\tl4\n     5\tl5");
  EXPECT_EQ(b.read("/five/other.md", 0, 2), "<error>file_not_found: /five/other.md</error>");
  // Each skill directory holds only SKILL.md; any other or deeper path is not found.
  EXPECT_EQ(b.read("/five/SKILL.md/x", 0, 2), "<error>file_not_found: /five/SKILL.md/x</error>");
  // Content that is not UTF-8 yields an error string rather than an exception.
  EXPECT_EQ(b.read("/latin1/SKILL.md", 0, 2).rfind("<error>UnicodeDecodeError: ", 0), 0u);

  auto root = b.ls_info("/");
  ASSERT_EQ(root.size(), 3u);
  // Here the listing comes in name order, with one directory per skill dated with the backend's
  // fixed timestamp.
  EXPECT_EQ(root[0].path, "/five/");
  EXPECT_TRUE(root[0].is_dir);
  EXPECT_EQ(root[0].modified_at, "2026-05-17T15:30:45+08:00");
  // An empty path is listed like the root.
  EXPECT_EQ(b.ls_info("").size(), 3u);
  EXPECT_TRUE(b.ls_info("/unknown/").empty());
  auto one = b.ls_info("/zh/");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].path, "/zh/SKILL.md");
  // Six three-byte characters and two newlines make 20 bytes.
  EXPECT_EQ(one[0].size, std::string("第一行\n第二行\n").size()) << "ls gives bytes";

  auto globbed = b.glob_info("*/SKILL.md", "/");
  ASSERT_EQ(globbed.size(), 3u);
  EXPECT_EQ(globbed[2].path, "/zh/SKILL.md");
  // The two lines of three characters joined by one newline give 3 + 1 + 3 = 7; the trailing
  // newline is not counted.
  EXPECT_EQ(globbed[2].size, 7u) << "glob gives the characters of the lines joined by newlines";
  EXPECT_TRUE(b.glob_info("*.py", "/").empty());
  // The pattern is matched relative to the given directory.
  EXPECT_EQ(b.glob_info("SKILL.md", "/zh").size(), 1u);

  auto d = b.download_files({"/five/SKILL.md", "/a/b.md"});
  EXPECT_EQ(d[0].content, "l1\nl2\nl3\nl4\nl5");
  // A missing file gets a per-file error without failing the batch.
  EXPECT_EQ(d[1].error, "file_not_found");
  auto g = b.grep_raw("第二", "/", "");
  ASSERT_EQ(g.matches.size(), 1u);
  EXPECT_EQ(g.matches[0].path, "/zh/SKILL.md");
  // Grep line numbers start at 1.
  EXPECT_EQ(g.matches[0].line, 2);
}

TEST(SkillsUrl, DropsTheGatewayPath) {
  // Scheme, host and port are kept, and any path or query is replaced by /api/agent/skills.
  EXPECT_EQ(skills_url("http://127.0.0.1:5011/api/llm"), "http://127.0.0.1:5011/api/agent/skills");
  EXPECT_EQ(skills_url("https://cloud.example.com/api/llm/"), "https://cloud.example.com/api/agent/skills");
  EXPECT_EQ(skills_url("http://h:1"), "http://h:1/api/agent/skills");
  EXPECT_EQ(skills_url("http://h:1?x=1"), "http://h:1/api/agent/skills");
}

// ---- system prompt ------------------------------------------------------------

TEST(RuntimeFences, RenderEachSide) {
  struct Case {
    const char* name;
    std::string text;
    std::string desktop, cloud;
  } cases[] = {
      {"fence newline belongs to the fence", "A\n<<<desktop>>>\nD\n<<</desktop>>>\nB", "A\nD\n\nB", "A\n\nB"},
      {"both sides", "<<<desktop>>>d<<</desktop>>><<<cloud>>>c<<</cloud>>>", "d", "c"},
      {"a section spans lines", "x<<<cloud>>>\n1\n2\n<<</cloud>>>y", "xy", "x1\n2\ny"},
      {"no three newlines remain", "top\n\n<<<cloud>>>\ncloud only\n<<</cloud>>>\n\nbottom", "top\n\nbottom",
       "top\n\ncloud only\n\nbottom"},
      {"a closing fence of the other kind does not end it", "<<<cloud>>>a<<</desktop>>>b<<</cloud>>>c", "c",
       "a<<</desktop>>>bc"},
      {"unclosed section runs to the end", "keep<<<cloud>>>secret", "keep", "keepsecret"},
      {"unfenced text stays", "plain\n\n\n\ntext", "plain\n\ntext", "plain\n\ntext"},
  };
  // False renders the desktop side and true the cloud side. Each keeps its own sections and drops
  // the other's, a section closes only on its own kind of fence, an unclosed one runs to the end,
  // and runs of newlines shrink to one blank line.
  for (const auto& c : cases) {
    EXPECT_EQ(render_for_runtime(c.text, false), c.desktop) << c.name;
    EXPECT_EQ(render_for_runtime(c.text, true), c.cloud) << c.name;
  }
}

using EnvGuard = marlo::testing::ScopedEnv;

TEST(RuntimeSide, DecidedByEnvironmentAndApiBase) {
  EnvGuard rt("MARLO_AGENT_RUNTIME", std::nullopt);
  EnvGuard base("MARLO_AGENT_API_BASE", std::nullopt);
  // With both variables unset and no argument, the side is local. A loopback base is local and any
  // other host is cloud.
  EXPECT_FALSE(agent_targets_cloud());
  EXPECT_FALSE(agent_targets_cloud(std::string("http://127.0.0.1:5589/")));
  EXPECT_TRUE(agent_targets_cloud(std::string("https://cloud.example.com")));
  {
    // The runtime variable is trimmed and compared without case, and it forces cloud even for a
    // loopback base.
    EnvGuard cloud("MARLO_AGENT_RUNTIME", "  Cloud ");
    EXPECT_TRUE(agent_targets_cloud(std::string("http://127.0.0.1:5589")));
  }
  {
    EnvGuard env_base("MARLO_AGENT_API_BASE", "http://10.0.0.2:8080/");
    EXPECT_TRUE(agent_targets_cloud());
    // The API base variable alone makes the side cloud and supplies the base without its trailing
    // slash.
    EXPECT_EQ(resolve_agent_api_base(), "http://10.0.0.2:8080");
  }
  // The side is "is this the local server", whatever port it listens on.
  set_local_server("127.0.0.1", 6123);
  EXPECT_EQ(resolve_agent_api_base(), "http://127.0.0.1:6123");
  struct Case {
    const char* base;
    bool cloud;
  } cases[] = {
      {"http://127.0.0.1:6123", false},       {"http://localhost:6123/", false},
      {"http://[::1]:6123", false},           {" HTTP://127.0.0.1:6123 ", false},
      {"http://127.0.0.1:5589", true},        {"https://cloud.example.com:5589", true},
      {"http://cloud.example.com:5589", true}, {"https://127.0.0.1:6123", true},
      {"http://127.0.0.1:61234", true},       {"http://127.0.0.1:6123/api", true},
      {"http://me@127.0.0.1:6123", true},     {"http://127.0.0.1:6123.evil.example", true},
  };
  // Local needs exactly http, a loopback host, the configured port, and no path or user part.
  // Surrounding spaces and upper-case scheme are ignored; anything else is cloud.
  for (const auto& c : cases) EXPECT_EQ(agent_targets_cloud(std::string(c.base)), c.cloud) << c.base;
  set_local_server("0.0.0.0", 7000);
  EXPECT_EQ(local_server_base(), "http://127.0.0.1:7000");
  EXPECT_FALSE(agent_targets_cloud());
  set_local_server("::", 7000);
  EXPECT_EQ(local_server_base(), "http://[::1]:7000");
  set_local_server("192.168.1.5", 7000);
  EXPECT_EQ(local_server_base(), "http://192.168.1.5:7000");
  EXPECT_FALSE(agent_targets_cloud(std::string("http://192.168.1.5:7000")));
  set_local_server("127.0.0.1", 5589);

  // The desktop prompt carries the desktop example and not the cloud one.
  std::string desktop = build_skill_prompt("web", "", false);
  EXPECT_NE(desktop.find("/api/local/portfolio/overview"), std::string::npos);
  EXPECT_EQ(desktop.find("/api/trade/ibkr-account"), std::string::npos);
  EXPECT_EQ(desktop.find("<<<"), std::string::npos);
  EXPECT_EQ(desktop.find("\n\n\n"), std::string::npos);
  EXPECT_EQ(desktop.find("当前对话渠道"), std::string::npos);
  std::string cloud = build_skill_prompt("web", "", true);
  EXPECT_EQ(cloud.find("/api/local/portfolio/overview"), std::string::npos);
  EXPECT_NE(cloud.find("/api/trade/ibkr-account"), std::string::npos);
}

TEST(ImChannelBlock, CapabilityRows) {
  marlo::testing::TempDataRoot root;
  // The reader delegates to integrations::read_capabilities, so u1, who has no file, gets the
  // default rows.
  set_capabilities_reader([](const std::string& user_id) { return integrations::read_capabilities(user_id); });
  std::string feishu = build_skill_prompt("feishu", "u1", false);
  const std::string tail = feishu.substr(feishu.find("## 当前对话渠道: 飞书"));
  // The channel block follows the rest of the prompt after a blank line, and feishu is shown by
  // its display name.
  EXPECT_NE(feishu.find("\n\n## 当前对话渠道: 飞书"), std::string::npos);
  EXPECT_NE(tail.find("/skills/im-channel/SKILL.md"), std::string::npos);
  EXPECT_NE(tail.find("CAP_TABLE"), std::string::npos);
  EXPECT_NE(tail.find("| 能力位 | 状态 | 说明 |"), std::string::npos);
  // Defaults: reads and pushes on, plan writes off, orders never.
  EXPECT_NE(tail.find("| `chat_read` | ✅ 开启 | 只读对话 |\n| `plan_read` | ✅ 开启 | 只读计划 |\n"
                      "| `alert_push` | ✅ 开启 | 通知 |\n| `plan_write` | ❌ 关闭 | 写计划 |\n"
                      "| `live_trade` | ⛔ 不支持 (券商 APP 手动) | 不下单 |"),
            std::string::npos)
      << tail;

  marlo::testing::write_text(paths::user_root("u2") / "integrations" / "feishu.json",
                             R"({"capabilities":{"plan_write":true,"chat_read":false,"live_trade":true}})");
  std::string u2 = build_im_channel_block("wecom", "u2");
  // An unknown channel such as wecom is shown by its raw name.
  EXPECT_EQ(u2.rfind("## 当前对话渠道: wecom", 0), 0u);
  EXPECT_NE(u2.find("| `plan_write` | ✅ 开启 | 写计划 |"), std::string::npos);
  EXPECT_NE(u2.find("| `chat_read` | ❌ 关闭 | 只读对话 |"), std::string::npos);
  // live_trade stays unsupported even though the file sets it true.
  EXPECT_NE(u2.find("| `live_trade` | ⛔ 不支持 (券商 APP 手动) | 不下单 |"), std::string::npos);

  const std::string none = "(无能力位记录, 视同全关)";
  // Without a user id no rows are built, only the placeholder.
  EXPECT_NE(build_im_channel_block("feishu", "").find(none), std::string::npos) << "no user";
  std::string failed;
  {
    // The throwing reader is installed for this scope only and replaced by nullptr when the scope
    // ends.
    marlo::testing::ScopedHook reader(
        set_capabilities_reader, [](const std::string&) -> Json { throw std::runtime_error("disk error"); }, nullptr);
    failed = build_im_channel_block("feishu", "u1");
  }
  // A reader failure is caught and treated like having no record: the placeholder and no rows.
  EXPECT_NE(failed.find(none), std::string::npos);
  EXPECT_EQ(failed.find("| `chat_read`"), std::string::npos);
  // With the reader now null, the block also falls back to the placeholder.
  EXPECT_NE(build_im_channel_block("feishu", "u1").find(none), std::string::npos) << "no reader: all closed";
}

}  // namespace
}  // namespace marlo::agent::runner
