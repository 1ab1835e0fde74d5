/*
 * Builds chat messages and converts them to and from JSON. to_request_json gives the element sent
 * to the model. to_json adds the storage-only fields on top of it, and from_json reads either
 * shape back into a Message. parse_arguments turns a tool call's argument text into JSON, retrying
 * once with closing braces appended when the text stops early.
 */
#include "agent/runtime/message.hpp"

namespace marlo::agent::runtime {

Message Message::system(std::string text) {
  Message m;
  m.role = "system";
  m.content = std::move(text);
  return m;
}
Message Message::user(std::string text) {
  Message m;
  m.role = "user";
  m.content = std::move(text);
  return m;
}
Message Message::assistant(std::string text) {
  Message m;
  m.role = "assistant";
  m.content = std::move(text);
  return m;
}
Message Message::tool(std::string call_id, std::string name, std::string text, bool ok) {
  Message m;
  m.role = "tool";
  m.tool_call_id = std::move(call_id);
  m.name = std::move(name);
  m.content = std::move(text);
  // ok picks the status that to_json stores; the request JSON never carries it.
  m.status = ok ? "success" : "error";
  return m;
}

// A string content is returned as is. For an array, text parts and bare strings are joined in
// order with no separator, and other parts add nothing, so an object or number content gives an
// empty string.
std::string Message::text() const {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array()) {
    for (const auto& part : content) {
      if (part.is_object() && part.value("type", "") == "text" && part.contains("text") && part["text"].is_string())
        out += part["text"].get<std::string>();
      else if (part.is_string())
        out += part.get<std::string>();
    }
  }
  return out;
}

namespace {
Json tool_calls_json(const std::vector<ToolCall>& calls) {
  Json arr = Json::array();
  for (const auto& c : calls) {
    arr.push_back(Json{{"id", c.id},
                       {"type", "function"},
                       {"function", Json{{"name", c.name}, {"arguments", c.arguments.empty() ? "{}" : c.arguments}}}});
  }
  return arr;
}
}  // namespace

Json to_request_json(const Message& m) {
  Json j = Json::object();
  j["role"] = m.role;
  if (m.role == "assistant") {
    // Assistant messages with tool calls and no text send null content, as
    // the API documents; some gateways refuse an empty string there.
    j["content"] = (m.has_tool_calls() && m.content.is_string() && m.content.get<std::string>().empty())
                       ? Json(nullptr)
                       : m.content;
    // Reasoning is sent back only when there is some, under the name reasoning_content.
    if (!m.reasoning.empty()) j["reasoning_content"] = m.reasoning;
    if (m.has_tool_calls()) j["tool_calls"] = tool_calls_json(m.tool_calls);
  } else if (m.role == "tool") {
    j["tool_call_id"] = m.tool_call_id;
    j["content"] = m.content;
  } else {
    j["content"] = m.content;
  }
  return j;
}

Json to_json(const Message& m) {
  Json j = to_request_json(m);
  // The request form may have replaced an empty content with null; storage keeps the content as it
  // was, so from_json reads back the same value.
  if (m.role == "assistant") j["content"] = m.content;
  if (!m.name.empty()) j["name"] = m.name;
  if (!m.status.empty()) j["status"] = m.status;
  if (!m.id.empty()) j["id"] = m.id;
  if (!m.finish_reason.empty()) j["finish_reason"] = m.finish_reason;
  return j;
}

Message from_json(const Json& j) {
  Message m;
  if (!j.is_object()) return m;
  m.role = json_string(j, "role");
  // A null or missing content leaves the default empty string, so a Message built here never holds
  // null content.
  if (j.contains("content") && !j["content"].is_null()) m.content = j["content"];
  m.reasoning = json_string(j, "reasoning_content");
  // reasoning_content wins; "reasoning" is read only when the former is absent or empty.
  if (m.reasoning.empty()) m.reasoning = json_string(j, "reasoning");
  if (j.contains("tool_calls") && j["tool_calls"].is_array()) {
    for (const auto& c : j["tool_calls"]) {
      if (!c.is_object()) continue;
      ToolCall call;
      call.id = json_string(c, "id");
      const Json fn = c.contains("function") && c["function"].is_object() ? c["function"] : Json::object();
      call.name = json_string(fn, "name");
      if (fn.contains("arguments")) {
        // Arguments given as a JSON value instead of text are serialised, so ToolCall::arguments
        // stays text.
        call.arguments = fn["arguments"].is_string() ? fn["arguments"].get<std::string>() : dump_json(fn["arguments"]);
      }
      m.tool_calls.push_back(std::move(call));
    }
  }
  m.tool_call_id = json_string(j, "tool_call_id");
  m.name = json_string(j, "name");
  m.status = json_string(j, "status");
  m.id = json_string(j, "id");
  m.finish_reason = json_string(j, "finish_reason");
  return m;
}

std::optional<Json> parse_arguments(std::string_view text) {
  std::string_view t = text;
  // Only leading whitespace is skipped; text that is empty after it counts as no arguments and
  // gives {}.
  while (!t.empty() && (t.front() == ' ' || t.front() == '\n' || t.front() == '\t' || t.front() == '\r'))
    t.remove_prefix(1);
  if (t.empty()) return Json::object();
  if (auto v = try_parse_json(t)) return v;
  // Count braces outside strings: the model's last brace(s) may be missing.
  long depth = 0;
  bool in_str = false, esc = false;
  // Braces inside strings and escaped quotes are ignored. Example: {"a": {"b": "}" ends at depth
  // 2, so "}}" is appended and the result parses.
  for (char c : t) {
    if (in_str) {
      if (esc) esc = false;
      else if (c == '\\') esc = true;
      else if (c == '"') in_str = false;
    } else if (c == '"') {
      in_str = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      --depth;
    }
  }
  // A balanced or over-closed text, or one cut off inside a string, cannot be mended by adding
  // braces.
  if (depth <= 0 || in_str) return std::nullopt;
  std::string fixed(t);
  fixed.append(static_cast<size_t>(depth), '}');
  return try_parse_json(fixed);
}

}  // namespace marlo::agent::runtime
