/*
 * Walks byte strings as UTF-8 code points and treats each byte that does not start a well-formed
 * sequence as a single unit. seq_len is the one validity check: it rejects bytes that cannot lead
 * a sequence, truncated or badly continued sequences, overlong forms, surrogates, and values above
 * U+10FFFF. length, cut, is_valid and sanitize step through the text with it. trim decodes by the
 * same rule and strips the white space that str.isspace() accepts.
 */
#include "core/utf8.hpp"

namespace marlo::utf8 {
namespace {

// Length of the valid sequence starting at s[i], or 0 when invalid.
std::size_t seq_len(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned cp;
  // Lead bytes 0xC0 and 0xC1 are excluded because they could only start an overlong two-byte form.
  // Bytes 0xF5 and above are excluded because they would exceed U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Overlong three- and four-byte forms are caught here from the decoded value; e.g. E0 80 80
  // decodes to 0 and is rejected.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

// Decodes one code point at i (valid or not); advances i.
unsigned decode(std::string_view s, std::size_t& i) {
  std::size_t n = seq_len(s, i);
  // An invalid byte is consumed on its own and reads as U+FFFD. U+FFFD is not white space, so trim
  // stops at it.
  if (n == 0) { ++i; return 0xFFFD; }
  unsigned char c = static_cast<unsigned char>(s[i]);
  unsigned cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return cp;
}

bool is_space(unsigned cp) {
  // Python's str.isspace() set.
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E:
    case 0x1F: case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

std::size_t length(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = seq_len(s, i);
    // Advancing one byte past an invalid byte keeps the loop moving and counts that byte as one
    // character; e.g. "a\xFFb" has length 3.
    i += n == 0 ? 1 : n;
    ++count;
  }
  return count;
}

std::string cut(std::string_view s, std::size_t max_chars) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < max_chars) {
    std::size_t n = seq_len(s, i);
    i += n == 0 ? 1 : n;
    ++count;
  }
  // i only ever stops on a sequence boundary, so the cut never splits a valid multi-byte
  // character.
  return std::string(s.substr(0, i));
}

bool is_valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = seq_len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = seq_len(s, i);
    if (n == 0) {
      // Each invalid byte becomes its own replacement character, so two stray bytes give two
      // U+FFFD.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t i = begin;
    if (!is_space(decode(s, i))) break;
    begin = i;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    bool space = is_space(decode(s, i));
    // end holds the position just past the last non-space code point, so trailing white space
    // falls outside the substring. Text that is all white space leaves end equal to begin and
    // yields an empty string.
    if (!space) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

}  // namespace marlo::utf8
