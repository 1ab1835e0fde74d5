/*
 * Turns market codes typed by users into canonical forms such as 00700.HK, AAPL.US, 005930.KO,
 * 2330.TW, HSI.INDX and BTC-USD.CC. From those codes it also derives the market, the board lot and
 * the code-name folder names, and it splits such folder names back apart. Each public function
 * trims its input first (ASCII, then Unicode white space when an end byte is non-ASCII) and
 * compares codes ignoring ASCII case. Only split_stock_dirname uses a regex. The alias,
 * index-market, exchange and lot tables are constants, and no state is kept between calls.
 */
#include "market/stock_codes.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <re2/re2.h>

#include "core/utf8.hpp"

// normalize_stock_code sits on the quote and route paths, so the code rules
// are hand-written scans over the upper-cased text (no regex, no allocation
// beyond the result for ordinary codes).

namespace marlo::market {
namespace {

struct IndexAlias {
  std::string_view key;
  std::string_view code;
};

// Keys hold only A-Z and 0-9, as alias_key produces them. Several keys may share one code: SPX and
// GSPC both give GSPC.INDX.
constexpr std::array<IndexAlias, 12> INDEX_OVERRIDE{{
    {"HSI", "HSI.INDX"},
    {"HSTECH", "HSTECH.INDX"},
    {"GSPC", "GSPC.INDX"},
    {"SPX", "GSPC.INDX"},
    {"DJI", "DJI.INDX"},
    {"DJIA", "DJI.INDX"},
    {"NDX", "NDX.INDX"},
    {"DXY", "DXY.INDX"},
    {"TWII", "TWII.INDX"},
    {"KS11", "KS11.INDX"},
    {"KQ11", "KQ11.INDX"},
    {"KOSDAQ", "KQ11.INDX"},
}};

struct IndexMarket {
  std::string_view code;
  std::string_view market;
};

// market_from_code checks this table before the suffix rules, because .INDX says nothing about the
// market; an index that is not listed gets no market.
constexpr std::array<IndexMarket, 9> INDEX_MARKET{{
    {"HSI.INDX", "HK"},
    {"HSTECH.INDX", "HK"},
    {"GSPC.INDX", "US"},
    {"DJI.INDX", "US"},
    {"NDX.INDX", "US"},
    {"DXY.INDX", "US"},
    {"TWII.INDX", "TW"},
    {"KS11.INDX", "KR"},
    {"KQ11.INDX", "KR"},
}};

// Exchange suffixes, after the last dot, that mark a futures code.
constexpr std::array<std::string_view, 4> FUT_EX{"CME", "NYMEX", "COMEX", "HKFE"};

struct HkLot {
  std::int32_t code;  // the five digits of the canonical code, as a number
  std::int32_t lot;
};

// Board lots of Hong Kong codes, sorted by code; a code not listed trades in
// lots of 100.
constexpr std::array<HkLot, 109> HK_LOT_SIZES{{
    {1, 500}, {2, 500}, {3, 1000}, {4, 1000}, {5, 400}, {6, 500}, {11, 100}, {12, 1000}, {16, 500},
    {17, 1000}, {27, 500}, {66, 500}, {101, 2000}, {144, 500}, {151, 1000}, {175, 1000},
    {241, 2000}, {267, 1000}, {270, 2000}, {285, 500}, {288, 500}, {291, 500}, {293, 1000},
    {316, 500}, {322, 2000}, {388, 100}, {669, 500}, {688, 2000}, {700, 100}, {728, 2000},
    {762, 2000}, {772, 200}, {788, 2000}, {823, 100}, {836, 2000}, {857, 2000}, {868, 2000},
    {883, 1000}, {939, 1000}, {941, 500}, {960, 500}, {981, 500}, {992, 2000}, {1024, 100},
    {1038, 500}, {1044, 500}, {1088, 500}, {1093, 2000}, {1099, 400}, {1109, 2000}, {1113, 500},
    {1177, 2000}, {1211, 500}, {1299, 200}, {1339, 1000}, {1347, 2000}, {1357, 500}, {1378, 500},
    {1398, 1000}, {1658, 1000}, {1801, 1000}, {1810, 200}, {1833, 500}, {1876, 100}, {1898, 1000},
    {1919, 500}, {1928, 400}, {1929, 200}, {1997, 1000}, {2007, 1000}, {2018, 500}, {2020, 200},
    {2202, 100}, {2269, 500}, {2313, 100}, {2318, 500}, {2319, 1000}, {2328, 2000}, {2331, 500},
    {2333, 500}, {2359, 100}, {2382, 100}, {2388, 500}, {2601, 200}, {2628, 1000}, {2688, 100},
    {2899, 2000}, {3690, 100}, {3692, 2000}, {3888, 1000}, {3968, 500}, {3988, 1000}, {6030, 500},
    {6060, 100}, {6098, 1000}, {6160, 100}, {6186, 1000}, {6618, 500}, {6690, 200}, {6862, 1000},
    {9618, 50}, {9626, 20}, {9633, 200}, {9868, 100}, {9888, 50}, {9961, 250}, {9987, 50},
    {9988, 100}, {9999, 100},
}};

// lot_size returns this for a Hong Kong code missing from HK_LOT_SIZES, and also for codes of no
// recognised market.
constexpr int HK_DEFAULT_LOT = 100;

// The canonical crypto suffix: BTC with it becomes BTC-USD.CC.
constexpr std::string_view CRYPTO_SUFFIX = "-USD.CC";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper_alnum(char c) { return (c >= 'A' && c <= 'Z') || is_digit(c); }

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}
bool all_upper_alnum(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_upper_alnum);
}
// Example: 0700 passes digits_between with 3 and 5, while 12 and 123456 fail.
bool digits_between(std::string_view s, std::size_t lo, std::size_t hi) {
  return s.size() >= lo && s.size() <= hi && all_digits(s);
}

