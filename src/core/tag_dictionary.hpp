#pragma once
// The controlled vocabulary of project tags. normalize_tags is the only
// filter through which tags are stored.
#include <set>
#include <string>

#include "core/json.hpp"

namespace marlo::tag_dictionary {

// {"dimensions": [{"name": ..., "tags": [...]}, ...]} (a fresh copy).
Json DEFAULT_TAG_DICTIONARY();

// A user-given dictionary made safe; the default when nothing usable is left.
Json sanitize(const Json& value);
// The dictionary in force (settings.json's tagDictionary, sanitised).
Json load_dictionary();
std::set<std::string> allowed_tag_set(const Json& dictionary);
std::set<std::string> allowed_tag_set();
// Keeps text items that are allowed, trimmed, first occurrence only, in order.
Json normalize_tags(const Json& tags, const Json& dictionary);
Json normalize_tags(const Json& tags);

}  // namespace marlo::tag_dictionary
