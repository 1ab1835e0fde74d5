/*
 * Covers loading and saving settings.json under a temporary data root. Loading strips a byte order
 * mark and merges stored values over DEFAULT_SETTINGS, dropping unknown and retired keys. A
 * corrupt file yields the defaults with a single warning and is left untouched. Saving merges a
 * partial document into the stored one, validates simInitialCash and sanitises tagDictionary, and
 * concurrent saves must lose no keys.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "support/scoped.hpp"
#include "support/temp_data_root.hpp"

namespace marlo {
namespace {

class SettingsTest : public ::testing::Test {
 protected:
  testing::TempDataRoot root;
  // Writes the raw file that the code under test reads.
  void store(const std::string& text) { testing::write_text(root / "settings.json", text); }
  Json file() { return Json::parse(testing::read_text(root / "settings.json")); }
};

TEST_F(SettingsTest, ReadsByteOrderMarkAndReportsCorruptFileOnce) {
  store("\xEF\xBB\xBF{\"trade\": {\"aiOrderMode\": \"auto\"}}");
  EXPECT_EQ(settings::load_settings()["trade"]["aiOrderMode"], "auto");

  testing::LogCapture log;
  store("{\"trade\": {\"aiOrder");
  // The truncated document counts as corrupt, so the defaults come back instead of a parse error.
  EXPECT_EQ(settings::load_settings(), settings::DEFAULT_SETTINGS());
  EXPECT_EQ(log.count("settings.json 读取失败", log::Level::warn), 1);
  EXPECT_EQ(testing::read_text(root / "settings.json"), "{\"trade\": {\"aiOrder");  // a read never rewrites
}

TEST_F(SettingsTest, MergeKeepsStoredKeysDropsUnknownAndRetired) {
  store(R"({"foo": 1, "dataSource": {"qmtMode": "x", "src": "ib"}, "trade": {"simInitialCash": 200000}})");
  Json s = settings::load_settings();
  EXPECT_FALSE(s.contains("foo"));
  EXPECT_EQ(s["dataSource"], Json({{"src", "ib"}}));
  EXPECT_EQ(s["trade"]["simInitialCash"], 200000);
  // A key absent from the file takes its default value.
  EXPECT_EQ(s["trade"]["aiOrderMode"], "advise");

  // Save is a partial update: the stored simInitialCash survives although this call only names
  // aiOrderMode, and the unknown key is discarded.
  settings::save_settings(Json{{"trade", {{"aiOrderMode", "auto"}}}, {"other", 5}});
  Json f = file();
  EXPECT_FALSE(f.contains("foo"));
  EXPECT_FALSE(f.contains("other"));
  EXPECT_FALSE(f["dataSource"].contains("qmtMode"));
  EXPECT_EQ(f["trade"]["simInitialCash"], 200000);
  EXPECT_EQ(f["trade"]["aiOrderMode"], "auto");
}

TEST_F(SettingsTest, SimInitialCashRules) {
  struct Case {
    Json value;
    std::optional<double> stored;  // nullopt: refused
  } cases[] = {
      {9999.99, std::nullopt}, {10000, 10000.0},           {123456.789, 123456.79}, {"50000", 50000.0},
      {10000000, 1e7},         {10000000.01, std::nullopt}, {"abc", std::nullopt},   {nullptr, std::nullopt},
      {"nan", std::nullopt},   {"inf", std::nullopt},       {true, std::nullopt},
  };
  for (const auto& c : cases) {
    // Accepted values, including numeric strings, are rounded to cents inside the 10000 to
    // 10000000 range. Booleans, null, non-numbers and non-finite strings are refused.
    SCOPED_TRACE(dump_json(c.value));
    if (c.stored) {
      settings::save_settings(Json{{"trade", {{"simInitialCash", c.value}}}});
      EXPECT_EQ(file()["trade"]["simInitialCash"].get<double>(), *c.stored);
      EXPECT_EQ(settings::sim_initial_cash(), *c.stored);
    } else {
      EXPECT_THROW(settings::save_settings(Json{{"trade", {{"simInitialCash", c.value}}}}), settings::InvalidSetting);
    }
  }
  try {
    settings::normalize_sim_initial_cash(5);
    ADD_FAILURE() << "5 is below the minimum";
  } catch (const settings::InvalidSetting& e) {
    EXPECT_STREQ(e.what(), "模拟初始资金须在 10000 ~ 10000000 元之间 (1 万 ~ 1000 万)");
  }
}

TEST_F(SettingsTest, ConcurrentSavesLoseNoKeys) {
  auto writer = [](const char* key) {
    return [key] {
      // Each save carries a single dataSource key. Both final values surviving shows that each
      // save merges with the latest stored file rather than overwriting the other thread's key.
      for (int i = 0; i < 25; ++i) settings::save_settings(Json{{"dataSource", {{key, i}}}});
    };
  };
  std::thread a(writer("a")), b(writer("b"));
  a.join();
  b.join();
  Json ds = file()["dataSource"];
  EXPECT_EQ(ds["a"], 24);
  EXPECT_EQ(ds["b"], 24);
}

TEST_F(SettingsTest, TagDictionaryIsSanitisedOnSave) {
  settings::save_settings(Json{{"tagDictionary", {{"dimensions", Json::array()}}}});
  // An empty dimensions list is replaced by the default dictionary, which has four dimensions.
  EXPECT_EQ(file()["tagDictionary"]["dimensions"].size(), 4u);
}

}  // namespace
}  // namespace marlo
