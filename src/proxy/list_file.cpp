/*
 * Reads and writes a JSON file whose content is an object with an "items" array, and reads the
 * scalar fields of its entries as text. read() tells apart a missing file, a good list and an
 * unusable file, so callers can avoid overwriting a damaged file with an empty list. write()
 * always stores an object that holds an array.
 */
#include "proxy/list_file.hpp"

#include "core/log.hpp"
#include "core/pyfmt.hpp"
#include "core/utf8.hpp"

namespace marlo::proxy::list_file {

std::optional<Json> read(const std::filesystem::path& path, std::string_view tag) {
  std::optional<Json> doc;
  try {
    doc = read_json_file(path);
  } catch (const std::exception& e) {
    log::warn(tag, "{} 损坏 ({}) — 按不可判处理, 不会用空列表覆盖", path.string(), e.what());
    return std::nullopt;
  }
  // When read_json_file yields no document, it is treated as a missing file, which means an empty
  // list.
  if (!doc) return Json::array();
  auto it = doc->is_object() ? doc->find("items") : doc->end();
  if (!doc->is_object() || it == doc->end() || !it->is_array()) {
    log::warn(tag, "{} 结构非法 — 按不可判处理, 不会用空列表覆盖", path.string());
    return std::nullopt;
  }
  return std::move(*it);
}

void write(const std::filesystem::path& path, const Json& items) {
  Json doc = Json::object();
  // Anything other than an array is written as an empty list, so the file keeps its shape.
  doc["items"] = items.is_array() ? items : Json::array();
  write_json_file(path, doc);
}

std::string text(const Json& obj, std::string_view key) {
  const Json& v = json_field(obj, key);
  if (v.is_array() || v.is_object()) return "";
  return utf8::trim(json_py_text(v));
}

bool is_active(const Json& entry) {
  auto it = entry.find("is_active");
  // Only a boolean false makes an entry inactive; the string "false" or the number 0 still count
  // as active.
  return !(it != entry.end() && it->is_boolean() && !it->get<bool>());
}

}  // namespace marlo::proxy::list_file
