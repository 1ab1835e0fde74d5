/*
 * Keeps HTTP header fields in the order they were added and finds them by name regardless of ASCII
 * case; set is built from remove followed by add.
 */
#include "core/headers.hpp"

#include <algorithm>

namespace marlo {

// Folds only ASCII A-Z, so "Content-Type" equals "content-type", while other bytes must match
// exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}
void Headers::add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }
void Headers::remove(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.first, name); }),
                fields_.end());
}
bool Headers::has(std::string_view name) const { return get(name).has_value(); }
// When several fields share a name, the first one added wins.
std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (iequals(f.first, name)) return f.second;
  return std::nullopt;
}
// A missing field and an empty one differ in get, but give the same result here when fallback is
// empty.
std::string Headers::value_or(std::string_view name, std::string_view fallback) const {
  auto v = get(name);
  return v ? *v : std::string(fallback);
}

}  // namespace marlo
