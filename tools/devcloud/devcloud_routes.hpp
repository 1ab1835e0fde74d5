#pragma once
// Pieces shared by the dev cloud's route files: the cloud's answer envelope,
// the caller's identity, and the registration of each route family.
#include <httplib.h>

#include <string>

#include "core/json.hpp"
#include "devcloud.hpp"

namespace marlo::devcloud::detail {

// {code, msg, data} with an HTTP status.
void answer(httplib::Response& res, int code, const std::string& msg, const Json& data, int status = 200);
inline void ok(httplib::Response& res, const Json& data, int code = 0) { answer(res, code, "ok", data); }
inline void refuse(httplib::Response& res, int status, const std::string& msg) {
  answer(res, status, msg, nullptr, status);
}

// The user of a request's Bearer token; empty without one.
std::string user_of(const httplib::Request& req);
// The same, but also empty when the token's `exp` has passed.
std::string current_user_of(const httplib::Request& req);

// Standard Base64 with padding.

// The folder a path option names, or `fallback` under the source tree when
// the option is empty.
std::string folder_or_default(const std::string& option, const char* fallback);

// Route families. Each loads what it serves when it is registered. Their
// answers close the connection: a caller makes one call at a time, and the
// server stops without waiting on idle connections.
void add_llm_routes(httplib::Server& svr, const Options& options);
std::size_t add_skills_routes(httplib::Server& svr, const Options& options);       // skills loaded
std::size_t add_strategy_routes(httplib::Server& svr, const Options& options);     // strategies loaded

}  // namespace marlo::devcloud::detail
