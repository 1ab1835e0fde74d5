#pragma once
// Unsigned login tokens with chosen claims (the server never checks the
// signature; the cloud does).
#include <string>

#include "core/json.hpp"

namespace marlo::testing {

std::string make_jwt(const Json& claims);
// make_jwt({"sub": user, "mode": mode})
std::string user_jwt(const std::string& user, const std::string& mode = "live");
std::string bearer(const std::string& token);
std::string base64url(const std::string& bytes);

}  // namespace marlo::testing
