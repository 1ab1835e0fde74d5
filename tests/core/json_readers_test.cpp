// The rules of the loosely typed field readers, one table per reader: each
// row is a field value as a document may carry it and what the reader gives.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/json.hpp"

namespace marlo {
namespace {

// A document holding the row's value under "f" ("missing" rows leave it out).
Json doc_with(const char* value_json) {
  Json doc = Json::object();
  if (value_json) doc["f"] = Json::parse(value_json);
  return doc;
}

struct TextRow {
  const char* value;  // JSON text, nullptr for a missing field
  const char* string;
  const char* text;
  const char* py_text;
};

TEST(JsonReaders, TextOfEachKindOfValue) {
  const TextRow rows[] = {
      {nullptr, "fb", "", ""},
      {"null", "fb", "", ""},
      {R"("  a b ")", "  a b ", "  a b ", "  a b "},
      {R"("")", "", "", ""},
      {"true", "fb", "true", "True"},
      {"12", "fb", "12", "12"},
      {"1.5", "fb", "1.5", "1.5"},
      {R"([1,"x"])", "fb", R"([1,"x"])", "[1, 'x']"},
      {R"({"k":null})", "fb", R"({"k":null})", "{'k': None}"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value ? r.value : "(missing)");
    Json doc = doc_with(r.value);
    EXPECT_EQ(json_string(doc, "f", "fb"), r.string);
    EXPECT_EQ(json_text(doc, "f"), r.text);
    EXPECT_EQ(json_py_text(doc, "f"), r.py_text);
  }
}

struct BoolRow {
  const char* value;
  bool truthy;      // Python truthiness
  bool bool_or_fb;  // json_bool with fallback true
};

TEST(JsonReaders, TruthinessAndStrictBooleans) {
  const BoolRow rows[] = {
      {nullptr, false, true},   {"null", false, true},  {"false", false, false}, {"true", true, true},
      {"0", false, true},       {"0.0", false, true},   {"-1", true, true},      {"0.25", true, true},
      {R"("")", false, true},   {R"("no")", true, true}, {R"("false")", true, true}, {R"("0")", true, true},
      {"[]", false, true},      {"[0]", true, true},    {"{}", false, true},     {R"({"a":0})", true, true},
      {"18446744073709551615", true, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value ? r.value : "(missing)");
    Json doc = doc_with(r.value);
    EXPECT_EQ(json_truthy(json_field(doc, "f")), r.truthy);
    EXPECT_EQ(json_bool(doc, "f", true), r.bool_or_fb);
    EXPECT_FALSE(json_bool(doc, "f") && !json_field(doc, "f").is_boolean());
  }
  // The keyed form: only a missing or null field takes the default.
  EXPECT_TRUE(json_truthy(doc_with(nullptr), "f", true));
  EXPECT_TRUE(json_truthy(doc_with("null"), "f", true));
  EXPECT_FALSE(json_truthy(doc_with("false"), "f", true));
  EXPECT_FALSE(json_truthy(doc_with("[]"), "f", true));
  EXPECT_FALSE(json_truthy(doc_with("null"), "f"));
}

struct NumberRow {
  const char* value;
  std::optional<double> number;  // json_number: JSON numbers only
  std::optional<double> as_float;  // json_float: Python float()
  double loose;                    // json_loose_number
};

TEST(JsonReaders, NumbersFromEachKindOfValue) {
  const std::optional<double> none;
  const NumberRow rows[] = {
      {nullptr, none, none, 0},
      {"null", none, none, 0},
      {"3", 3, 3, 3},
      {"-0.5", -0.5, -0.5, -0.5},
      {"true", none, 1, 0},
      {"false", none, 0, 0},
      {R"("2.5")", none, 2.5, 2.5},
      {R"("  2.5 ")", none, 2.5, 0},
      {R"("1e3")", none, 1000, 1000},
      {R"("")", none, none, 0},
      {R"("   ")", none, none, 0},
      {R"("12abc")", none, none, 0},
      {R"("inf")", none, none, 0},
      {R"("nan")", none, none, 0},
      {R"("1e999")", none, none, 0},
      {"[1]", none, none, 0},
      {R"({"v":1})", none, none, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value ? r.value : "(missing)");
    Json doc = doc_with(r.value);
    EXPECT_EQ(json_number(doc, "f"), r.number);
    EXPECT_EQ(json_float(json_field(doc, "f")), r.as_float);
    EXPECT_EQ(json_loose_number(doc, "f"), r.loose);
  }
}

TEST(JsonReaders, ContainersThatAreNotObjectsReadAsMissing) {
  for (const char* text : {"[1,2]", "\"f\"", "7", "null"}) {
    SCOPED_TRACE(text);
    Json v = Json::parse(text);
    EXPECT_TRUE(json_field(v, "f").is_null());
    EXPECT_EQ(json_string(v, "f", "fb"), "fb");
    EXPECT_EQ(json_number(v, "f"), std::nullopt);
    EXPECT_EQ(json_loose_number(v, "f"), 0);
    EXPECT_TRUE(json_truthy(v, "f", true));
  }
}

}  // namespace
}  // namespace marlo
