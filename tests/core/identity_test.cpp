/*
 * Checks how the user id and mode are resolved and turned into per-user directories. Inside a
 * request_context::Scope only the Authorization header counts. A Bearer JWT's sub, or user_id when
 * sub is missing or empty, becomes the user if it is a short plain name. The mode claim is trimmed
 * and lower-cased, with anything unknown meaning live. Outside any scope, daemon_identity takes
 * the MARLO_AUTH_TOKEN environment value when it is a JWT and otherwise the auth_token file under
 * the data root.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/auth_local.hpp"
#include "core/identity.hpp"
#include "core/paths.hpp"
#include "core/timeutil.hpp"
#include "support/jwt_builder.hpp"
#include "support/scoped.hpp"
#include "support/temp_data_root.hpp"

namespace marlo {
namespace {
namespace fs = std::filesystem;
using testing::bearer;
using testing::make_jwt;

struct RequestCase {
  const char* name;
  std::string authorization;
  std::optional<std::string> user;  // nullopt: unresolvable
  // Expected mode; every unresolvable row still expects live.
  std::string mode;
};

class IdentityTest : public ::testing::Test {
 protected:
  testing::TempDataRoot root;
};

TEST_F(IdentityTest, ResolvesUserAndModeFromTheRequestHeaderOnly) {
  // A valid token on disk must never stand in for a request without one.
  testing::write_text(root / "auth_token", testing::user_jwt("disk-user"));
  const RequestCase cases[] = {
      {"numeric sub, padded upper-case mode", bearer(make_jwt({{"sub", 42}, {"mode", "SIM "}})), "42", "sim"},
      {"user_id claim when no sub", bearer(make_jwt({{"user_id", 7}})), "7", "live"},
      {"empty sub falls to user_id", bearer(make_jwt({{"sub", ""}, {"user_id", "u9"}})), "u9", "live"},
      {"unknown mode claim", bearer(make_jwt({{"sub", "u1"}, {"mode", "paper"}})), "u1", "live"},
      {"no header", "", std::nullopt, "live"},
      {"lower-case scheme", "bearer " + make_jwt({{"sub", "u1"}, {"mode", "sim"}}), std::nullopt, "live"},
      {"not a JWT", "Bearer hello.world", std::nullopt, "live"},
      {"payload not JSON", "Bearer eyJhbGciOiJub25lIn0.bm90IGpzb24.sig", std::nullopt, "live"},
      {"sub with a slash", bearer(make_jwt({{"sub", "../etc"}})), std::nullopt, "live"},
      {"sub is dot-dot", bearer(make_jwt({{"sub", ".."}})), std::nullopt, "live"},
      {"sub with backslash", bearer(make_jwt({{"sub", "a\\b"}})), std::nullopt, "live"},
      {"sub with control char", bearer(make_jwt({{"sub", "a\nb"}})), std::nullopt, "live"},
      {"sub too long", bearer(make_jwt({{"sub", std::string(129, 'x')}})), std::nullopt, "live"},
      {"sub is an object", bearer(make_jwt({{"sub", {{"a", 1}}}})), std::nullopt, "live"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The scope holds this row's header only for the loop body, so rows cannot leak into each
    // other.
    request_context::Scope scope({c.authorization, ""});
    EXPECT_EQ(auth_local::get_request_user_id(), c.user);
    EXPECT_EQ(auth_local::resolve_mode(), c.mode);
    if (c.user) {
      fs::path data = paths::data_root();
      // The layout is users, then the id, then the mode, then data; resolving it also creates the
      // directory, as checked next.
      EXPECT_EQ(data, root.path() / "users" / *c.user / c.mode / "data");
      EXPECT_TRUE(fs::is_directory(data));
    } else {
      try {
        // Without a user, path resolution throws rather than using the token file on disk.
        paths::user_root();
        ADD_FAILURE() << "resolved a user";
      } catch (const auth_local::UnresolvedUserError& e) {
        // rfind from position 0 checks that the message starts with this prefix.
        EXPECT_EQ(std::string(e.what()).rfind("[paths] 解不出 user_id", 0), 0u);
      }
    }
  }
  // The disk user never got a directory, so the daemon source was ignored inside every request.
  EXPECT_FALSE(fs::exists(root / "users" / "disk-user"));
}

TEST_F(IdentityTest, ExplicitValuesWinAndInvalidOnesFallThrough) {
  request_context::Scope scope({bearer(make_jwt({{"sub", "tok"}, {"mode", "sim"}})), ""});
  // Explicit user and mode arguments override the token's, and the user is trimmed.
  EXPECT_EQ(paths::mode_root("  other ", "live"), root.path() / "users" / "other" / "live");
  EXPECT_EQ(auth_local::resolve_mode("paper"), "sim");  // an invalid explicit mode uses the token's
  // An explicit user containing a slash is refused outright instead of falling back to the token's
  // user.
  EXPECT_THROW(paths::user_root("a/b"), auth_local::UnresolvedUserError);
}

TEST_F(IdentityTest, DaemonSkipsMalformedSourcesAndNeverSeesRequestScope) {
  std::string file_token = testing::user_jwt("file-user", "sim");
  // Whitespace around the file token is tolerated.
  testing::write_text(root / "auth_token", "  " + file_token + "\n");
  // The environment value is not a JWT, so the file token is used.
  testing::ScopedEnv token("MARLO_AUTH_TOKEN", "Traceback: something failed");
  auto id = auth_local::daemon_identity();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->user_id, "file-user");
  EXPECT_EQ(id->mode, "sim");

  // Once the environment holds a valid token, it takes precedence over the file.
  token.set(testing::user_jwt("env-user"));
  EXPECT_EQ(auth_local::daemon_identity()->user_id, "env-user");

  {  // inside a request, the daemon sources do not count
    request_context::Scope scope({"", ""});
    EXPECT_FALSE(auth_local::get_request_user_id());
  }
  // Once the scope ends, the daemon token applies to get_request_user_id again.
  EXPECT_EQ(auth_local::get_request_user_id(), "env-user");
}

TEST_F(IdentityTest, ScopeIsClearedWhenItEnds) {
  {
    request_context::Scope scope({bearer(testing::user_jwt("alice")), ""});
    EXPECT_EQ(auth_local::get_request_user_id(), "alice");
  }
  EXPECT_EQ(request_context::current(), nullptr);
  // This fixture sets neither a token file nor the environment value, so nothing resolves.
  EXPECT_FALSE(auth_local::get_request_user_id());  // no daemon token either
}

TEST(TimeUtil, BeijingClock) {
  using namespace std::chrono;
  // 2026-05-17 07:30:45 UTC
  timeutil::TimePoint t{duration_cast<microseconds>((sys_days{year{2026} / 5 / 17} + 7h + 30min + 45s).time_since_epoch())};
  testing::ScopedClock clock(t);
  // Beijing is UTC+8, so 07:30:45 UTC reads 15:30:45.
  EXPECT_EQ(timeutil::now_iso(), "2026-05-17T15:30:45+08:00");
  EXPECT_EQ(timeutil::naive_str(timeutil::beijing_now_naive()), "2026-05-17 15:30:45");
  timeutil::TimePoint evening = t + hours(12) + minutes(29) + seconds(15);  // 20:00 UTC
  clock.set(evening);
  // At 20:00 UTC it is already 04:00 the next day in Beijing, so the date advances by one.
  EXPECT_EQ(timeutil::date_str(timeutil::beijing_today()), "2026-05-18");
}

}  // namespace
}  // namespace marlo
