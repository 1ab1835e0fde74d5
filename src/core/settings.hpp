#pragma once
// settings.json: the machine-wide settings shared by all users and modes.
#include <stdexcept>

#include "core/json.hpp"

namespace marlo::settings {

inline constexpr double SIM_INITIAL_CASH_MIN = 10000;
inline constexpr double SIM_INITIAL_CASH_MAX = 10000000;
inline constexpr double SIM_INITIAL_CASH_DEFAULT = 1000000;

// A value the user sent that cannot be stored; the text is for the user.
struct InvalidSetting : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

Json DEFAULT_SETTINGS();
// Stored settings merged over the defaults (one level deep), retired keys removed.
Json load_settings();
// Overlays a partial settings object and writes the file atomically under a
// lock, so concurrent saves never lose each other's keys. Throws InvalidSetting.
void save_settings(const Json& body);

// The merged trade.simInitialCash as a number.
double sim_initial_cash();
// Checks and rounds a starting-cash value (number or numeric text) to 2
// decimals; throws InvalidSetting with the user's message.
double normalize_sim_initial_cash(const Json& value);

}  // namespace marlo::settings
