/*
 * Runs each proxy test against the full application, with its backend URL pointed at a FakeCloud,
 * the agent switched off and a TempDataRoot so that files start empty. Process-wide test hooks are
 * held as ScopedHook members: forward time-outs, the per-mode position readers, version overrides,
 * the clock and the calendar fetcher. A test can change any of them freely. SetUp builds the
 * runner once the members exist, and TearDown destroys it before clearing the calendar state.
 */
#pragma once
// The real application with the proxy's route groups, pointed at a scripted
// fake cloud, on a fresh data root.
#include <gtest/gtest.h>

#include <memory>

#include "core/timeutil.hpp"
#include "core/version.hpp"
#include "market/trading_calendar.hpp"
#include "net/cloud_client.hpp"
#include "proxy/auth_api.hpp"
#include "proxy/forward.hpp"
#include "proxy/trade_api.hpp"
#include "proxy/watchlist.hpp"
#include "support/app_runner.hpp"
#include "support/fake_cloud.hpp"
#include "support/jwt_builder.hpp"
#include "support/scoped.hpp"
#include "support/temp_data_root.hpp"

namespace marlo::proxy_test {

using testing::FakeCloud;
using testing::FakeReply;
using testing::RecordedRequest;

class ProxyTest : public ::testing::Test {
 protected:
  // Members are constructed before SetUp runs, so the fake cloud is already listening here. The
  // runner is a pointer built at this point so that its options can carry the cloud's URL.
  void SetUp() override {
    app::AppOptions options;
    options.backend_url = cloud.url();
    options.enable_agent = false;
    runner = std::make_unique<testing::AppRunner>(options);
  }
  void TearDown() override {
    runner.reset();
    market::reset_calendar_for_tests();
  }

  testing::TestClient client() const { return runner->client(); }
  // Builds a bearer header from a user JWT with the given user id and trade mode claim. Tests pass
  // "sim" to reach the sim-mode files and position reader.
  static Headers auth(const std::string& user = "u1", const std::string& mode = "live") {
    return {{"Authorization", testing::bearer(testing::user_jwt(user, mode))}};
  }
  // Points the backend at a port that FakeCloud reports as closed, so forwards fail to connect
  // instead of getting a reply. A later set_backend_url call undoes this.
  static void cloud_unreachable() {
    net::set_backend_url("http://127.0.0.1:" + std::to_string(FakeCloud::closed_port()));
  }

  // Process-wide hooks the tests change, each back to its earlier value at
  // the end. Read time-outs are whole seconds underneath.
  testing::ScopedHook timeouts_{proxy::set_forward_timeouts_for_tests,
                                proxy::ForwardTimeouts{std::chrono::seconds(1), std::chrono::seconds(6),
                                                       std::chrono::seconds(1)},
                                std::nullopt};
  // Each mode has its own reader, so each hook wraps set_position_codes_reader with a fixed mode
  // string and starts and ends with a null reader.
  testing::ScopedHook live_positions_{[](proxy::PositionCodesReader r) { proxy::set_position_codes_reader("live", r); },
                                      nullptr, nullptr};
  testing::ScopedHook sim_positions_{[](proxy::PositionCodesReader r) { proxy::set_position_codes_reader("sim", r); },
                                     nullptr, nullptr};
  testing::ScopedHook overrides_{version::set_overrides_for_tests, version::Overrides{}, version::Overrides{}};
  testing::ScopedHook clock_{timeutil::set_clock_for_tests, nullptr, nullptr};
  testing::ScopedHook calendar_{market::set_calendar_fetcher, nullptr, nullptr};
  testing::TempDataRoot root;
  FakeCloud cloud;
  std::unique_ptr<testing::AppRunner> runner;
};

}  // namespace marlo::proxy_test
