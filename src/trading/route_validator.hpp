#pragma once
// The hard check where a route is attached or its parameters are replaced:
// a plausible market code, a strategy that exists locally, fractions given as
// fractions, and well-formed PriceTarget stages. Every rejection names the
// field, the value, a Chinese message and, when obvious, a suggested value,
// so that the assistant can read it and retry.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace marlo::trading::route_validator {

struct ValidationResult {
  bool ok = true;
  Json errors = Json::array();    // {field, got, msg[, suggested]} in the order found
  Json warnings = Json::array();  // always empty

  void reject(std::string field, Json got, std::string msg, std::optional<Json> suggested = std::nullopt);
  Json to_dict() const;
  // "" when ok; else "field=<literal> msg; ..." with values as literals
  // ('text', 30, 0.6, None).
  std::string summary_msg() const;
};

// Keys of the local strategies; throws when they cannot be listed. Installed
// by the strategy store; without one every existing key is accepted.
using StrategyLister = std::function<std::vector<std::string>()>;
void set_strategy_lister(StrategyLister lister);

// The shape every strategy key must have before it is used as a folder name:
// a letter or digit, then letters, digits, '_' or '-'.
bool is_valid_strategy_key(std::string_view key);

// Absent values are passed as null.
ValidationResult validate_attach(const Json& stock_code, const Json& strategy_key,
                                 const Json& max_position_pct, const Json& stop_loss_pct,
                                 const Json& custom_params);
ValidationResult validate_update_custom_params(const Json& stock_code, const Json& strategy_key,
                                               const Json& custom_params);

}  // namespace marlo::trading::route_validator
