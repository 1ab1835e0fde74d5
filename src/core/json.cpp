/*
 * Implements the program's JSON helpers on nlohmann ordered_json. Parsing skips a byte-order mark,
 * and files are written atomically. The field readers return a fixed default instead of throwing
 * when a value is missing or of another type.
 */
#include "core/json.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "core/files.hpp"
#include "core/pyfmt.hpp"
#include "core/utf8.hpp"

namespace marlo {

std::string dump_json(const Json& value, int indent) {
  // The replace handler turns invalid UTF-8 into U+FFFD instead of throwing, and ensure_ascii
  // false keeps other non-ASCII characters as they are.
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

namespace {
std::string_view strip_bom(std::string_view text) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    text.remove_prefix(3);
  }
  return text;
}
}  // namespace

Json parse_json(std::string_view text) {
  text = strip_bom(text);
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    throw JsonParseError(e.what());
  }
}

std::optional<Json> try_parse_json(std::string_view text) {
  text = strip_bom(text);
  // Passing false for allow_exceptions makes the parser return a discarded value instead of
  // throwing.
  Json out = Json::parse(text.begin(), text.end(), nullptr, false);
  if (out.is_discarded()) return std::nullopt;
  return out;
}

std::optional<Json> read_json_file(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  return parse_json(*text);
}

void write_json_file(const std::filesystem::path& path, const Json& value) {
  write_file_atomic(path, dump_json(value, 2) + "\n");
}

const Json& json_field(const Json& obj, std::string_view key) {
  // A static null lets a missing field be returned by reference without allocating.
  static const Json null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

std::string json_string(const Json& obj, std::string_view key, std::string_view fallback) {
  const Json& v = json_field(obj, key);
  return v.is_string() ? v.get<std::string>() : std::string(fallback);
}

bool json_bool(const Json& obj, std::string_view key, bool fallback) {
  const Json& v = json_field(obj, key);
  return v.is_boolean() ? v.get<bool>() : fallback;
}

bool json_truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<long long>() != 0;
    // The library keeps signed and unsigned integers as separate types, so each is read in its own
    // type.
    case Json::value_t::number_unsigned: return v.get<unsigned long long>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    // Types not listed here, such as binary or discarded values, count as true.
    default: return true;
  }
}

bool json_truthy(const Json& obj, std::string_view key, bool if_missing) {
  const Json& v = json_field(obj, key);
  return v.is_null() ? if_missing : json_truthy(v);
}

std::optional<double> json_number(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  // get<double> converts integers too, so 12 gives 12.0; very large integers can lose precision.
  double x = v.get<double>();
  if (!std::isfinite(x)) return std::nullopt;
  return x;
}

std::optional<double> json_number(const Json& obj, std::string_view key) { return json_number(json_field(obj, key)); }

std::optional<double> json_float(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return json_number(v);
  if (!v.is_string()) return std::nullopt;
  std::string s = utf8::trim(v.get_ref<const std::string&>());
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  // errno is reset so that ERANGE reflects this call only. "1e999" overflows and is refused, and
  // "2.5x" leaves end short of the text's end.
  errno = 0;
  double x = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(x)) return std::nullopt;
  return x;
}

double json_loose_number(const Json& obj, std::string_view key) {
  const Json& v = json_field(obj, key);
  if (v.is_number()) return json_number(v).value_or(0.0);
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    char* end = nullptr;
    double x = std::strtod(s.c_str(), &end);
    // Unlike json_float, this does not trim the text. " 2" parses because strtod skips leading
    // spaces, but "2 " stops at the space and gives 0.
    if (end && end != s.c_str() && *end == '\0' && std::isfinite(x)) return x;
  }
  return 0.0;
}

std::string json_text(const Json& v) {
  if (v.is_null()) return {};
  // Strings are returned unquoted, where dump_json would have added quotes.
  if (v.is_string()) return v.get<std::string>();
  return dump_json(v);
}

std::string json_text(const Json& obj, std::string_view key) { return json_text(json_field(obj, key)); }

std::string json_py_text(const Json& v) {
  if (v.is_null()) return {};
  return py::str(v);
}

std::string json_py_text(const Json& obj, std::string_view key) { return json_py_text(json_field(obj, key)); }

bool json_is_nonempty_object(const Json& v) { return v.is_object() && !v.empty(); }

}  // namespace marlo
