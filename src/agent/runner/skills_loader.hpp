#pragma once
// The assistant's system prompt: the product preamble rendered for the side
// it runs on (desktop program or cloud worker), and for IM channels a block
// that describes the channel and the user's capability switches.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace marlo::agent::runner {

// The preamble with both sides' fenced sections.
std::string_view preamble();

// The address of this process's own HTTP server, set once it listens (the
// host it bound and the port it got). Until then the local server is taken
// to be http://127.0.0.1:5589.
void set_local_server(const std::string& host, int port);
// http://<host>:<port> of the local server (a wildcard host as loopback).
std::string local_server_base();
// Whether a base URL names the local server: http, a loopback name or the
// bound host, the bound port, no path.
bool is_local_server(std::string_view base);

// The tools' API base: the explicit one, else MARLO_AGENT_API_BASE, else the
// local server; trimmed, without a trailing '/'.
std::string resolve_agent_api_base(const std::optional<std::string>& explicit_base = std::nullopt);
// True on the cloud side: MARLO_AGENT_RUNTIME is "cloud" (trimmed, any
// case), or the API base is not the local server.
bool agent_targets_cloud(const std::optional<std::string>& api_base = std::nullopt);

// Keeps the sections of one side: "<<<desktop>>>...<<</desktop>>>" and
// "<<<cloud>>>...<<</cloud>>>" (one newline after an opening fence belongs
// to it; a section ends at the first closing fence of its kind, or at the
// end of the text when there is none); then collapses runs of three or more
// newlines into two. `cloud` unset: the side of agent_targets_cloud().
std::string render_for_runtime(std::string_view text, std::optional<bool> cloud = std::nullopt);

// The user's IM capability switches ({name: bool} with defaults filled in),
// through the reader the integrations module installs at start-up (the same
// rule its tool gate uses). Throws when the configuration cannot be read or
// no reader is installed: the prompt then shows every switch as closed.
using CapabilitiesReader = std::function<Json(const std::string& user_id)>;
void set_capabilities_reader(CapabilitiesReader reader);  // nullptr: none
Json read_capabilities(const std::string& user_id);

std::string build_im_channel_block(const std::string& channel, const std::string& user_id);

// The preamble for the current side, plus the IM block for channels other
// than "web" (after one blank line).
std::string build_skill_prompt(const std::string& channel = "web", const std::string& user_id = "",
                               std::optional<bool> cloud = std::nullopt);

}  // namespace marlo::agent::runner
