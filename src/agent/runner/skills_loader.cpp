/*
 * Builds the assistant's system prompt and decides which side, desktop or cloud, it runs on. The
 * local server's address and the names it answers to are shared state under a mutex;
 * set_local_server replaces them, and is_local_server, resolve_agent_api_base and
 * agent_targets_cloud read them to pick the side. render_for_runtime keeps the fenced sections for
 * that side. For non-web channels build_skill_prompt appends an IM block whose capability table
 * comes from the reader installed through set_capabilities_reader.
 */
#include "agent/runner/skills_loader.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/log.hpp"
#include "core/utf8.hpp"

namespace marlo::agent::runner {

namespace {

// The local server's address as the tools call it, and the names it answers to.
struct LocalServer {
  std::string base = "http://127.0.0.1:5589";
  // Names a base URL may use for the default local server, compared after lowercasing.
  std::vector<std::string> authorities = {"127.0.0.1:5589", "localhost:5589", "[::1]:5589"};
};
std::mutex g_local_mu;
LocalServer g_local;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

void set_local_server(const std::string& host, int port) {
  // A wildcard address is reached through loopback; an IPv6 literal goes in brackets.
  std::string h = utf8::trim(host);
  if (h.empty() || h == "0.0.0.0") h = "127.0.0.1";
  else if (h == "::") h = "[::1]";
  else if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
  const std::string p = std::to_string(port);
  LocalServer local;
  local.base = "http://" + h + ":" + p;
  local.authorities = {lower(h) + ":" + p, "127.0.0.1:" + p, "localhost:" + p, "[::1]:" + p};
  // On port 80 a URL may omit the port, so the bare host names are accepted as well.
  if (port == 80) local.authorities.insert(local.authorities.end(), {lower(h), "127.0.0.1", "localhost", "[::1]"});
  // The new value is built outside the lock and swapped in whole, so readers never see a
  // half-updated address.
  std::lock_guard<std::mutex> g(g_local_mu);
  g_local = std::move(local);
}

std::string local_server_base() {
  std::lock_guard<std::mutex> g(g_local_mu);
  return g_local.base;
}

bool is_local_server(std::string_view base) {
  std::string b = lower(utf8::trim(base));
  while (!b.empty() && b.back() == '/') b.pop_back();
  constexpr std::string_view scheme = "http://";
  if (b.compare(0, scheme.size(), scheme) != 0) return false;
  const std::string authority = b.substr(scheme.size());
  // Any path, query, fragment or user info makes it non-local.
  if (authority.find_first_of("/?#@") != std::string::npos) return false;
  std::lock_guard<std::mutex> g(g_local_mu);
  return std::find(g_local.authorities.begin(), g_local.authorities.end(), authority) != g_local.authorities.end();
}

std::string resolve_agent_api_base(const std::optional<std::string>& explicit_base) {
  // An explicit base that is blank after trimming falls through to the environment variable.
  std::string base = explicit_base && !utf8::trim(*explicit_base).empty() ? *explicit_base : env("MARLO_AGENT_API_BASE");
  base = utf8::trim(base);
  if (base.empty()) base = local_server_base();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

bool agent_targets_cloud(const std::optional<std::string>& api_base) {
  // The environment setting decides first; the address check runs only without it.
  if (lower(utf8::trim(env("MARLO_AGENT_RUNTIME"))) == "cloud") return true;
  return !is_local_server(resolve_agent_api_base(api_base));
}

std::string render_for_runtime(std::string_view text, std::optional<bool> cloud) {
  const bool is_cloud = cloud ? *cloud : agent_targets_cloud();
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t d = text.find("<<<desktop>>>", i);
    size_t c = text.find("<<<cloud>>>", i);
    // Both positions are npos only when no fence remains; otherwise the earlier fence decides
    // which kind of section starts.
    size_t open = std::min(d, c);
    if (open == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, open - i));
    const bool desktop_section = open == d;
    const std::string_view opening = desktop_section ? "<<<desktop>>>" : "<<<cloud>>>";
    const std::string_view closing = desktop_section ? "<<</desktop>>>" : "<<</cloud>>>";
    size_t body = open + opening.size();
    if (body < text.size() && text[body] == '\n') ++body;  // the fence's own newline
    size_t close = text.find(closing, body);
    size_t body_end = close == std::string_view::npos ? text.size() : close;
    // A desktop section is kept only on the desktop side and a cloud section only on the cloud
    // side. E.g. on the desktop "A\n<<<cloud>>>\nB\n<<</cloud>>>\nC" gives "A\n\nC".
    if (desktop_section != is_cloud) out.append(text.substr(body, body_end - body));
    // An unclosed section runs to the end of the text, so nothing after it is emitted.
    i = close == std::string_view::npos ? text.size() : close + closing.size();
  }
  // Collapse runs of three or more newlines into two.
  std::string collapsed;
  collapsed.reserve(out.size());
  size_t run = 0;
  for (char ch : out) {
    // A newline run is counted across the whole output, so e.g. four newlines in a row become two.
    run = ch == '\n' ? run + 1 : 0;
    if (run <= 2) collapsed += ch;
  }
  return collapsed;
}

// ---- IM channel --------------------------------------------------------------

namespace {

std::mutex g_reader_mu;
CapabilitiesReader g_reader;

}  // namespace

void set_capabilities_reader(CapabilitiesReader reader) {
  std::lock_guard<std::mutex> g(g_reader_mu);
  g_reader = std::move(reader);
}

Json read_capabilities(const std::string& user_id) {
  CapabilitiesReader reader;
  {
    std::lock_guard<std::mutex> g(g_reader_mu);
    // The reader is copied under the lock and called outside it, so a slow reader does not block
    // set_capabilities_reader.
    reader = g_reader;
  }
  // This error is caught by build_im_channel_block, which then shows every switch as closed.
  if (!reader) throw std::runtime_error("no capability reader installed");
  return reader(user_id);
}

std::string build_im_channel_block(const std::string& channel, const std::string& user_id) {
  const std::string label = channel == "feishu" ? "飞书" : channel;
  static const std::pair<const char*, const char*> ROWS[] = {{"chat_read", "只读对话"},
                                                             {"plan_read", "只读计划"},
                                                             {"alert_push", "通知"},
                                                             {"plan_write", "写计划"},
                                                             {"live_trade", "不下单"}};
  std::string rows;
  if (!user_id.empty()) {
    try {
      Json caps = read_capabilities(user_id);
      for (const auto& [key, meaning] : ROWS) {
        std::string state;
        // live_trade is always shown as unsupported, whatever the configuration says.
        if (std::string_view(key) == "live_trade") state = "⛔ 不支持 (券商 APP 手动)";
        else state = caps.is_object() && caps.value(key, Json()) == Json(true) ? "✅ 开启" : "❌ 关闭";
        rows += fmt::format("| `{}` | {} | {} |\n", key, state, meaning);
      }
    } catch (const std::exception& e) {
      log::warn("skills_loader", "读取 IM 能力位失败 user={}: {}", user_id, e.what());
      // Rows built before the failure are discarded, so the table is never partly filled.
      rows.clear();
    }
  }
  // An empty user_id also leads here, since no reader call is made.
  if (rows.empty()) rows = "(无能力位记录, 视同全关)\n";
  return fmt::format(
      "## 当前对话渠道: {0}\n\n"
      "用户正在通过{0}和你对话, 多半是在手机上. 回答之前先读渠道技能: "
      "`read_file(\"/skills/im-channel/SKILL.md\", limit=200)`.\n\n"
      "- 回复控制在 3 到 8 行; 不要大表格, 不要整段代码.\n"
      "- 需要写东西或长文时, 给 `open:` 链接请用户回 Web 端处理.\n"
      "- 永远不下单.\n"
      "- 调用任何会改动用户数据的工具之前, 先查下面的能力位表.\n\n"
      "### 能力位表 (CAP_TABLE)\n\n"
      "| 能力位 | 状态 | 说明 |\n"
      "|---|---|---|\n"
      "{1}\n"
      "能力位关闭时, 不要调用对应的工具, 礼貌地请用户回 Web 端操作; 用户坚持也一样.\n",
      label, rows);
}

std::string build_skill_prompt(const std::string& channel, const std::string& user_id, std::optional<bool> cloud) {
  std::string prompt = render_for_runtime(preamble(), cloud);
  if (channel != "web") {
    while (!prompt.empty() && prompt.back() == '\n') prompt.pop_back();
    prompt += "\n\n" + build_im_channel_block(channel, user_id);
  }
  return prompt;
}

}  // namespace marlo::agent::runner