// White space as str.strip() and \s know it, ASCII part.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }

// Byte length of the white-space character that starts `s`, or 0. Covers the
// Unicode white space a user can type (no-break, ideographic, thin spaces...).
std::size_t space_len_at(std::string_view s) {
  if (s.empty()) return 0;
  if (is_ascii_space(s[0])) return 1;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // U+0085 and U+00A0 take two bytes in UTF-8.
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  // The first three bytes are packed into one number and compared against the UTF-8 encodings of
  // the three-byte spaces below.
  const std::uint32_t cp = (b(0) << 16) | (b(1) << 8) | b(2);
  if (cp == 0xE19A80) return 3;                       // U+1680
  if (cp >= 0xE28080 && cp <= 0xE2808A) return 3;     // U+2000..U+200A
  if (cp == 0xE280A8 || cp == 0xE280A9) return 3;     // U+2028, U+2029
  if (cp == 0xE280AF || cp == 0xE2819F) return 3;     // U+202F, U+205F
  if (cp == 0xE38080) return 3;                       // U+3000
  return 0;
}

// `s` without surrounding white space. Unicode white space at an end is rare:
// only then is the text copied into `storage`.
std::string_view trimmed(std::string_view s, std::string& storage) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_ascii_space(s[b])) ++b;
  while (e > b && is_ascii_space(s[e - 1])) --e;
  s = s.substr(b, e - b);
  // Only a non-ASCII byte at an end can start Unicode white space. In that case the returned view
  // points into storage, which must outlive it.
  if (!s.empty() && (static_cast<unsigned char>(s.front()) >= 0x80 || static_cast<unsigned char>(s.back()) >= 0x80)) {
    storage = utf8::trim(s);
    return storage;
  }
  return s;
}

// ASCII upper case; code rules only ever match ASCII.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string trimmed_upper(std::string_view s) {
  std::string storage;
  // upper copies the view before storage goes out of scope.
  return upper(trimmed(s, storage));
}

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// `s` without `suffix` when it ends with it and something is left before.
bool strip_suffix(std::string_view s, std::string_view suffix, std::string_view& head) {
  // At least one character must come before the suffix, so .HK alone is not a Hong Kong code.
  if (s.size() <= suffix.size() || !s.ends_with(suffix)) return false;
  head = s.substr(0, s.size() - suffix.size());
  return true;
}

