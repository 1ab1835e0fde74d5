/*
 * Builds test tokens in JWT form: a header naming no algorithm and the given claims, each
 * base64url-encoded, joined by dots with a fixed third segment.
 */
#include "support/jwt_builder.hpp"

#include "core/base64.hpp"

namespace marlo::testing {

std::string base64url(const std::string& in) { return base64url_encode(in, false); }

std::string make_jwt(const Json& claims) {
  return base64url(R"({"alg":"none","typ":"JWT"})") + "." + base64url(dump_json(claims)) + ".c2lnbmF0dXJl";
}

std::string user_jwt(const std::string& user, const std::string& mode) {
  return make_jwt(Json{{"sub", user}, {"mode", mode}});
}

std::string bearer(const std::string& token) { return "Bearer " + token; }

}  // namespace marlo::testing
