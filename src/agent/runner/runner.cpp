/*
 * Assembles one agent per request from BuildAgentArgs. It checks the values bound for gateway
 * headers, builds model settings and headers, takes tools from the process-wide hooks, builds the
 * system prompt, and joins a writable sandbox with read-only cloud skills under /skills/. All
 * agents share one checkpoint store, keyed per user and session by checkpoint_thread_id. The
 * preference block handed to the trimming middleware is built separately from the user's
 * preferences document.
 */
#include "agent/runner/runner.hpp"

#include <cctype>
#include <cstdlib>
#include <mutex>

#include "agent/preferences_api.hpp"
#include "agent/session_store.hpp"
#include "core/base64.hpp"
#include "agent/runner/skills_backend.hpp"
#include "agent/runner/skills_loader.hpp"
#include "agent/runner/trimming.hpp"
#include "agent/runtime/composite_backend.hpp"
#include "agent/runtime/filesystem_backend.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/utf8.hpp"

namespace marlo::agent::runner {

namespace {

// Guards the three hooks below; setters replace them, and build_agent copies them under this mutex
// before use.
std::mutex g_hooks_mu;
ToolsFactory g_tools_factory;
ToolsWrapping g_tools_wrapping;
std::function<runtime::ModelCall(const runtime::ModelSettings&)> g_model_call_override;

// Only the exact value "1" counts; the variable is read again on every call.
bool dump_prompt_enabled() {
  const char* v = std::getenv("MARLO_DUMP_PROMPT");
  return v && std::string_view(v) == "1";
}

}  // namespace

// Accepts a comma-separated list whose items, after trimming spaces, hold only letters, digits,
// '.', '_' and '-'. "a.b, c-1" and "" pass, and so does an empty item as in "a,,b"; anything with
// a CR, LF or colon fails.
bool valid_provider_blacklist(std::string_view list) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    for (unsigned char c : item)
      if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

void validate_header_inputs(const BuildAgentArgs& args) {
  if (!args.session_key.empty()) session_store::validate_key(args.session_key);
  if (!valid_provider_blacklist(args.provider_blacklist))
    throw std::invalid_argument("provider_blacklist: 模型供应商名只能含字母、数字、'.'、'_'、'-', 用逗号分隔");
}

Headers model_headers(const BuildAgentArgs& args) {
  Headers h;
  h.set("X-Marlo-Agent-Backend", "deepagents");
  h.set("X-Marlo-Agent-Session", args.session_key);
  h.set("X-Marlo-Thinking", "enabled");
  if (dump_prompt_enabled()) h.set("X-Marlo-Dump-Prompt", "1");
  if (!args.provider_blacklist.empty()) h.set("X-Marlo-Provider-Blacklist", args.provider_blacklist);
  if (!args.user_query.empty()) {
    // Capped in characters before encoding, so the header stays a few KB
    // and never ends inside a UTF-8 character.
    h.set("X-Marlo-User-Query", base64_encode(utf8::cut(args.user_query, USER_QUERY_HEADER_CHARS)));
  }
  return h;
}

runtime::ModelSettings model_settings(const BuildAgentArgs& args) {
  runtime::ModelSettings s;
  s.base_url = args.gateway_url;
  while (!s.base_url.empty() && s.base_url.back() == '/') s.base_url.pop_back();
  s.api_key = args.user_jwt;
  s.model = "auto";
  s.temperature = MODEL_TEMPERATURE;
  s.max_tokens = MODEL_MAX_TOKENS;
  s.idle_timeout = MODEL_TIMEOUT;
  s.headers = model_headers(args);
  return s;
}

std::string checkpoint_thread_id(const std::string& user_id, const std::string& session_key) {
  // Prefixing the user id keeps the same session key of two users apart: user 42 with key "abc"
  // gives "u42:abc".
  return "u" + user_id + ":" + session_key;
}

std::shared_ptr<runtime::CheckpointStore> shared_checkpoints() {
  static std::mutex mu;
  static std::shared_ptr<runtime::CheckpointStore> store;
  static std::filesystem::path opened_at;
  std::lock_guard<std::mutex> g(mu);
  const auto path = paths::deepagents_runtime_root() / "checkpoints.sqlite";
  // Opened once; a different data root (tests switch it) opens its own file.
  if (!store || opened_at != path) {
    // Agents built earlier keep their shared_ptr to the old store, so it stays open until the last
    // of them is gone.
    store = std::make_shared<runtime::CheckpointStore>(path);
    opened_at = path;
  }
  return store;
}

void set_tools_factory(ToolsFactory factory) {
  std::lock_guard<std::mutex> g(g_hooks_mu);
  g_tools_factory = std::move(factory);
}

void set_tools_wrapping(ToolsWrapping wrapping) {
  std::lock_guard<std::mutex> g(g_hooks_mu);
  g_tools_wrapping = std::move(wrapping);
}

void set_model_call_override(std::function<runtime::ModelCall(const runtime::ModelSettings&)> make) {
  std::lock_guard<std::mutex> g(g_hooks_mu);
  g_model_call_override = std::move(make);
}

void warn_if_prompt_dump() {
  static std::once_flag once;
  // The environment is read on every call, but the warning is logged at most once per process.
  if (!dump_prompt_enabled()) return;
  std::call_once(once, [] {
    log::warn("runner",
              "MARLO_DUMP_PROMPT=1: every model request asks the gateway to dump its whole prompt, "
              "holdings and preferences included. Unset it unless you are debugging prompts.");
  });
}

BuiltAgent build_agent(const BuildAgentArgs& args) {
  warn_if_prompt_dump();
  ToolsFactory tools_factory;
  ToolsWrapping tools_wrapping;
  std::function<runtime::ModelCall(const runtime::ModelSettings&)> model_override;
  {
    // Snapshot of the hooks, so a setter running during the build cannot change them midway.
    std::lock_guard<std::mutex> g(g_hooks_mu);
    tools_factory = g_tools_factory;
    tools_wrapping = g_tools_wrapping;
    model_override = g_model_call_override;
  }
  // Header values come from the request: refuse anything that could end a
  // header line before a byte goes out.
  validate_header_inputs(args);
  BuiltAgent out;
  // 1. The workspace.
  std::filesystem::create_directories(args.workspace_root);
  // 2. Model client and headers.
  out.settings = model_settings(args);
  runtime::ModelCall call = model_override
                                ? model_override(out.settings)
                                : runtime::streaming_call(std::make_shared<const runtime::ModelClient>(out.settings));
  // 3-4. Tools, wrapped for telemetry when possible.
  std::vector<runtime::Tool> tools;
  if (tools_factory) tools = tools_factory(args);
  if (tools_wrapping) {
    // Wrapping works on a copy: if it throws, the unwrapped tools are kept and the build goes on.
    std::vector<runtime::Tool> wrapped = tools;
    try {
      tools_wrapping(wrapped, args);
      tools = std::move(wrapped);
    } catch (const std::exception& e) {
      log::debug("runner", "tool telemetry not set up: {}", e.what());
    }
  }
  // 5. System prompt.
  try {
    out.system_prompt = build_skill_prompt(args.channel, args.user_id,
                                           std::optional<bool>(agent_targets_cloud(args.api_base)));
  } catch (const std::exception& e) {
    // A failed prompt build is logged and leaves system_prompt at its default rather than failing
    // the agent.
    log::error("runner", "building the system prompt failed: {}", e.what());
  }
  // 6-8. Sandbox, read-only skills, composite.
  auto sandbox = std::make_shared<runtime::FilesystemBackend>(args.workspace_root);
  // Skills are loaded from the gateway with a 10-second timeout.
  auto skills = CloudSkillsBackend::load_from_cloud(args.gateway_url, args.user_jwt, std::chrono::seconds(10));
  auto read_only = std::make_shared<runtime::ReadOnlyBackend>(skills, SKILLS_READ_ONLY_MESSAGE);
  // The sandbox is the composite's first backend, and the read-only skills are registered under
  // the /skills/ prefix, the same prefix given as skill_sources below.
  out.backend = std::make_shared<runtime::CompositeBackend>(
      sandbox, std::vector<std::pair<std::string, std::shared_ptr<runtime::Backend>>>{{"/skills/", read_only}});
  // 9. The agent.
  runtime::DeepAgentOptions o;
  o.model_call = std::move(call);
  o.tools = std::move(tools);
  o.system_prompt = out.system_prompt;
  o.checkpoints = shared_checkpoints();
  o.backend = out.backend;
  o.skill_sources = {"/skills/"};
  o.middleware = {make_trimming_middleware(args.preferences_block)};
  out.deep = runtime::create_deep_agent(std::move(o));
  return out;
}

// ---- preference block ------------------------------------------------------------

std::string preferences_unreadable_block() {
  // Used in place of the preference block when the document cannot be read. It tells the model
  // this does not mean the user has no preferences, and to fall back on cautious defaults.
  return "[用户交易偏好: 读取失败]\n"
         "用户的交易偏好文件现在读不出来 (可能损坏). 这不代表用户没有偏好. "
         "出方案时按稳健的通用默认值处理 (仓位不过重、止损明确), 并建议用户到用户中心检查并修复偏好文件.";
}

std::string preferences_block_for(const std::string& document) {
  // A blank document gives "" and so no block; trailing whitespace is cut so the closing fence
  // follows the last line directly.
  if (utf8::trim(document).empty()) return {};
  std::string doc = document;
  while (!doc.empty() && std::isspace(static_cast<unsigned char>(doc.back()))) doc.pop_back();
  return "[当前用户交易偏好 — 出方案 (仓位/止损/止盈/策略选型) 必须贴合]\n"
         "下面是这位用户在当前交易模式下的偏好文档: 由你在对话中通过 `update_user_preference` 记录, "
         "用户也可以自己编辑.\n"
         "- 出交易计划 (仓位、止损、止盈、策略选型) 必须贴合这些偏好.\n"
         "- 方案明显违背偏好时, 先用提问块 (ask block) 请用户确认.\n"
         "- 用户偏好优先于技能里的默认值.\n"
         "```markdown\n" +
         doc + "\n```";
}

std::string build_preferences_block(const Identity& id) {
  std::string document;
  // Read errors give the unreadable block, not "", so a damaged file is never presented to the
  // model as an empty one.
  try {
    document = preferences::read_preferences(id.user_id, id.mode);
  } catch (const std::exception& e) {
    log::warn("runner", "读取交易偏好失败 user={} mode={}: {}", id.user_id, id.mode, e.what());
    return preferences_unreadable_block();
  }
  return preferences_block_for(document);
}

}  // namespace marlo::agent::runner