std::string zfill(std::string_view digits, std::size_t width, std::string_view suffix) {
  std::string out;
  out.reserve(std::max(width, digits.size()) + suffix.size());
  if (digits.size() < width) out.append(width - digits.size(), '0');
  out.append(digits);
  out.append(suffix);
  return out;
}

// Canonical crypto test on upper-cased text.
bool is_crypto_upper(std::string_view u) {
  std::string_view base;
  // The base must be 2 to 16 upper-case letters or digits: BTC-USD.CC passes, B-USD.CC does not.
  return strip_suffix(u, CRYPTO_SUFFIX, base) && base.size() >= 2 && base.size() <= 16 && all_upper_alnum(base);
}

bool is_crypto_base(std::string_view base) { return base.size() >= 2 && base.size() <= 16 && all_upper_alnum(base); }

// Ignoring ASCII case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

constexpr std::string_view NAME_CRYPTO_PREFIX = "USD.CC-";

// Keeps only A-Z and 0-9, so ^HSI gives HSI and HS-TECH gives HSTECH. More than cap such
// characters give an empty key, which no alias equals.
std::string_view alias_key(std::string_view u, char* buf, std::size_t cap) {
  std::size_t n = 0;
  for (char c : u) {
    if (!is_upper_alnum(c)) continue;
    if (n == cap) return {};  // longer than any alias
    buf[n++] = c;
  }
  return {buf, n};
}

}  // namespace

// Tries the rules in order and returns at the first one that fits. Text that no rule accepts comes
// back trimmed, with its original case.
std::string normalize_stock_code(std::string_view stock_code) {
  std::string storage;
  const std::string_view s = trimmed(stock_code, storage);
  if (s.empty()) return {};
  const std::string u_owned = upper(s);
  const std::string_view u = u_owned;
  std::string_view head;

  // HK700, HK.700, "HK 0700"
  if (u.size() > 2 && u[0] == 'H' && u[1] == 'K') {
    // One dot or one white-space character may sit between HK and the digits, so HK700, HK.700 and
    // HK 0700 all give 00700.HK.
    std::string_view rest = u.substr(2);
    if (!rest.empty() && rest[0] == '.')
      rest.remove_prefix(1);
    else
      rest.remove_prefix(space_len_at(rest));
    if (digits_between(rest, 3, 5)) return zfill(rest, 5, ".HK");
  }
  // 700.HK
  if (strip_suffix(u, ".HK", head) && digits_between(head, 3, 5)) return zfill(head, 5, ".HK");
  // US: hyphens read as dots, so BRK-B.US and AAPL-US are accepted.
  if (u.size() > 3) {
    // Hyphens become dots only in this copy, and the copy is what is returned, so AAPL-US gives
    // AAPL.US and BRK-B.US gives BRK.B.US.
    std::string v(u);
    std::replace(v.begin(), v.end(), '-', '.');
    if (strip_suffix(v, ".US", head) &&
        std::all_of(head.begin(), head.end(), [](char c) { return is_upper_alnum(c) || c == '.'; }))
      return v;
  }
  // Korean codes need exactly six digits and are returned upper-cased, without padding.
  if ((strip_suffix(u, ".KO", head) || strip_suffix(u, ".KQ", head)) && head.size() == 6 && all_digits(head))
    return u_owned;
  // Heads of 3 to 6 digits are padded to four: 050.TW gives 0050.TW.
  if (strip_suffix(u, ".TWO", head)) {
    if (digits_between(head, 3, 6)) return zfill(head, 4, ".TWO");
  } else if (strip_suffix(u, ".TW", head) && digits_between(head, 3, 6)) {
    return zfill(head, 4, ".TW");
  }
  if (strip_suffix(u, ".INDX", head) && all_upper_alnum(head)) return u_owned;
  if (is_crypto_upper(u)) return u_owned;
  // btc.crypto gives BTC-USD.CC.
  if (strip_suffix(u, ".CRYPTO", head) && is_crypto_base(head)) return std::string(head) + std::string(CRYPTO_SUFFIX);

  // Index aliases: ^HSI, hs-tech, spx ...
  char key_buf[8];
  // Reached only when no suffix rule matched, so HSI.INDX was already returned above and only bare
  // aliases get here.
  const std::string_view key = alias_key(u, key_buf, sizeof key_buf);
  for (const auto& alias : INDEX_OVERRIDE)
    if (alias.key == key) return std::string(alias.code);

  // Bare Hong Kong digits: 700, 0700 (dots ignored).
  char digits[5];
  // Scans the trimmed text and skips dots; a sixth digit or any other character rules this form
  // out. Example: 700 and 0.700 give 00700.HK, while 12 has too few digits and falls through.
  std::size_t n = 0;
  bool hk_digits = true;
  for (char c : s) {
    if (c == '.') continue;
    if (!is_digit(c) || n == sizeof digits) {
      hk_digits = false;
      break;
    }
    digits[n++] = c;
  }
  if (hk_digits && n >= 3) return zfill({digits, n}, 5, ".HK");
  return std::string(s);
}

