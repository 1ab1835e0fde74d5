/*
 * Implements the lenient JSON conversions declared in the header. Each function stands alone and
 * keeps no state.
 */
#include "trading/route_fields.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "core/utf8.hpp"

namespace marlo::trading {

std::optional<long long> to_integer(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    double x = value.get<double>();
    // Floats that are not finite, or whose magnitude is above 9e18, are refused. 9e18 stays under
    // the long long limit of about 9.22e18, so the cast below cannot overflow.
    if (!std::isfinite(x) || std::fabs(x) > 9e18) return std::nullopt;
    return static_cast<long long>(std::trunc(x));
  }
  if (value.is_string()) {
    std::string s = utf8::trim(value.get_ref<const std::string&>());
    std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    // Empty text, a lone sign, or text longer than 18 characters is refused. 18 characters always
    // fit in long long, so stoll cannot go out of range. For example, "+7" gives 7, while "1e3"
    // and "-" give nullopt.
    if (i == s.size() || s.size() > 18) return std::nullopt;
    for (std::size_t j = i; j < s.size(); ++j) {
      if (s[j] < '0' || s[j] > '9') return std::nullopt;
    }
    return std::stoll(s);
  }
  return std::nullopt;
}

bool is_number(const Json& value) { return value.is_number(); }

bool is_integer(const Json& value) { return value.is_number_integer(); }

std::string upper_code(std::string_view code) {
  std::string s = utf8::trim(code);
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::string trimmed_string(const Json& value) {
  return value.is_string() ? utf8::trim(value.get_ref<const std::string&>()) : std::string();
}

}  // namespace marlo::trading
