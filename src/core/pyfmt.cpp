/*
 * Produces Python-style text for numbers and values so messages read as they always have. round
 * and float_repr handle doubles, and str_repr quotes text. repr walks a JSON value recursively,
 * using those two for its leaves. str returns text unquoted and defers to repr otherwise.
 * format_g, format_f and percent wrap snprintf.
 */
#include "core/pyfmt.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace marlo::py {

double round(double x, int ndigits) {
  if (!std::isfinite(x)) return x;
  if (ndigits >= 0) {
    if (ndigits > 300) return x;
    // glibc's printf rounds the exact binary value correctly (ties to even),
    // which is what round() does.
    char buf[512];
    // For example, round(2.675, 2) prints "2.67", because the stored binary value lies just below
    // 2.675; strtod reads that text back.
    std::snprintf(buf, sizeof buf, "%.*f", ndigits, x);
    return std::strtod(buf, nullptr);
  }
  // Negative ndigits rounds to tens, hundreds and so on. For round(1250, -2), dividing by 100
  // gives 12.5, nearbyint gives 12, and times 100 gives 1200.
  double scale = std::pow(10.0, -ndigits);
  double q = x / scale;
  double r = std::nearbyint(q);  // default rounding mode: ties to even
  return r * scale;
}

std::string float_repr(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buf[64];
  // Scientific form with no precision gives the shortest round-trip digits; 123.4 comes out as
  // "1.234e+02".
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci: d[.ddd]e[+-]XX ; split mantissa digits and exponent
  auto epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  int exp = std::stoi(sci.substr(epos + 1));
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  std::string out;
  // Exponents below -4 or from 16 up stay scientific, with at least two exponent digits, as in
  // 1e+16 and 1e-05.
  if (exp < -4 || exp >= 16) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char e[16];
    std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += e;
  } else if (exp < 0) {
    // For 0.001, the digits are "1" and exp is -3, so two zeros go after the point, giving
    // "0.001".
    out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else {
    size_t int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      // For 1500.0, the digits are "15" and exp is 3, so int_len 4 pads to "1500" and ".0" is
      // appended.
      out = digits + std::string(int_len - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  }
  return neg ? "-" + out : out;
}

std::string str_repr(const std::string& s) {
  bool has_single = s.find('\'') != std::string::npos;
  bool has_double = s.find('"') != std::string::npos;
  char q = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, q);
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Only the chosen quote character is escaped; the other one passes through unchanged.
        if (c == static_cast<unsigned char>(q)) {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += q;
  return out;
}

std::string repr(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer: return std::to_string(v.get<long long>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<unsigned long long>());
    case Json::value_t::number_float: return float_repr(v.get<double>());
    case Json::value_t::string: return str_repr(v.get<std::string>());
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        out += repr(item);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      // Keys are quoted with str_repr, in the order items() yields them.
      for (const auto& [k, item] : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += str_repr(k) + ": " + repr(item);
      }
      return out + "}";
    }
    default: return "None";
  }
}

std::string str(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return repr(v);
}

std::string format_g(double x, int precision) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*g", precision, x);
  return buf;
}

std::string format_f(double x, int decimals) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  return buf;
}

std::string percent(double x, int decimals) { return format_f(x * 100.0, decimals) + "%"; }

}  // namespace marlo::py