// Returns an empty string for an empty or unknown code, and for an index missing from
// INDEX_MARKET.
std::string market_from_code(std::string_view code) {
  const std::string u = trimmed_upper(code);
  if (u.empty()) return {};
  for (const auto& im : INDEX_MARKET)
    if (im.code == u) return std::string(im.market);
  if (ends_with(u, ".HK")) return "HK";
  if (ends_with(u, ".US")) return "US";
  if (ends_with(u, ".TWO") || ends_with(u, ".TW")) return "TW";
  if (ends_with(u, ".KO") || ends_with(u, ".KQ")) return "KR";
  if (is_crypto_upper(u)) return "CC";
  return {};
}

int lot_size(std::string_view code) {
  const std::string u = trimmed_upper(code);
  // Crypto, US and Korean codes trade in single units; Taiwan codes trade in lots of 1000.
  if (is_crypto_upper(u)) return 1;
  if (ends_with(u, ".US") || ends_with(u, ".KO") || ends_with(u, ".KQ")) return 1;
  if (ends_with(u, ".TW") || ends_with(u, ".TWO")) return 1000;
  if (ends_with(u, ".HK")) {
    const std::string_view head = std::string_view(u).substr(0, u.size() - 3);
    // Only a five-digit head is looked up, so the unpadded 700.HK gets the default 100 without any
    // search.
    if (head.size() != 5 || !all_digits(head)) return HK_DEFAULT_LOT;
    std::int32_t n = 0;
    for (char c : head) n = n * 10 + (c - '0');
    // The binary search relies on HK_LOT_SIZES staying sorted by code. Example: 09618.HK gives n
    // 9618, which is found with lot 50.
    auto it = std::lower_bound(HK_LOT_SIZES.begin(), HK_LOT_SIZES.end(), n,
                               [](const HkLot& e, std::int32_t v) { return e.code < v; });
    return (it != HK_LOT_SIZES.end() && it->code == n) ? it->lot : HK_DEFAULT_LOT;
  }
  return HK_DEFAULT_LOT;
}

bool is_crypto_code(std::string_view code) { return is_crypto_upper(trimmed_upper(code)); }

std::string to_crypto_symbol(std::string_view code) {
  std::string u = trimmed_upper(code);
  if (u.empty() || is_crypto_upper(u)) return u;
  // Suffixes are tried in this order: ETH.CC and ETH-USD both give ETH-USD.CC. Anything else comes
  // back upper-cased.
  std::string_view base;
  for (std::string_view suffix : {std::string_view(".CRYPTO"), std::string_view(".CC"), std::string_view("-USD")})
    if (strip_suffix(u, suffix, base) && is_crypto_base(base)) return std::string(base) + std::string(CRYPTO_SUFFIX);
  return u;
}

std::string crypto_base(std::string_view code) {
  std::string u = trimmed_upper(code);
  // Each suffix is removed at most once, in this order, so BTC-USD.CC gives BTC.
  std::string_view s = u;
  for (std::string_view suffix : {CRYPTO_SUFFIX, std::string_view(".CRYPTO"), std::string_view(".CC")})
    if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return std::string(s);
}

