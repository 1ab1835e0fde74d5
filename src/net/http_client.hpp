#pragma once
// The one outgoing HTTP client of the program (libcurl underneath): time-outs,
// streaming reads, downloads, and a connection cache shared by all threads.
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/headers.hpp"

namespace marlo::net {

using Query = std::vector<std::pair<std::string, std::string>>;

enum class ErrorKind {
  connect,  // could not connect (refused, unresolvable, connect time-out)
  timeout,  // connected, then the answer stalled past the time-out
  partial,  // the body was cut short (closed early, broken chunked transfer)
  aborted,  // the caller's on_data asked to stop
  other,
};
const char* error_kind_name(ErrorKind kind);

struct HttpError : std::runtime_error {
  HttpError(ErrorKind kind, const std::string& what) : std::runtime_error(what), kind(kind) {}
  ErrorKind kind;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  bool send_body = false;  // send `body` even when empty (POST/PUT without content)
  std::chrono::milliseconds connect_timeout{10000};
  // Longest stall while waiting for or reading the answer (whole seconds,
  // rounded up); zero: none.
  std::chrono::milliseconds read_timeout{60000};
  // Cap on the whole exchange; zero: none.
  std::chrono::milliseconds total_timeout{0};
  bool follow_redirects = false;
  // Ask for gzip and hand back the decoded body.
  bool accept_gzip = false;
  // Receives the body in pieces instead of HttpResponse::body; returning
  // false aborts the transfer (HttpError with ErrorKind::aborted).
  std::function<bool(std::string_view)> on_data;
  // Called once the status line and headers are in, before any body piece.
  std::function<void(int status, const Headers& headers)> on_headers;
};

struct HttpResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

// Performs the request. Any HTTP status is a response; transport failures
// throw HttpError. Never logs headers (they carry the user's token).
HttpResponse perform(const HttpRequest& request);

// RFC 3986 percent-encoding of one query value or path segment.
std::string percent_encode(std::string_view text);
std::string percent_decode(std::string_view text);
// k1=v1&k2=v2 with both sides encoded.
std::string build_query(const Query& query);
// url + "?" + query (or "&" when url already has a query); url when empty.
std::string with_query(const std::string& url, const Query& query);

}  // namespace marlo::net
