#pragma once
// Routes of the local API. Patterns are '/'-separated; a segment is either
// fixed text or a converter:
//   <name>        one non-empty segment
//   <int:name>    one segment of digits
//   <path:name>   the rest of the path (one or more segments, non-empty)
//   <page:name>   like path, but never `api` itself nor anything under `api/`
// When several routes match, fixed segments beat converters (int, then plain,
// then path), segment by segment; among equals the first registered wins. A
// path that matches only with other methods answers 405 with `allow`.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"

namespace marlo::http {

using Handler = std::function<Response(const Request&)>;

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Names the group that the following routes belong to (for logs and tests).
  void group(std::string name);
  void add(std::vector<std::string> methods, std::string_view pattern, Handler handler);
  void get(std::string_view pattern, Handler h) { add({"GET"}, pattern, std::move(h)); }
  void post(std::string_view pattern, Handler h) { add({"POST"}, pattern, std::move(h)); }
  void put(std::string_view pattern, Handler h) { add({"PUT"}, pattern, std::move(h)); }
  void del(std::string_view pattern, Handler h) { add({"DELETE"}, pattern, std::move(h)); }

  // Answers one request: matching, path parameters, 404/405, the request
  // context for the handler (and for a streamed body), and errors mapped to
  // the response convention.
  Response handle(Request& req) const;

  // Methods accepted by the routes that match `path` (no HEAD/OPTIONS).
  std::vector<std::string> allowed_methods(std::string_view path) const;
  // Name of the group whose route would answer (empty when none).
  std::string group_for(std::string_view method, std::string_view path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The answer for an exception that escaped a handler: 401 "未登录: ..." for
// auth_local::UnresolvedUserError, ApiError with its own code, 400 for
// UnsafePathError, 500 otherwise (decided by type, never by message text).
Response error_response(const std::exception* e);

}  // namespace marlo::http