// BTC-USD.CC and btc.crypto both give BTC.CC; a non-crypto code comes back trimmed with its case
// kept.
std::string crypto_folder_stem(std::string_view code) {
  const std::string sym = to_crypto_symbol(code);
  if (!is_crypto_upper(sym)) {
    std::string storage;
    return std::string(trimmed(code, storage));
  }
  return crypto_base(sym) + ".CC";
}

std::string stock_folder_dirname(std::string_view code, std::string_view name) {
  std::string code_storage, name_storage;
  const std::string_view c = trimmed(code, code_storage);
  std::string_view n = trimmed(name, name_storage);
  const std::string sym = to_crypto_symbol(c);
  if (is_crypto_upper(sym)) {
    const std::string base = crypto_base(sym);
    const std::string stem = base + ".CC";
    // A USD.CC- prefix on the name is dropped, and so is a name that only repeats the code.
    // Example: BTC-USD.CC with Bitcoin gives BTC.CC-Bitcoin, and with btc it gives BTC.CC.
    if (istarts_with(n, NAME_CRYPTO_PREFIX)) n.remove_prefix(NAME_CRYPTO_PREFIX.size());
    if (iequals(n, base) || iequals(n, stem) || iequals(n, c) || iequals(n, sym)) n = {};
    return n.empty() ? stem : stem + "-" + std::string(n);
  }
  // Non-crypto codes are used as given after trimming, not normalized, and a name equal to the
  // code adds nothing.
  if (!n.empty() && n != c) return std::string(c) + "-" + std::string(n);
  return std::string(c);
}

std::pair<std::string, std::string> split_stock_dirname(std::string_view dirname) {
  // Greedy code part: the longest prefix that ends in a known suffix and is
  // followed by the end or a hyphen.
  static const RE2 shape(R"((?i)(.+\.(?:HK|US|TWO|TW|KO|KQ|INDX|CC|CME|NYMEX|COMEX|HKFE))(?:-(.*))?)");
  std::string storage;
  const std::string_view d = trimmed(dirname, storage);
  std::string code, name;
  // Uses RE2 directly rather than text::compile. When the name group is absent, name stays empty.
  // Example: BTC.CC-Bitcoin gives code BTC-USD.CC and name Bitcoin.
  if (RE2::FullMatch(d, shape, &code, &name)) {
    std::string_view n = name;
    if (istarts_with(n, NAME_CRYPTO_PREFIX)) n.remove_prefix(NAME_CRYPTO_PREFIX.size());
    const std::string sym = to_crypto_symbol(code);
    if (is_crypto_upper(sym)) code = sym;
    return {std::move(code), std::string(n)};
  }
  // Without a known suffix, the first hyphen splits code from name; with no hyphen, the whole text
  // is the code.
  const auto dash = d.find('-');
  if (dash == std::string_view::npos) return {std::string(d), {}};
  return {std::string(d.substr(0, dash)), std::string(d.substr(dash + 1))};
}

bool is_fut_code(std::string_view code) {
  const std::string u = trimmed_upper(code);
  const auto dot = u.rfind('.');
  // Text must come before the last dot: CL.NYMEX passes, while .CME and CL.NYSE do not.
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view ex = std::string_view(u).substr(dot + 1);
  return std::find(FUT_EX.begin(), FUT_EX.end(), ex) != FUT_EX.end();
}

bool is_valid_stock_code(std::string_view code) {
  const std::string u = trimmed_upper(code);
  if (u.empty()) return false;
  std::string_view head;
  // Unpadded forms are accepted too, so 700.HK and 050.TW are valid here.
  if (strip_suffix(u, ".HK", head)) return digits_between(head, 3, 5);
  if (strip_suffix(u, ".US", head))
    return std::all_of(head.begin(), head.end(), [](char c) { return is_upper_alnum(c) || c == '.'; });
  if (strip_suffix(u, ".KO", head) || strip_suffix(u, ".KQ", head)) return head.size() == 6 && all_digits(head);
  if (strip_suffix(u, ".TWO", head) || strip_suffix(u, ".TW", head)) return digits_between(head, 3, 6);
  if (strip_suffix(u, ".INDX", head)) return all_upper_alnum(head);
  // Crypto and futures codes are checked last, on the same upper-cased text.
  return is_crypto_upper(u) || is_fut_code(u);
}

}  // namespace marlo::market
