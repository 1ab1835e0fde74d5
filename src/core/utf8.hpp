#pragma once
// "Characters" in user-facing limits are Unicode code points, never bytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace marlo::utf8 {

// Number of code points; each invalid byte counts as one.
std::size_t length(std::string_view s);
// The first `max_chars` code points (never splits a sequence).
std::string cut(std::string_view s, std::size_t max_chars);
bool is_valid(std::string_view s);
// Replaces every invalid sequence with U+FFFD.
std::string sanitize(std::string_view s);
// Trims ASCII and Unicode white space at both ends (as Python's str.strip()).
std::string trim(std::string_view s);

}  // namespace marlo::utf8
