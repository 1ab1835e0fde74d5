#pragma once
// An ordered list of HTTP header fields with case-insensitive names.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marlo {

bool iequals(std::string_view a, std::string_view b);

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;
  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  // Replaces every field of that name by one field.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  bool has(std::string_view name) const;
  std::optional<std::string> get(std::string_view name) const;
  std::string value_or(std::string_view name, std::string_view fallback = "") const;

  const std::vector<Field>& fields() const { return fields_; }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace marlo
