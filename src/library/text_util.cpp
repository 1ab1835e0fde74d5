/*
 * Adapts RE2 to patterns whose \s, \S and \d carry their Unicode meaning, wraps its matching
 * calls, and adds Unicode-aware digit parsing, line splitting and white-space stripping, ASCII
 * case helpers and GBK decoding. compile runs each pattern through translate before RE2 sees it,
 * and search and contains then use the compiled object. SPACE_CLASS_BODY and is_space_cp cover the
 * same white space, so strip agrees with \s in patterns.
 */
#include "library/text_util.hpp"

#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "core/utf8.hpp"

namespace marlo::library::text {

namespace {

// The members of Python's \s for text, as the body of a character class.
constexpr std::string_view SPACE_CLASS_BODY = R"(\t-\r\x{1c}-\x{1f} \x{85}\p{Z})";

// Rewrites escapes while tracking whether it is inside a bracket class. Example: \s+ becomes
// [\t-\r\x{1c}-\x{1f} \x{85}\p{Z}]+, while [\s,] gets the body pasted in without extra brackets.
// Escapes it does not handle, \S inside a class among them, are copied unchanged, so \] stays
// escaped and does not end the class.
std::string translate(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 32);
  bool in_class = false;
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      char n = p[i + 1];
      ++i;
      if (n == 's') {
        if (in_class) out += SPACE_CLASS_BODY;
        else out += "[" + std::string(SPACE_CLASS_BODY) + "]";
      } else if (n == 'S' && !in_class) {
        out += "[^" + std::string(SPACE_CLASS_BODY) + "]";
      } else if (n == 'd') {
        out += "\\p{Nd}";
      } else if (n == 'u' && i + 4 < p.size()) {
        out += "\\x{" + std::string(p.substr(i + 1, 4)) + "}";
        i += 4;
      } else {
        out += '\\';
        out += n;
      }
      continue;
    }
    if (c == '[' && !in_class) {
      in_class = true;
      out += c;
      // A ^ or ] right after the opening bracket belongs to the class, so [^]] is not closed by
      // its first ].
      if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
      if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];
      continue;
    }
    if (c == ']' && in_class) in_class = false;
    out += c;
  }
  return out;
}

}  // namespace

std::unique_ptr<re2::RE2> compile(std::string_view pattern, bool ignore_case) {
  re2::RE2::Options opts;
  opts.set_encoding(re2::RE2::Options::EncodingUTF8);
  opts.set_case_sensitive(!ignore_case);
  // RE2 logs the reason before the abort, so the cause of a bad constant pattern is visible.
  opts.set_log_errors(true);
  auto re = std::make_unique<re2::RE2>(translate(pattern), opts);
  if (!re->ok()) std::abort();
  return re;
}

std::optional<Match> search(const re2::RE2& re, std::string_view text) {
  // Groups at index MAX_GROUPS or above are not reported. A group that took no part in the match
  // has null data and stays unmatched.
  const int n = std::min(re.NumberOfCapturingGroups() + 1, Match::MAX_GROUPS);
  re2::StringPiece sp[Match::MAX_GROUPS];
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), re2::RE2::UNANCHORED, sp, n))
    return std::nullopt;
  Match m;
  for (int i = 0; i < n; ++i) {
    m.matched[i] = sp[i].data() != nullptr;
    if (m.matched[i]) m.groups[i] = std::string_view(sp[i].data(), sp[i].size());
  }
  return m;
}

