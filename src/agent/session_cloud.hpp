#pragma once
// The cloud's chat-session service. Calls forward the current request's
// Authorization and X-Marlo-Locale and end in one of three outcomes:
//   ok    HTTP 200 and a body whose `code` is 0 or 200 (data = body's data);
//   err   any other answer that is a JSON object (message = its msg, or
//         "云端会话失败");
//   fail  no base address, no request, a transport error or a body that is
//         not a JSON object.
// Session keys are percent-encoded in the paths (":" travels as %3A).
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace marlo::agent::session_cloud {

struct Outcome {
  enum class Kind { ok, err, fail };
  Kind kind = Kind::fail;
  Json data;
  std::string message;

  bool ok() const { return kind == Kind::ok; }
  bool err() const { return kind == Kind::err; }
  bool fail() const { return kind == Kind::fail; }
};

// MARLO_AGENT_API_BASE (trimmed) when set, else the backend URL; no trailing '/'.
std::string base_url();

Outcome list_remote(std::string_view project_key = {});
Outcome get_remote(std::string_view key);
Outcome upsert_remote(std::string_view key, const Json& payload);
Outcome append_remote(std::string_view key, const Json& body);  // {messages, asset}
Outcome delete_remote(std::string_view key);
Outcome rename_remote(std::string_view key, std::string_view title, std::string_view source);
Outcome seed_remote(const Json& sessions);  // list of snapshot payloads

}  // namespace marlo::agent::session_cloud
