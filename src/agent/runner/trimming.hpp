#pragma once
// History trimming before every model call: the most recent messages within
// a token budget, the system message always kept, and the user's preference
// block put back when trimming removed the message that carried it.
#include <string>
#include <vector>

#include "agent/runtime/agent.hpp"

namespace marlo::agent::runner {

inline constexpr std::size_t TRIM_MAX_TOKENS = 24000;
inline constexpr const char* PREFERENCE_MARKER = "[当前用户交易偏好";
inline constexpr const char* PREFERENCE_FAILED_MARKER = "[用户交易偏好: 读取失败]";

// Approximate tokens: characters / 4 (rounded up) plus 3 per message.
std::size_t approximate_tokens(const runtime::Message& m);
std::size_t approximate_tokens(const std::vector<runtime::Message>& ms);

// The most recent messages within max_tokens, keeping a leading system
// message, cutting the oldest kept message to its last lines when it does not
// fit whole, and starting the kept history at a user message.
std::vector<runtime::Message> trim_messages(const std::vector<runtime::Message>& messages, std::size_t max_tokens);

// trim_messages with the fallbacks of the chat (nothing kept: the list as it
// was; fewer than 2 kept of 2 or more: the last 6), then the preference
// block re-inserted in front of the first user message when no message
// carries either marker. Returns true when the list changed.
bool trim_for_model(std::vector<runtime::Message>& messages, const std::string& preferences_block,
                    std::size_t max_tokens = TRIM_MAX_TOKENS);

runtime::ModelCallMiddleware make_trimming_middleware(std::string preferences_block,
                                                      std::size_t max_tokens = TRIM_MAX_TOKENS);

}  // namespace marlo::agent::runner
