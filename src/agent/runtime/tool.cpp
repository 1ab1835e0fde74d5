/*
 * Builds, wraps, validates and runs agent tools. make_tool adapts a plain text-returning function
 * to the ToolFunction shape and wraps its return in a success result; wrap_tools replaces those
 * functions in place. invoke_tool is the single entry point for a model's call. It reports an
 * unknown name, parses the argument text and checks it against the tool's schema with
 * check_arguments. Only then does it run the function, and it turns every failure along the way
 * into an error ToolResult.
 */
#include "agent/runtime/tool.hpp"

#include <algorithm>

#include "agent/runtime/message.hpp"

namespace marlo::agent::runtime {

Json Tool::spec() const {
  return Json{{"type", "function"},
              {"function", Json{{"name", name}, {"description", description}, {"parameters", parameters}}}};
}

Tool make_tool(std::string name, std::string description, Json parameters,
               std::function<std::string(const Json& args)> fn) {
  Tool t;
  t.name = std::move(name);
  t.description = std::move(description);
  t.parameters = std::move(parameters);
  // The call info is dropped here. An exception from fn leaves this lambda and is caught by
  // invoke_tool.
  t.function = [fn = std::move(fn)](const Json& args, const ToolCallInfo&) { return ToolResult::success(fn(args)); };
  return t;
}

Tool make_tool(std::string name, std::string description, Json parameters,
               std::function<std::string(const Json& args, const CancelToken& cancel)> fn) {
  Tool t;
  t.name = std::move(name);
  t.description = std::move(description);
  t.parameters = std::move(parameters);
  t.function = [fn = std::move(fn)](const Json& args, const ToolCallInfo& call) {
    // When the call carries no token, fn gets one shared default-constructed token, so it never
    // needs a null check. The token is a function-local static, built once and shared by every
    // tool made this way.
    static const CancelToken never;
    return ToolResult::success(fn(args, call.cancel ? *call.cancel : never));
  };
  return t;
}

void wrap_tools(std::vector<Tool>& tools, const ToolWrapper& wrapper) {
  // The wrapper receives the tool and its current function, so calling wrap_tools twice nests the
  // second wrapper around the first.
  for (auto& t : tools) t.function = wrapper(t, t.function);
}

namespace {
bool type_fits(const std::string& type, const Json& v) {
  if (type == "string") return v.is_string();
  // A float counts as an integer when it has no fraction: 3.0 fits, while 3.5 does not because 3.5
  // != 3.
  if (type == "integer") return v.is_number_integer() || (v.is_number_float() && v.get<double>() == static_cast<long long>(v.get<double>()));
  if (type == "number") return v.is_number();
  if (type == "boolean") return v.is_boolean();
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  if (type == "null") return v.is_null();
  // Type names not listed above accept any value.
  return true;
}
}  // namespace

std::string check_arguments(const Json& schema, const Json& args) {
  if (!args.is_object()) return "arguments must be a JSON object";
  // A schema that is not an object imposes nothing beyond the object check above.
  if (!schema.is_object()) return "";
  std::vector<std::string> required;
  if (schema.contains("required") && schema["required"].is_array())
    for (const auto& r : schema["required"])
      if (r.is_string()) required.push_back(r.get<std::string>());
  // Required names are checked before types, so a missing one is reported even when another
  // argument also has a wrong type.
  for (const auto& r : required)
    if (!args.contains(r)) return "missing required argument '" + r + "'";
  if (!schema.contains("properties") || !schema["properties"].is_object()) return "";
  for (const auto& [key, value] : args.items()) {
    // Arguments not described in properties are allowed and left unchecked.
    if (!schema["properties"].contains(key)) continue;
    const Json& prop = schema["properties"][key];
    if (!prop.is_object() || !prop.contains("type")) continue;
    bool is_required = std::find(required.begin(), required.end(), key) != required.end();
    // Null passes only for optional properties; a required property set to null must still match
    // its declared type.
    if (value.is_null() && !is_required) continue;
    const Json& t = prop["type"];
    bool fits = false;
    std::string want;
    if (t.is_string()) {
      want = t.get<std::string>();
      fits = type_fits(want, value);
    } else if (t.is_array()) {
      for (const auto& one : t) {
        if (!one.is_string()) continue;
        if (!want.empty()) want += " or ";
        want += one.get<std::string>();
        fits = fits || type_fits(one.get<std::string>(), value);
      }
    } else {
      // A type that is neither a string nor a list is not checked.
      fits = true;
    }
    if (!fits) return "argument '" + key + "' must be of type " + want;
  }
  return "";
}

ToolResult invoke_tool(const Tool* tool, const std::string& name, const std::string& arguments,
                       const ToolCallInfo& call, const std::vector<std::string>& known_names) {
  if (!tool || !tool->function) {
    std::string names;
    // Known names are joined with ", " so the model can pick one; an empty list yields "[]".
    for (const auto& n : known_names) names += (names.empty() ? "" : ", ") + n;
    return ToolResult::error("Error: " + name + " is not a valid tool, try one of [" + names + "].");
  }
  std::optional<Json> args = parse_arguments(arguments);
  if (!args) {
    // Only the first 500 bytes of the unparsable text are echoed back.
    return ToolResult::error("Error: the arguments of " + name + " are not valid JSON: " + arguments.substr(0, 500));
  }
  std::string problem = check_arguments(tool->parameters, *args);
  if (!problem.empty()) return ToolResult::error("Error invoking tool " + name + ": " + problem);
  // Exceptions from the tool, including those passing through make_tool adapters, become error
  // results here instead of leaving the loop.
  try {
    return tool->function(*args, call);
  } catch (const std::exception& e) {
    return ToolResult::error("Error: " + std::string(e.what()));
  } catch (...) {
    return ToolResult::error("Error: unknown failure in tool " + name);
  }
}

}  // namespace marlo::agent::runtime
