#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/headers.hpp"

namespace marlo::http {

struct Request {
  std::string method;
  std::string path;        // percent-decoded
  std::string raw_target;  // as sent: path and query, still encoded
  std::string query_string;
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  Headers headers;
  std::string body;  // the bytes as sent (multipart bodies are not split into parts)
  std::string remote_addr;
  std::map<std::string, std::string, std::less<>> params;  // path parameters

  std::string header(std::string_view name) const { return headers.value_or(name); }
  // First value of a query parameter.
  std::optional<std::string> query_param(std::string_view name) const;
  std::string query_or(std::string_view name, std::string_view fallback = "") const;
  // A yes/no query parameter: true for "1", "true" or "yes" in any case;
  // anything else, or no such parameter, is false.
  bool query_flag(std::string_view name) const;
  const std::string& param(std::string_view name) const;
};

}  // namespace marlo::http
