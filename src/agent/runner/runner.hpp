#pragma once
// Construction of the chat assistant for one request: model settings and
// gateway headers, the product's tools, the system prompt, the sandbox and
// skills backends, the shared checkpoint store and the trimming middleware.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runtime/deep_agent.hpp"
#include "agent/runtime/model_client.hpp"
#include "core/headers.hpp"
#include "core/identity.hpp"
#include "core/json.hpp"

namespace marlo::agent::runner {

struct BuildAgentArgs {
  std::string gateway_url;  // chat completions at <gateway_url>/chat/completions
  std::string user_jwt;
  std::string session_key;
  std::filesystem::path workspace_root;
  Json current_view;  // null: none
  std::string channel = "web";
  std::string user_id;
  std::string provider_blacklist;  // comma-separated, may be empty
  std::string user_query;          // the message as displayed, may be empty
  std::string preferences_block;   // may be empty
  std::optional<std::string> api_base;
};

inline constexpr double MODEL_TEMPERATURE = 0.0;
inline constexpr int MODEL_MAX_TOKENS = 8192;
inline constexpr std::chrono::seconds MODEL_TIMEOUT{180};
// X-Marlo-User-Query carries at most this many characters of the query (a
// header of unbounded size makes the gateway refuse the whole call).
inline constexpr std::size_t USER_QUERY_HEADER_CHARS = 1000;
inline constexpr const char* SKILLS_READ_ONLY_MESSAGE =
    "Cannot write under /skills/ — this path is read-only (skills source). Use HTTP POST to "
    "/api/cloud/strategies for writing strategies, or write drafts to /strategies/<name>/ (sandbox).";

// Provider names of the black-list: letters, digits, '.', '_' and '-',
// separated by commas (spaces around a name and empty items are allowed).
bool valid_provider_blacklist(std::string_view list);

// Checks what goes into the gateway's request headers: the session key by the
// session-key rule (empty: none) and the provider black-list as above.
// Throws std::invalid_argument (the session store's value error for the key).
void validate_header_inputs(const BuildAgentArgs& args);

Headers model_headers(const BuildAgentArgs& args);
runtime::ModelSettings model_settings(const BuildAgentArgs& args);

// The checkpoint thread of a chat session: "u<user_id>:<session key>".
std::string checkpoint_thread_id(const std::string& user_id, const std::string& session_key);
// The process-wide store (checkpoints.sqlite of the agent runtime folder),
// opened on first use.
std::shared_ptr<runtime::CheckpointStore> shared_checkpoints();

// The product's tools for a request. Set once at start-up by the module
// that owns them; without it the agent has only the built-in tools.
using ToolsFactory = std::function<std::vector<runtime::Tool>(const BuildAgentArgs& args)>;
void set_tools_factory(ToolsFactory factory);
// Wraps the tools for telemetry; a throw leaves them unwrapped.
using ToolsWrapping = std::function<void(std::vector<runtime::Tool>& tools, const BuildAgentArgs& args)>;
void set_tools_wrapping(ToolsWrapping wrapping);

struct BuiltAgent {
  runtime::DeepAgent deep;
  std::shared_ptr<runtime::Backend> backend;  // the composite the file tools see
  runtime::ModelSettings settings;
  std::string system_prompt;  // the product's own part ("" when it failed)

  runtime::Agent& agent() { return *deep.agent; }
};

// Throws CloudSkillsLoadError when the skills cannot be fetched, and
// std::invalid_argument (validate_header_inputs) before anything else.
BuiltAgent build_agent(const BuildAgentArgs& args);

// Test seam: the model call used by agents built afterwards (nullptr: the
// streaming client over model_settings()).
void set_model_call_override(std::function<runtime::ModelCall(const runtime::ModelSettings&)> make);

// The preference block of a user's per-mode preferences document: "" when
// there is none, the unreadable-file block when it cannot be read.
std::string build_preferences_block(const Identity& id);
std::string preferences_block_for(const std::string& document);
std::string preferences_unreadable_block();

// Logs, once per process, that MARLO_DUMP_PROMPT=1 makes the gateway dump
// every prompt (holdings included). Prompts are never logged here.
void warn_if_prompt_dump();

}  // namespace marlo::agent::runner
