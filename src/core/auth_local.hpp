#pragma once
// Who is logged in: the login JWT of the current request, or, on a thread that
// serves no request, MARLO_AUTH_TOKEN and then the auth_token file. The token
// is read without checking its signature; the cloud checks it on every call
// that forwards it.
#include <optional>
#include <string>
#include <string_view>

#include "core/identity.hpp"
#include "core/json.hpp"

namespace marlo::auth_local {

inline constexpr std::string_view DEFAULT_MODE = "live";
bool is_valid_mode(std::string_view mode);

// At least 20 characters, exactly three dot-separated parts, the first
// beginning with "ey".
bool looks_like_jwt(std::string_view token);

// The payload object; an empty object for anything that does not decode.
Json decode_jwt_payload_unverified(std::string_view token);

std::string extract_request_token();
// Token of a background worker (environment, then the auth_token file).
std::string daemon_token();

// User id claim of a token: `sub` when non-empty, else `user_id`; nullopt
// when neither gives a usable single folder name.
std::optional<std::string> user_id_from_token(std::string_view token);
// Mode claim ("live" / "sim") of a token, when valid.
std::optional<std::string> mode_from_token(std::string_view token);

std::optional<std::string> get_request_user_id();
std::optional<std::string> get_request_mode();

// A user id is used as one folder name: not empty, at most 128 characters,
// no '/', '\\', NUL or control characters, not "." or "..".
bool is_safe_user_id(std::string_view user_id);

// The error every per-user store raises without a resolvable user; the
// router answers it (by type) with 401 "未登录: " and its text. The default
// text begins "[paths] 解不出 user_id".
struct UnresolvedUserError : std::runtime_error {
  UnresolvedUserError();
  explicit UnresolvedUserError(const std::string& message) : std::runtime_error(message) {}
};

// Resolves user and mode as every store does: explicit values first, then the
// current token. Throws UnresolvedUserError without a user.
std::string resolve_user_id(std::string_view user_id = {});
std::string resolve_mode(std::string_view mode = {});

// The identity of the current request (or of the daemon login outside one).
// Throws UnresolvedUserError without a user.
Identity current_identity();
// The background workers' identity, when someone is logged in.
std::optional<Identity> daemon_identity();

}  // namespace marlo::auth_local