bool contains(const re2::RE2& re, std::string_view text) {
  // PartialMatch is unanchored, so the pattern may match anywhere unless it carries its own
  // anchors.
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

int group_index(const re2::RE2& re, const std::string& name) {
  const auto& names = re.NamedCapturingGroups();
  auto it = names.find(name);
  return it == names.end() ? -1 : it->second;
}

std::optional<double> to_number(std::string_view s) {
  std::string ascii;
  ascii.reserve(s.size());
  int32_t i = 0;
  const int32_t len = static_cast<int32_t>(s.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  int dots = 0, digits = 0;
  // Each code point must be '.' or a decimal digit of any script, mapped to its ASCII value, so
  // full-width digits parse like ASCII ones. Signs, spaces, exponents and malformed UTF-8 give
  // nullopt.
  while (i < len) {
    UChar32 cp;
    U8_NEXT(bytes, i, len, cp);
    if (cp == '.') {
      ++dots;
      ascii += '.';
      continue;
    }
    if (cp < 0) return std::nullopt;
    int32_t v = u_charDigitValue(cp);
    if (v < 0 || v > 9 || u_charType(cp) != U_DECIMAL_DIGIT_NUMBER) return std::nullopt;
    ascii += static_cast<char>('0' + v);
    ++digits;
  }
  // Rejects '.' alone and 1.2.3.
  if (digits == 0 || dots > 1) return std::nullopt;
  double out = 0;
  auto res = std::from_chars(ascii.data(), ascii.data() + ascii.size(), out);
  if (res.ec != std::errc() || res.ptr != ascii.data() + ascii.size()) {
    // from_chars refuses "3." and ".5" on some libraries; strtod does not.
    char* end = nullptr;
    out = std::strtod(ascii.c_str(), &end);
    if (end != ascii.c_str() + ascii.size()) return std::nullopt;
  }
  return out;
}

// The views point into text, which must outlive them. An empty text gives one empty line, and a
// trailing newline gives a trailing empty line: a\r\nb\n yields a, b and an empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

namespace {
bool is_space_cp(UChar32 cp) {
  // The same set as SPACE_CLASS_BODY, since \p{Z} is the space separators plus U+2028 and U+2029.
  return (cp >= 0x09 && cp <= 0x0d) || (cp >= 0x1c && cp <= 0x1f) || cp == 0x20 || cp == 0x85 ||
         u_charType(cp) == U_SPACE_SEPARATOR || cp == 0x2028 || cp == 0x2029;
}
}  // namespace

std::string_view rstrip(std::string_view s) {
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  int32_t end = static_cast<int32_t>(s.size());
  while (end > 0) {
    int32_t i = end;
    UChar32 cp;
    U8_PREV(b, 0, i, cp);
    // Stops at the first sequence that is not valid UTF-8 or not white space.
    if (cp < 0 || !is_space_cp(cp)) break;
    end = i;
  }
  return s.substr(0, static_cast<size_t>(end));
}

std::string_view lstrip(std::string_view s) {
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t len = static_cast<int32_t>(s.size());
  int32_t start = 0;
  while (start < len) {
    int32_t i = start;
    UChar32 cp;
    U8_NEXT(b, i, len, cp);
    if (cp < 0 || !is_space_cp(cp)) break;
    start = i;
  }
  return s.substr(static_cast<size_t>(start));
}

std::string strip(std::string_view s) { return std::string(lstrip(rstrip(s))); }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view x) {
  return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}
std::string lower_ascii(std::string_view s) {
  std::string o(s);
  for (auto& c : o)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return o;
}
std::string upper_ascii(std::string_view s) {
  std::string o(s);
  for (auto& c : o)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return o;
}
bool iequals_ascii(std::string_view a, std::string_view b) { return lower_ascii(a) == lower_ascii(b); }

std::optional<std::string> decode_gbk(std::string_view bytes, bool strict) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open("GBK", &status);
  if (U_FAILURE(status)) return std::nullopt;
  if (strict) {
    // With STOP, ucnv_toUChars fails at the first undecodable byte, and that failure yields
    // nullopt below.
    ucnv_setToUCallBack(conv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  } else {
    ucnv_setToUCallBack(conv, UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &status);
    static const UChar replacement[] = {0xFFFD};
    ucnv_setSubstString(conv, replacement, 1, &status);
  }
  std::u16string wide(bytes.size() * 2 + 2, u'\0');
  status = U_ZERO_ERROR;
  int32_t n = ucnv_toUChars(conv, reinterpret_cast<UChar*>(wide.data()), static_cast<int32_t>(wide.size()),
                            bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  ucnv_close(conv);
  if (U_FAILURE(status)) return std::nullopt;
  wide.resize(static_cast<size_t>(n));
  std::string out;
  out.reserve(wide.size() * 3);
  int32_t i = 0;
  const int32_t len = static_cast<int32_t>(wide.size());
  while (i < len) {
    UChar32 cp;
    U16_NEXT(wide.data(), i, len, cp);
    char buf[4];
    int32_t k = 0;
    UBool err = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), k, 4, cp, err);
    // A code point that U8_APPEND rejects is written as EF BF BD, the UTF-8 form of U+FFFD.
    if (err) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(buf, static_cast<size_t>(k));
    }
  }
  return out;
}

}  // namespace marlo::library::text
