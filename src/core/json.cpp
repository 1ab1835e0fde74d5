#include "core/json.hpp"

#include <cmath>
#include <cstdlib>

#include "core/files.hpp"

namespace marlo {

std::string dump_json(const Json& value, int indent) {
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

std::string json_string(const Json& obj, std::string_view key, std::string_view fallback) {
  if (!obj.is_object()) return std::string(fallback);
  auto it = obj.find(std::string(key));
  if (it == obj.end() || !it->is_string()) return std::string(fallback);
  return it->get<std::string>();
}

bool json_is_nonempty_object(const Json& v) { return v.is_object() && !v.empty(); }

double json_loose_number(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return 0.0;
  auto it = obj.find(std::string(key));
  if (it == obj.end()) return 0.0;
  if (it->is_number()) {
    double v = it->get<double>();
    return std::isfinite(v) ? v : 0.0;
  }
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (end && end != s.c_str() && *end == '\0' && std::isfinite(v)) return v;
  }
  return 0.0;
}

}  // namespace marlo
