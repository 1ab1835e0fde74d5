/*
 * Implements the Request lookup helpers and builds every Response a handler returns. JSON answers
 * go through envelope and json_response, so their code always equals the HTTP status; text and
 * streamed answers set their own content type. json_body turns bad input into an ApiError, which
 * the router answers.
 */
#include "http/response.hpp"

namespace marlo::http {

std::optional<std::string> Request::query_param(std::string_view name) const {
  // A linear scan in query order, so with "?a=1&a=2" query_param("a") gives "1".
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return std::nullopt;
}

std::string Request::query_or(std::string_view name, std::string_view fallback) const {
  auto v = query_param(name);
  return v ? *v : std::string(fallback);
}

bool Request::query_flag(std::string_view name) const {
  auto v = query_param(name);
  if (!v) return false;
  // Only ASCII letters are lowered, so "TRUE" and "Yes" count while other bytes stay as they are.
  std::string l = *v;
  for (char& c : l) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return l == "1" || l == "true" || l == "yes";
}

const std::string& Request::param(std::string_view name) const {
  // A function-local static lets a missing parameter return a reference that outlives the call.
  static const std::string empty;
  auto it = params.find(name);
  return it == params.end() ? empty : it->second;
}

namespace {
Json envelope(int code, std::string msg, Json data, const Json& extra) {
  Json body = Json::object();
  body["code"] = code;
  body["msg"] = std::move(msg);
  body["data"] = std::move(data);
  // Extra keys are written after code, msg and data, so an extra key of the same name replaces
  // them; a non-object extra is ignored.
  if (extra.is_object())
    for (const auto& [k, v] : extra.items()) body[k] = v;
  return body;
}
}  // namespace

Response json_response(int status, const Json& body) {
  Response r;
  r.status = status;
  r.content_type = "application/json";
  r.body = dump_json(body);
  return r;
}

Response ok(Json data, std::string msg, const Json& extra) {
  return json_response(200, envelope(200, std::move(msg), std::move(data), extra));
}

Response err(std::string msg, int code, Json data, const Json& extra) {
  return json_response(code, envelope(code, std::move(msg), std::move(data), extra));
}

Response text_response(int status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.body = std::move(body);
  return r;
}

Response stream_response(std::function<void(StreamSink&)> producer, std::string content_type) {
  Response r;
  r.status = 200;
  r.content_type = std::move(content_type);
  r.stream = std::move(producer);
  r.headers.set("Cache-Control", "no-cache");
  r.headers.set("X-Accel-Buffering", "no");
  return r;
}

Json json_body(const Request& req) {
  auto parsed = try_parse_json(req.body);
  // An empty body does not parse, so a missing body gets the same 400 as malformed or non-object
  // JSON.
  if (!parsed || !parsed->is_object()) throw ApiError(400, "请求体必须是 JSON 对象");
  return std::move(*parsed);
}

std::string sse_data(const Json& payload) { return "data: " + dump_json(payload) + "\n\n"; }

std::string sse_event(std::string_view name, const Json& payload) {
  return "event: " + std::string(name) + "\ndata: " + dump_json(payload) + "\n\n";
}

}  // namespace marlo::http
