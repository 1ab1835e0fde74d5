#pragma once
// Number and value formatting that matches the way the product has always
// rendered messages (round-half-even on the exact binary value, shortest
// round-trip float text, single-quoted literals).
#include <string>

#include "core/json.hpp"

namespace marlo::py {

// round(x, ndigits): correctly rounded, ties to even on the exact value.
double round(double x, int ndigits = 0);
// Shortest text that reads back to the same double: "1.0", "0.1", "1e-05", "1e+16", "inf", "nan".
std::string float_repr(double x);
// Literal rendering of a JSON value: 'text', True, False, None, 1, 1.5,
// [1, 'a'], {'k': 1}.
std::string repr(const Json& value);
// Text of a string as a quoted literal (single quotes unless the text holds
// a single quote and no double quote).
std::string str_repr(const std::string& s);
// printf-style "%.<precision>g".
std::string format_g(double x, int precision = 6);
// "%.<decimals>f".
std::string format_f(double x, int decimals);
// "{:.<decimals>%}": x × 100 with the given decimals and a trailing "%".
std::string percent(double x, int decimals = 2);
// str(value) of a JSON scalar as Python would print it (text unquoted).
std::string str(const Json& value);

}  // namespace marlo::py
