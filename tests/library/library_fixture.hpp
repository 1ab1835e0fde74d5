#pragma once
// A running application with the library's route groups, a fake cloud and a
// logged-in user, plus helpers to look at the user's project folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "library/library_routes.hpp"
#include "library/stock_names.hpp"
#include "net/cloud_client.hpp"
#include "net/http_client.hpp"
#include "support/app_runner.hpp"
#include "support/fake_cloud.hpp"
#include "support/jwt_builder.hpp"
#include "support/temp_data_root.hpp"

namespace marlo::testing {

namespace fs = std::filesystem;

inline marlo::app::AppOptions library_app_options(const std::string& backend) {
  marlo::app::AppOptions o;
  o.backend_url = backend;
  o.enable_agent = false;
  o.start_workers = false;
  return o;
}

class LibraryApiTest : public ::testing::Test {
 public:
  LibraryApiTest() : app(library_app_options(cloud.url())) {
    library::stock_names::reset_for_tests();
  }
  ~LibraryApiTest() override { library::stock_names::reset_for_tests(); }

  Headers auth() const { return {{"Authorization", bearer(user_jwt("alice", "live"))}}; }
  ClientResponse get(const std::string& target) const { return app.client().get(target, auth()); }
  ClientResponse post(const std::string& target, const Json& body) const {
    return app.client().post_json(target, body, auth());
  }
  ClientResponse send(const std::string& method, const std::string& target, const Json& body = Json::object()) const {
    return app.client().send(method, target, body.dump(), auth());
  }
  static std::string q(const std::string& v) { return net::percent_encode(v); }

  fs::path user_root() const { return root.path() / "users" / "alice"; }
  fs::path projects() const { return user_root() / "live" / "projects"; }

  // Every file under the data root, as relative paths (to prove nothing
  // was written outside the projects folder).
  std::set<std::string> all_files() const {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root.path(), ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file()) out.insert(fs::relative(it->path(), root.path()).generic_string());
    return out;
  }

  TempDataRoot root;
  FakeCloud cloud;
  AppRunner app;
};

}  // namespace marlo::testing
