#pragma once
// Chat messages as the runtime keeps them: the OpenAI chat-completions shape
// plus what the wire format does not carry back (the assistant's reasoning
// text, a tool result's status, a message id for streaming consumers).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace marlo::agent::runtime {

struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text as the model produced it (may be broken)
};

struct Message {
  std::string role;  // "system", "user", "assistant", "tool"
  // Text, or an array of content parts ({"type": "text", "text": ...}, ...).
  Json content = "";
  std::string reasoning;  // assistant: the model's reasoning text
  std::vector<ToolCall> tool_calls;  // assistant
  std::string tool_call_id;          // tool
  std::string name;                  // tool: the tool's name
  std::string status;                // tool: "success", "error" or "unknown" (cut off by a stop)
  std::string id;                    // assistant: id of the completion it came from
  std::string finish_reason;         // assistant: "stop", "length", "tool_calls", ...

  static Message system(std::string text);
  static Message user(std::string text);
  static Message assistant(std::string text);
  static Message tool(std::string call_id, std::string name, std::string text, bool ok = true);

  // The text of the content: the string itself, or the "text" of every text
  // part joined.
  std::string text() const;
  bool has_tool_calls() const { return !tool_calls.empty(); }
};

// The message as a chat-completions request element. Assistant messages send
// their reasoning back as `reasoning_content` (thinking models require it in
// multi-turn conversations).
Json to_request_json(const Message& m);
// Everything, for storage; from_json reads it back (and plain request JSON).
Json to_json(const Message& m);
Message from_json(const Json& j);

// Parses tool-call argument text. Empty gives {}; text that does not parse is
// retried with the missing closing braces appended (models sometimes stop
// before the last one). nullopt when it still does not parse.
std::optional<Json> parse_arguments(std::string_view text);

}  // namespace marlo::agent::runtime
