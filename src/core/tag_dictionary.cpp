/*
 * Keeps project tags within a vocabulary of named dimensions, each of which lists its allowed
 * tags. sanitize rebuilds any JSON into that shape and falls back to the built-in default when
 * nothing usable remains. load_dictionary reads the tagDictionary entry of the settings file and
 * passes it through sanitize. allowed_tag_set flattens a sanitised dictionary into one set, and
 * normalize_tags filters a tag list against that set. Both sanitise again, so callers may pass raw
 * user JSON.
 */
#include "core/tag_dictionary.hpp"

#include "core/paths.hpp"
#include "core/utf8.hpp"

namespace marlo::tag_dictionary {

// Builds a new value on every call, so a caller that edits the result cannot change the default
// that later calls see.
Json DEFAULT_TAG_DICTIONARY() {
  return Json{{"dimensions",
               Json::array({
                   Json{{"name", "持仓角色"}, {"tags", {"核心仓", "底仓", "试仓", "观察中", "已清仓"}}},
                   Json{{"name", "投资逻辑"}, {"tags", {"高股息", "困境反转", "成长", "周期", "主题概念", "低估值"}}},
                   Json{{"name", "交易节奏"}, {"tags", {"长线", "波段", "短线", "打板"}}},
                   Json{{"name", "计划状态"}, {"tags", {"待规划", "已挂监听", "持有中", "已止盈", "已止损"}}},
               })}};
}

Json sanitize(const Json& value) {
  // Anything that is not an object with a dimensions array is replaced whole by the default rather
  // than partly repaired.
  if (!value.is_object()) return DEFAULT_TAG_DICTIONARY();
  auto dims = value.find("dimensions");
  if (dims == value.end() || !dims->is_array()) return DEFAULT_TAG_DICTIONARY();
  Json out_dims = Json::array();
  for (const auto& dim : *dims) {
    // Malformed dimensions are dropped one at a time, and the remaining ones keep their order.
    if (!dim.is_object()) continue;
    auto name = dim.find("name");
    auto tags = dim.find("tags");
    if (name == dim.end() || !name->is_string() || tags == dim.end() || !tags->is_array()) continue;
    std::string clean_name = utf8::trim(name->get<std::string>());
    if (clean_name.empty()) continue;
    Json clean_tags = Json::array();
    // Duplicates are found after trimming, so " a" and "a" count as one tag. seen is per
    // dimension, so the same tag may stay in two dimensions.
    std::set<std::string> seen;
    for (const auto& t : *tags) {
      if (!t.is_string()) continue;
      std::string tag = utf8::trim(t.get<std::string>());
      if (tag.empty() || !seen.insert(tag).second) continue;
      clean_tags.push_back(tag);
    }
    // A dimension with a valid name but no usable tags is kept, with an empty tags array.
    out_dims.push_back(Json{{"name", clean_name}, {"tags", clean_tags}});
  }
  // The default comes back only when every dimension was dropped; e.g. {"dimensions": []} yields
  // the default.
  if (out_dims.empty()) return DEFAULT_TAG_DICTIONARY();
  return Json{{"dimensions", out_dims}};
}

Json load_dictionary() {
  Json settings = paths::read_settings_file();
  auto it = settings.find("tagDictionary");
  if (it == settings.end()) return DEFAULT_TAG_DICTIONARY();
  return sanitize(*it);
}

std::set<std::string> allowed_tag_set(const Json& dictionary) {
  std::set<std::string> out;
  // Sanitising first guarantees that every dimension has an array of strings, so get<std::string>
  // below cannot fail on type.
  Json dict = sanitize(dictionary);
  for (const auto& dim : dict["dimensions"])
    for (const auto& t : dim["tags"]) out.insert(t.get<std::string>());
  return out;
}

std::set<std::string> allowed_tag_set() { return allowed_tag_set(load_dictionary()); }

Json normalize_tags(const Json& tags, const Json& dictionary) {
  Json out = Json::array();
  if (!tags.is_array()) return out;
  auto allowed = allowed_tag_set(dictionary);
  std::set<std::string> seen;
  for (const auto& t : tags) {
    if (!t.is_string()) continue;
    std::string tag = utf8::trim(t.get<std::string>());
    // Trimmed text must be in the dictionary, and only its first occurrence counts; e.g. ["  A",
    // "A", "Z"] with only A allowed gives ["A"].
    if (tag.empty() || !allowed.count(tag) || !seen.insert(tag).second) continue;
    out.push_back(tag);
  }
  return out;
}

// Reads the settings file on every call; the two-argument form takes an already loaded dictionary.
Json normalize_tags(const Json& tags) { return normalize_tags(tags, load_dictionary()); }

}  // namespace marlo::tag_dictionary
