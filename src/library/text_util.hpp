#pragma once
// Text helpers shared by the library modules: patterns written with the
// Unicode meaning of \s and \d compiled for RE2, searching with groups,
// number conversion that accepts any decimal digits, and legacy decoding.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace marlo::library::text {

// Compiles a pattern whose \s, \S and \d mean Unicode white space, non-space
// and decimal digits (as in the documents users write). Aborts on a bad
// pattern: every pattern is a constant of this program.
std::unique_ptr<re2::RE2> compile(std::string_view pattern, bool ignore_case = false);

// Groups of one match; an unmatched group has has(i) == false.
struct Match {
  static constexpr int MAX_GROUPS = 8;
  std::string_view groups[MAX_GROUPS];  // [0] is the whole match
  bool matched[MAX_GROUPS] = {};
  bool has(int i) const { return i >= 0 && i < MAX_GROUPS && matched[i]; }
  std::string str(int i) const { return has(i) ? std::string(groups[i]) : std::string(); }
};

// First match anywhere in text (anchors in the pattern still apply).
std::optional<Match> search(const re2::RE2& re, std::string_view text);
bool contains(const re2::RE2& re, std::string_view text);
// Index of a named group ((?P<name>...)), or -1.
int group_index(const re2::RE2& re, const std::string& name);

// float() of a run of digits (any script) and dots: nullopt unless it is one
// number ("12", "1.5", "3.", ".5").
std::optional<double> to_number(std::string_view s);

// Lines of a text split at '\n' (a '\r' before it is dropped).
std::vector<std::string_view> split_lines(std::string_view text);
std::string_view rstrip(std::string_view s);  // Unicode white space
std::string_view lstrip(std::string_view s);  // Unicode white space
std::string strip(std::string_view s);        // Unicode white space

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
std::string lower_ascii(std::string_view s);
std::string upper_ascii(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);

// GBK bytes to UTF-8. strict: nullopt on any undecodable byte; otherwise
// undecodable bytes become U+FFFD.
std::optional<std::string> decode_gbk(std::string_view bytes, bool strict);

}  // namespace marlo::library::text
