/*
 * Pins the Python-compatible formatting helpers, the UTF-8 utilities, tag dictionary cleanup and
 * the base64 codecs to exact outputs. py::round works on the double's stored binary value with
 * ties to even, and float_repr and repr reproduce Python's literal forms. The utf8 functions count
 * and cut by code point, and a stray byte counts as one unit. The base64 tables separate the
 * URL-safe decoder, which accepts missing padding, from the strict standard decoder.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/base64.hpp"
#include "core/pyfmt.hpp"
#include "core/tag_dictionary.hpp"
#include "core/utf8.hpp"

namespace marlo {
namespace {

TEST(PyFormat, RoundMatchesPythonOnExactBinaryValues) {
  struct Case {
    double x;
    // A negative nd rounds left of the point, so 1234.5 with -1 gives 1230.
    int nd;
    double want;
  } cases[] = {
      {2.675, 2, 2.67},  // 2.675 is stored just below the tie
      {0.125, 2, 0.12},  // an exact tie goes to even
      {0.375, 2, 0.38},
      {123456.789, 2, 123456.79},
      {2.5, 0, 2.0},
      {3.5, 0, 4.0},
      {-1.005, 2, -1.0},
      {1234.5, -1, 1230.0},
      {10.15 - 10.0, 4, 0.15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    // Exact equality is intended because each want is the double that Python's round returns. For
    // example, 0.125 is an exact binary tie and goes to the even 0.12, while 0.375 goes up to
    // 0.38.
    EXPECT_EQ(py::round(c.x, c.nd), c.want);
  }
  // NaN passes through instead of throwing.
  EXPECT_TRUE(std::isnan(py::round(NAN, 2)));
}

TEST(PyFormat, FloatAndValueLiterals) {
  struct Case {
    double x;
    const char* want;
  } floats[] = {{1.0, "1.0"},     {0.1, "0.1"},           {1e-05, "1e-05"},  {0.0001, "0.0001"},
                {1e16, "1e+16"},  {1e15, "1000000000000000.0"}, {-2.5, "-2.5"}, {123456.79, "123456.79"},
                {0.1 + 0.2, "0.30000000000000004"}};
  // Exponent form starts at 1e16 and below 1e-4, so 1e15 keeps a trailing .0 while 1e16 prints as
  // 1e+16.
  for (const auto& c : floats) EXPECT_EQ(py::float_repr(c.x), c.want);

  EXPECT_EQ(py::repr(Json::parse(R"({"a": [1, 2.5, "x", true, null], "b": "it's"})")),
            R"({'a': [1, 2.5, 'x', True, None], 'b': "it's"})");
  // With both quote kinds present, the single-quote wrapper is kept and the inner single quote is
  // escaped. In the line above, a lone single quote switches the wrapper to double quotes.
  EXPECT_EQ(py::repr(Json("a'b\"c")), R"('a\'b"c')");
  EXPECT_EQ(py::percent(0.01234), "1.23%");
  EXPECT_EQ(py::format_g(1417.49), "1417.49");
  // format_g drops the trailing .0 that float_repr keeps.
  EXPECT_EQ(py::format_g(10.0), "10");
}

TEST(Utf8, CountsAndCutsCodePoints) {
  EXPECT_EQ(utf8::length("腾讯ab"), 4u);
  EXPECT_EQ(utf8::cut("腾讯ab", 1), "腾");
  EXPECT_EQ(utf8::cut("ab", 5), "ab");
  EXPECT_EQ(utf8::length("a\xff" "b"), 3u);
  // The ideographic space is trimmed along with ASCII whitespace.
  EXPECT_EQ(utf8::trim("\u3000 腾讯 \n"), "腾讯");
  // The two bytes open a three-byte sequence that never completes, and each byte becomes its own
  // replacement.
  EXPECT_EQ(utf8::sanitize("a\xe8\x85"), "a\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(TagDictionary, FiltersAndSanitises) {
  Json dict = tag_dictionary::DEFAULT_TAG_DICTIONARY();
  EXPECT_EQ(tag_dictionary::normalize_tags(Json::parse(R"(["高股息", "高分红", " 高股息 ", 5])"), dict),
            Json::parse(R"(["高股息"])"));
  // A bare string instead of an array yields an empty array, not a one-tag list.
  EXPECT_EQ(tag_dictionary::normalize_tags(Json("高股息"), dict), Json::array());

  EXPECT_EQ(tag_dictionary::sanitize(Json::parse(R"({"dimensions": []})")), dict);
  // Non-object input falls back to the default dictionary, as does the empty dimensions list
  // above.
  EXPECT_EQ(tag_dictionary::sanitize(Json("x")), dict);
  Json custom = tag_dictionary::sanitize(Json::parse(
      R"({"dimensions": [{"name": " 风格 ", "tags": ["a", " a", 3, "", "b"]}, {"tags": ["x"]}, {"name": "空", "tags": []}]})"));
  // Names and tags are trimmed, and duplicates after trimming, non-strings and empty tags are
  // dropped. A dimension without a name is removed, while a named dimension with no tags is kept.
  EXPECT_EQ(custom, Json::parse(R"({"dimensions": [{"name": "风格", "tags": ["a", "b"]}, {"name": "空", "tags": []}]})"));
}

}  // namespace
}  // namespace marlo

namespace marlo {
namespace {

TEST(Base64, UrlSafeAlphabetWithOptionalPadding) {
  const std::string bytes = "\xfb\xff\x01\x02";
  // The two alphabets differ only in their last two symbols, which appear as the first two
  // characters here.
  EXPECT_EQ(base64_encode(bytes), "+/8BAg==");
  EXPECT_EQ(base64url_encode(bytes), "-_8BAg==");
  EXPECT_EQ(base64url_encode(bytes, false), "-_8BAg");
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"-_8BAg==", bytes}, {"-_8BAg", bytes}, {"", std::string()}, {"eyJ9", std::string("{\"}")},
      {"+_8BAg", std::nullopt},  // standard alphabet character
      {"-_8B A g", std::nullopt}, {"-_8BA", std::nullopt},  // impossible length
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Missing padding is accepted. A standard-alphabet symbol, an embedded space, or a length that
    // leaves one trailing symbol gives nullopt.
    EXPECT_EQ(base64url_decode(c.text), c.want);
  }
}

TEST(Base64, StandardAlphabetRoundTripAndStrictDecoding) {
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "你好", std::string("\0\xff", 2)}) {
    // The round trip covers every padding count plus a NUL and an 0xff byte.
    EXPECT_EQ(base64_decode(base64_encode(s)), s);
  }
  EXPECT_EQ(base64_encode("你好"), "5L2g5aW9");
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"5L2g5aW9", std::string("你好")},
      {"5L2g\n5aW9", std::string("你好")},  // line breaks skipped
      {"+/8B\nAg==", std::string("\xfb\xff\x01\x02")},
      {"+/8BA===", std::nullopt}, {"QQ=", std::nullopt}, {"Q===", std::nullopt},
      {"QQ==QQ==", std::nullopt},  // padding inside
      {"A", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The standard decoder skips line breaks but rejects excess padding, short padding, data after
    // padding, and a lone symbol.
    EXPECT_EQ(base64_decode(c.text), c.want);
  }
}

}  // namespace
}  // namespace marlo
