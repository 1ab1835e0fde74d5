#pragma once
// Plan lint: machine-checkable rules with stable codes over a trading plan
// document, its strategy route and the user's position. "error" issues make
// the plans API refuse a save; "warn" issues come back with the save.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/identity.hpp"
#include "core/json.hpp"

namespace marlo::library::lint {

struct LintInput {
  std::string stock_code;
  std::optional<std::string> plan_md_text;  // nullopt: not given
  std::optional<Json> route;                // nullopt: not given
  bool auto_load = true;
  std::optional<bool> has_position;            // nullopt: unknown
  std::optional<double> current_position_pct;  // nullopt: unknown
};

// Issues as JSON objects {code, severity, msg, hint, audience}, in rule order.
// With auto_load, a missing text or route is read for `who`; the route's
// kind is the request token's mode (std::runtime_error
// "解不出 trade mode (JWT 没有 live/sim)" for a token without one).
Json lint_plan(const Identity& who, const LintInput& input);
bool has_error(const Json& issues);

// Reads the stored route of a stock for a kind ("live" / "sim"): nullopt when
// there is none; throws when it cannot be read. The owner of the route store
// installs it at start-up; until then auto-loading finds no route and says so.
using RouteReader =
    std::function<std::optional<Json>(const Identity& who, std::string_view stock_code, std::string_view kind)>;
void set_route_reader(RouteReader reader);

}  // namespace marlo::library::lint
