#pragma once
// Typed tools: a name, a description, a JSON schema for the arguments and a
// function from the argument object to text. Whatever goes wrong inside a
// tool call (bad arguments, a thrown error) becomes an error result the model
// can read, never an exception out of the loop.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/runtime/cancel.hpp"
#include "core/json.hpp"

namespace marlo::agent::runtime {

struct ToolResult {
  std::string content;
  bool ok = true;

  static ToolResult success(std::string text) { return {std::move(text), true}; }
  static ToolResult error(std::string text) { return {std::move(text), false}; }
};

// The call in progress, for tools that want to know it. `cancel` fires when
// the run is stopped: a tool that can stop early (before a write, between
// two requests) checks it and returns what it did so far. The run waits a
// short while for running tools and records their real results; the token
// stays valid for as long as the call runs.
struct ToolCallInfo {
  std::string id;
  std::string name;
  const CancelToken* cancel = nullptr;

  bool cancelled() const { return cancel && cancel->cancelled(); }
};

using ToolFunction = std::function<ToolResult(const Json& args, const ToolCallInfo& call)>;

struct Tool {
  std::string name;
  std::string description;
  Json parameters = Json{{"type", "object"}, {"properties", Json::object()}};  // JSON schema of the arguments
  ToolFunction function;

  // The chat-completions tool spec.
  Json spec() const;
};

// A tool whose function returns text (always a success unless it throws).
Tool make_tool(std::string name, std::string description, Json parameters,
               std::function<std::string(const Json& args)> fn);
// The same for a function that watches the run's stop request.
Tool make_tool(std::string name, std::string description, Json parameters,
               std::function<std::string(const Json& args, const CancelToken& cancel)> fn);

// Replaces each tool's function by wrapper(tool, original); the name,
// description and schema stay. Used for timing and telemetry.
using ToolWrapper = std::function<ToolFunction(const Tool& tool, ToolFunction inner)>;
void wrap_tools(std::vector<Tool>& tools, const ToolWrapper& wrapper);

// Checks an argument object against the parts of a schema tools use: the
// object type, `required`, and the JSON type of each given property (an
// integer is a number; null passes for optional properties). Returns the
// problem, or "" when the arguments fit.
std::string check_arguments(const Json& schema, const Json& args);

// Runs one call: parses the argument text (repairing missing closing
// braces), checks it, calls the function, and turns every failure into an
// error result. `tool` may be null (unknown tool name).
ToolResult invoke_tool(const Tool* tool, const std::string& name, const std::string& arguments,
                       const ToolCallInfo& call, const std::vector<std::string>& known_names = {});

}  // namespace marlo::agent::runtime
