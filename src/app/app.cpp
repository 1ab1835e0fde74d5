#include "app/app.hpp"

#include <cstdlib>
#include <iostream>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/version.hpp"
#include "market/trading_calendar.hpp"
#include "agent/file_modes.hpp"
#include "agent/preferences_api.hpp"
#include "agent/runner/runner.hpp"
#include "agent/runner/skills_loader.hpp"
#include "agent/session_api.hpp"
#include "integrations/integration_config.hpp"
#include "library/library_routes.hpp"
#include "library/lint.hpp"
#include "net/cloud_client.hpp"
#include "proxy/auth_api.hpp"
#include "strategy/strategy_loader.hpp"
#include "proxy/trade_api.hpp"
#include "proxy/watchlist.hpp"
#include "trading/routes_store.hpp"

namespace marlo::app {

namespace {

// One start-up step: a failure is printed and start-up goes on.
template <class F>
void run_isolated(const char* failure_format, F&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    std::cout << fmt::format(fmt::runtime(failure_format), e.what()) << std::endl;
  } catch (...) {
    std::cout << fmt::format(fmt::runtime(failure_format), "unknown error") << std::endl;
  }
}

std::string strip_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

void apply_process_environment() {
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
    ::unsetenv(name);
  ::setenv("NO_PROXY", "*", 1);
  ::setenv("no_proxy", "*", 1);
  log::init();
}

void set_listening_address(App& app, const std::string& host, int port) {
  app.context->port = port;
  agent::runner::set_local_server(host, port);
}

std::unique_ptr<App> create_app(const AppOptions& options) {
  auto app = std::make_unique<App>();
  auto& router = app->router;
  auto ctx = app->context;
  ctx->web_dist = options.web_dist.empty() ? version::web_dist_dir() : options.web_dist;

  try {
    (void)paths::deepagents_runtime_root();
    // Files earlier versions left readable by other users of the machine.
    agent::restrict_agent_file_modes();
  } catch (const std::exception& e) {
    std::cout << "[MarloTrade] 创建 agent 数据目录失败 (不影响启动): " << e.what() << std::endl;
  }

  net::set_backend_url(options.backend_url.empty() ? net::DEFAULT_BACKEND_URL : options.backend_url);

  // Route groups, in this order: when two groups declare the same path rule
  // the one registered first answers.
  proxy::register_watchlist_routes(router);
  proxy::register_sector_watchlist_routes(router);
  proxy::register_trade_routes(router);
  proxy::register_auth_proxy_routes(router);
  register_local_routes(router, ctx);
  register_runtime_routes(router);
  library::register_stock_files_routes(router);
  library::register_projects_routes(router);
  agent::register_preferences_routes(router);
  agent::register_session_routes(router);

  register_page_and_unmatched_api(router, ctx->web_dist);

  // The assistant's IM capability table reads the switches through the
  // integrations module, by the same rule as its tools' gate.
  agent::runner::set_capabilities_reader(
      [](const std::string& user_id) { return integrations::read_capabilities(user_id); });

  if (options.enable_agent) {
    const char* env_gateway = std::getenv("MARLO_LLM_GATEWAY_URL");
    ctx->gateway_url = (env_gateway && *env_gateway) ? std::string(env_gateway)
                                                      : strip_slash(net::backend_url()) + "/api/llm";
    std::cout << "[MarloTrade] LLM gateway: " << ctx->gateway_url << std::endl;
    agent::runner::warn_if_prompt_dump();
    std::cout << "[MarloTrade] AI 对话尚未编入本版本 (AI chat is not available in this build)" << std::endl;
  }

  // The plan lint reads stored routes through the route store.
  library::lint::set_route_reader([](const Identity& who, std::string_view code, std::string_view kind) {
    return trading::routes_store::get_route(who, code, kind);
  });

  // Strategy store: hooks for the route store and validator, shipped
  // strategies, and the sandbox report.
  run_isolated("[MarloTrade] strategy store init failed: {}", [] { strategy::init_strategy_store(); });

  if (options.start_workers) {
    // Background workers of other subsystems start here, each isolated.
    run_isolated("[MarloTrade] trading calendar init failed: {}", [] {
      if (market::refresh_now()) {
        std::cout << "[MarloTrade] trading calendar loaded" << std::endl;
      } else {
        std::cout << "[MarloTrade] trading calendar load failed (is_trading_day=False until ready)" << std::endl;
      }
    });
    // Cloud strategies of whoever is logged in (runs in the background).
    run_isolated("[MarloTrade] strategy sync 未启动: {}", [] { strategy::sync_user_strategies_async(); });
  }
  return app;
}

}  // namespace marlo::app
