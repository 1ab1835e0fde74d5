#pragma once
// Answers of the local API. Every JSON answer is {code, msg, data, ...extra}
// with code equal to the HTTP status.
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/headers.hpp"
#include "core/json.hpp"
#include "http/request.hpp"

namespace marlo::http {

// Where a streamed answer writes. write() returns false once the client is gone.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  virtual bool write(std::string_view bytes) = 0;
  virtual bool alive() const = 0;
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  Headers headers;
  // When set, the body is produced by this function on the request's thread
  // and sent chunked as it is written.
  std::function<void(StreamSink&)> stream;
};

Response ok(Json data = nullptr, std::string msg = "ok", const Json& extra = Json::object());
Response err(std::string msg, int code = 400, Json data = nullptr, const Json& extra = Json::object());
// Any JSON body with a status (for answers outside the convention).
Response json_response(int status, const Json& body);
Response text_response(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
// A streamed answer (Server-Sent Events by default).
Response stream_response(std::function<void(StreamSink&)> producer,
                         std::string content_type = "text/event-stream");

// Thrown by handlers (or helpers they call) to answer err(msg, code, data).
struct ApiError : std::runtime_error {
  ApiError(int code, const std::string& msg, Json data = nullptr)
      : std::runtime_error(msg), code(code), data(std::move(data)) {}
  int code;
  Json data;
};

// The request body as a JSON object; throws ApiError 400
// "请求体必须是 JSON 对象" when missing, not JSON, or not an object.
Json json_body(const Request& req);

// One chat-stream frame: "data: <json>\n\n".
std::string sse_data(const Json& payload);
// One named event: "event: <name>\ndata: <json>\n\n".
std::string sse_event(std::string_view name, const Json& payload);

}  // namespace marlo::http
