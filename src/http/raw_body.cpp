#include "http/raw_body.hpp"

#include <string>
#include <vector>

namespace marlo::http {
namespace {

// Where a multipart Content-Type waits while the library reads the body.
constexpr const char* HELD_CONTENT_TYPE = "X-Marlo-Held-Content-Type";

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

}  // namespace

void keep_request_bodies_raw(httplib::Server& server) {
  server.set_pre_routing_handler([](const httplib::Request& in, httplib::Response&) {
    // The library runs this step on its own, non-const request object before
    // it reads the body; the handler type only shows it as const.
    auto& req = const_cast<httplib::Request&>(in);
    req.headers.erase(HELD_CONTENT_TYPE);
    // Every Content-Type field is held: the library looks at the first one
    // left, and a client may send the field twice.
    const auto [first, last] = req.headers.equal_range("Content-Type");
    bool multipart = false;
    std::vector<std::string> types;
    for (auto it = first; it != last; ++it) {
      multipart = multipart || starts_with_nocase(it->second, "multipart/form-data");
      types.push_back(it->second);
    }
    if (multipart) {
      req.headers.erase("Content-Type");
      req.headers.emplace("Content-Type", "application/octet-stream");
      for (auto& t : types) req.headers.emplace(HELD_CONTENT_TYPE, std::move(t));
    }
    const bool has_body_method = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    if (has_body_method && !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding"))
      req.headers.emplace("Content-Length", "0");
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

Headers headers_as_sent(const httplib::Request& in) {
  const bool held = in.has_header(HELD_CONTENT_TYPE);
  Headers out;
  for (const auto& [name, value] : in.headers) {
    if (iequals(name, HELD_CONTENT_TYPE)) continue;
    if (held && iequals(name, "Content-Type")) {
      const auto [first, last] = in.headers.equal_range(HELD_CONTENT_TYPE);
      for (auto it = first; it != last; ++it) out.add("Content-Type", it->second);
      continue;
    }
    out.add(name, value);
  }
  return out;
}

}  // namespace marlo::http
