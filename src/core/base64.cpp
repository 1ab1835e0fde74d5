/*
 * Converts bytes to and from Base64. The standard forms work on groups of three bytes, each
 * written as four 6-bit characters. The URL-safe forms wrap the standard ones: they swap '-' and
 * '_' for '+' and '/', and they remove or restore the '=' padding.
 */
#include "core/base64.hpp"

namespace marlo {

namespace {
constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Gives the 6-bit value of an alphabet character, or -1 for anything else; the decoder uses -1 to
// filter its input.
int value_of(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
    out += ALPHABET[v & 63];
  }
  // One or two leftover bytes still make a full group of four characters. For "Ma" (0x4D 0x61), v
  // is 0x4D6100, whose 6-bit groups 19, 22 and 4 give "TWE", and one '=' follows.
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? ALPHABET[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (unsigned char c : text) {
    if (value_of(c) >= 0 || c == '=') clean += static_cast<char>(c);
  }
  // After the filter, only alphabet characters and '=' remain, so value_of below never returns -1.
  // The length must still be a whole number of four-character groups.
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      if (c == '=') {
        // Padding only in the last group, only in its last two places.
        if (i + 4 != clean.size() || k < 2) return std::nullopt;
        ++pad;
        v[k] = 0;
      } else {
        if (pad) return std::nullopt;
        v[k] = value_of(static_cast<unsigned char>(c));
      }
    }
    // Padded places count as 0, and each '=' drops one trailing byte, so two pads leave one byte
    // and one pad leaves two.
    unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((n >> 16) & 255);
    if (pad < 2) out += static_cast<char>((n >> 8) & 255);
    if (pad < 1) out += static_cast<char>(n & 255);
  }
  return out;
}

std::string base64url_encode(std::string_view bytes, bool pad) {
  std::string out = base64_encode(bytes);
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  if (!pad)
    while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  std::string std_text;
  std_text.reserve(text.size() + 3);
  size_t end = text.size();
  while (end > 0 && text[end - 1] == '=') --end;
  for (size_t i = 0; i < end; ++i) {
    char c = text[i];
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/' || value_of(static_cast<unsigned char>(c)) < 0) return std::nullopt;
    std_text += c;
  }
  // One leftover character holds only 6 bits, less than a byte, so that length is impossible. Two
  // or three leftovers get '=' up to a multiple of four; for example, "TWE" becomes "TWE=".
  if (std_text.size() % 4 == 1) return std::nullopt;
  while (std_text.size() % 4 != 0) std_text += '=';
  return base64_decode(std_text);
}

}  // namespace marlo
