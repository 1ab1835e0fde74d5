#pragma once
// Small conversions shared by the route store, the validator and the
// simulated account: loose integers from JSON, upper-cased codes.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace marlo::trading {

// The value converted to an integer the lenient way: JSON integers, floats
// cut toward zero, booleans (1/0) and integer text ("7"); nullopt otherwise.
std::optional<long long> to_integer(const Json& value);
// A JSON number (booleans excluded).
bool is_number(const Json& value);
// A JSON integer (booleans and floats excluded).
bool is_integer(const Json& value);
// ASCII upper-casing after trimming white space (market codes).
std::string upper_code(std::string_view code);
// The text of a JSON string trimmed, or "" for anything else.
std::string trimmed_string(const Json& value);

}  // namespace marlo::trading
