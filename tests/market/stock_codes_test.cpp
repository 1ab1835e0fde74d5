/*
 * Tests the market helpers that canonicalise codes, map codes to a market and a lot size, convert
 * crypto spellings, and build or split per-instrument folder names. Each test runs a table of rows
 * and shows the input in every failure message, with brackets around it so that stray white space
 * shows. The tables pin down edge cases: which lengths are padded, which spellings pass through
 * unchanged, and which look-ups do not normalise, so callers must call normalize_stock_code first.
 * The folder tests also check that split_stock_dirname recovers the code and name that
 * stock_folder_dirname joined.
 */
#include "market/stock_codes.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace marlo::market {
namespace {

// One input string and its expected output, shared by the normalisation table and the market
// table.
struct Case {
  std::string input;
  std::string expected;
};

// The rows show the padding rules. Hong Kong codes of three to five digits are padded to five and
// get ".HK", so "0.700" drops its dot and becomes 00700.HK. Two digits or six digits are kept as
// typed. Between "HK" and the digits there can be one space, tab or ideographic space, but not
// two. TW and TWO codes are padded to four digits, as in 050 to 0050, while KQ codes keep a
// five-digit form. A .crypto base of up to 16 characters becomes "-USD.CC", and a 1-character or
// 17-character base is left as is.
TEST(NormalizeStockCode, CanonicalFormsAndQuirks) {
  const std::vector<Case> cases = {
      // empty and white space
      {"", ""},
      {"   ", ""},
      // Hong Kong: bare digits, prefixes, suffix, padding
      {"  700  ", "00700.HK"},
      {"0700", "00700.HK"},
      {"12345", "12345.HK"},
      {"hk700", "00700.HK"},
      {"HK.700", "00700.HK"},
      {"HK 0700", "00700.HK"},
      {"HK\t700", "00700.HK"},
      {"HK\u3000" "700", "00700.HK"},    // ideographic space from a Chinese keyboard
      {"\u3000" "700\u3000", "00700.HK"},  // Unicode white space trimmed
      {"HK  700", "HK  700"},            // two spaces: no rule applies
      {"HK123456", "HK123456"},
      {"700.hk", "00700.HK"},
      {"09626.HK", "09626.HK"},
      {"0.700", "00700.HK"},  // dots are ignored in bare digits
      {"123456.hk", "123456.hk"},  // six digits are no HK code: kept as typed
      {"12", "12"},
      // mainland numbers and bare letters are never given a suffix
      {"600519", "600519"},
      {"000001", "000001"},
      {"aapl", "aapl"},
      {"AAPL", "AAPL"},
      // US: hyphens become dots
      {"aapl.us", "AAPL.US"},
      {"brk-b.us", "BRK.B.US"},
      {"BRK.B.US", "BRK.B.US"},
      {"AAPL-US", "AAPL.US"},
      {"-US", "-US"},
      // Korea and Taiwan
      {"005930.ko", "005930.KO"},
      {"035720.KQ", "035720.KQ"},
      {"35720.KQ", "35720.KQ"},
      {"2330.tw", "2330.TW"},
      {"050.TW", "0050.TW"},
      {"6488.two", "6488.TWO"},
      {"123.TWO", "0123.TWO"},
      {"1234567.TW", "1234567.TW"},
      // indices and aliases
      {"spx", "GSPC.INDX"},
      {"SPX", "GSPC.INDX"},
      {"^HSI", "HSI.INDX"},
      {"hs-tech", "HSTECH.INDX"},
      {"KOSDAQ", "KQ11.INDX"},
      {"djia", "DJI.INDX"},
      {"foo.indx", "FOO.INDX"},
      // crypto
      {"btc.crypto", "BTC-USD.CC"},
      {"btc-usd.cc", "BTC-USD.CC"},
      {"BTC.CC", "BTC.CC"},
      {"B.CRYPTO", "B.CRYPTO"},
      {"ABCDEFGHIJKLMNOPQ.CRYPTO", "ABCDEFGHIJKLMNOPQ.CRYPTO"},  // 17-character base
      {"ABCDEFGHIJKLMNOP.crypto", "ABCDEFGHIJKLMNOP-USD.CC"},
      // futures and unknown codes pass through
      {"GC.COMEX", "GC.COMEX"},
      {"esh26.cme", "esh26.cme"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_stock_code(c.input), c.expected) << "input: [" << c.input << "]";
}

// The market comes from the suffix alone: case is ignored, outer white space is trimmed, TWO maps
// to TW, and KO and KQ map to KR. For INDX the known index names pick the market, and FOO does
// not. Only the "-USD.CC" form counts as CC, so BTC.CC and bare digits give "".
TEST(MarketFromCode, BySuffixWithoutNormalising) {
  const std::vector<Case> cases = {
      {"", ""},          {"00700.HK", "HK"}, {"700.hk", "HK"},     {"700", ""},
      {"AAPL.US", "US"}, {"2330.TW", "TW"},  {"6488.TWO", "TW"},   {"005930.KO", "KR"},
      {"035720.kq", "KR"}, {"ETH-USD.CC", "CC"}, {"BTC.CC", ""},   {"GC.COMEX", ""},
      {"600519", ""},    {"HSI.INDX", "HK"}, {"GSPC.INDX", "US"},  {"DXY.INDX", "US"},
      {"TWII.INDX", "TW"}, {"KQ11.INDX", "KR"}, {"FOO.INDX", ""},  {" aapl.us ", "US"},
  };
  for (const auto& c : cases) EXPECT_EQ(market_from_code(c.input), c.expected) << "input: [" << c.input << "]";
}

// Hong Kong lot sizes are looked up by the canonical five-digit key, with case ignored ("00101.hk"
// gives 2000). That is why "700.HK" and unlisted codes fall back to 100. TW and TWO use 1000; US,
// Korean and crypto codes use 1; anything else uses 100.
TEST(LotSize, ByMarketAndHongKongTable) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"BTC-USD.CC", 1}, {"AAPL.US", 1},     {"005930.KO", 1},   {"035720.KQ", 1},
      {"2330.TW", 1000}, {"6488.TWO", 1000}, {"600519", 100},    {"", 100},
      {"GC.COMEX", 100}, {"99999.HK", 100},  {"700.HK", 100},  // not a canonical key
      // every lot size of the table, and its first and last code
      {"09626.HK", 20},   {"09618.HK", 50},   {"09987.HK", 50},  {"00011.HK", 100},  {"09999.HK", 100},
      {"00772.HK", 200},  {"09633.HK", 200},  {"09961.HK", 250}, {"00005.HK", 400},  {"01928.HK", 400},
      {"00001.HK", 500},  {"06618.HK", 500},  {"00003.HK", 1000}, {"06862.HK", 1000}, {"00101.hk", 2000},
      {"03692.HK", 2000}, {"00700.HK", 100},  {"00941.HK", 500}, {"00939.HK", 1000}, {"00857.HK", 2000},
      // neighbours of listed codes are not listed
      {"00007.HK", 100},  {"09627.HK", 100},  {"00000.HK", 100},
  };
  for (const auto& [code, lot] : cases) EXPECT_EQ(lot_size(code), lot) << "code: [" << code << "]";
  // What callers do: normalise first.
  EXPECT_EQ(lot_size(normalize_stock_code("9626")), 20);
}

// Only the canonical pair with a base of 2 to 16 characters counts as crypto; "B-USD.CC" and the
// 17-letter base do not. crypto_base uppercases and trims anything it does not recognise
// ("aapl.us" gives "AAPL.US"). crypto_folder_stem returns unrecognised input untouched.
TEST(CryptoCodes, SpellingsConvertToTheCanonicalPair) {
  struct Row {
    std::string input;
    bool is_crypto;
    std::string symbol, base, stem;
  };
  const std::vector<Row> rows = {
      {"BTC-USD.CC", true, "BTC-USD.CC", "BTC", "BTC.CC"},
      {" eth-usd.cc ", true, "ETH-USD.CC", "ETH", "ETH.CC"},
      {"BTC.CC", false, "BTC-USD.CC", "BTC", "BTC.CC"},
      {"btc.crypto", false, "BTC-USD.CC", "BTC", "BTC.CC"},
      {"BTC-USD", false, "BTC-USD.CC", "BTC-USD", "BTC.CC"},
      {"B-USD.CC", false, "B-USD.CC", "B", "B-USD.CC"},  // one-letter base
      {"ABCDEFGHIJKLMNOPQ-USD.CC", false, "ABCDEFGHIJKLMNOPQ-USD.CC", "ABCDEFGHIJKLMNOPQ",
       "ABCDEFGHIJKLMNOPQ-USD.CC"},
      {"aapl.us", false, "AAPL.US", "AAPL.US", "aapl.us"},
      {"", false, "", "", ""},
  };
  for (const auto& r : rows) {
    // SCOPED_TRACE attaches the input to all four expectations in the row at once.
    SCOPED_TRACE("input: [" + r.input + "]");
    EXPECT_EQ(is_crypto_code(r.input), r.is_crypto);
    EXPECT_EQ(to_crypto_symbol(r.input), r.symbol);
    EXPECT_EQ(crypto_base(r.input), r.base);
    EXPECT_EQ(crypto_folder_stem(r.input), r.stem);
  }
}

// Code and name are trimmed and joined with a hyphen. The name is dropped when it is empty or
// equal to the code. For crypto the folder uses the BASE.CC stem, and a name matching the base,
// symbol or stem in any case is dropped. A leading "usd.cc-" is also cut from a crypto name.
TEST(StockFolderDirname, NamesAndCryptoFolderForms) {
  struct Row {
    std::string code, name, expected;
  };
  const std::vector<Row> rows = {
      {"AAPL.US", "Apple", "AAPL.US-Apple"},
      {"00700.HK", "腾讯控股", "00700.HK-腾讯控股"},
      {" 00700.HK ", " 腾讯控股 ", "00700.HK-腾讯控股"},
      {"AAPL.US", "", "AAPL.US"},
      {"AAPL.US", "AAPL.US", "AAPL.US"},
      {"AAPL.US", "aapl.us", "AAPL.US-aapl.us"},  // only crypto drops a name differing in case
      {"aapl.us", "Apple", "aapl.us-Apple"},      // the code is not normalised here
      {"BTC-USD.CC", "Bitcoin", "BTC.CC-Bitcoin"},
      {"BTC-USD.CC", "BTC", "BTC.CC"},
      {"BTC-USD.CC", "btc-usd.cc", "BTC.CC"},
      {"BTC-USD.CC", "btc.cc", "BTC.CC"},
      {"btc.crypto", "BTC.CRYPTO", "BTC.CC"},
      {"BTC-USD.CC", "usd.cc-Bitcoin", "BTC.CC-Bitcoin"},
      {"BTC.CC", "", "BTC.CC"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(stock_folder_dirname(r.code, r.name), r.expected) << r.code << " / " << r.name;
  // With no name argument, the result is the bare code.
  EXPECT_EQ(stock_folder_dirname("AAPL.US"), "AAPL.US");
}

// A recognised suffix ends the code part, so hyphens inside it survive ("BTC-USD.CC-Bitcoin"), and
// crypto stems come back as the canonical pair. Without a recognised suffix the split happens at
// the first hyphen, so "foo-bar-baz" gives foo and bar-baz. A name with no hyphen, or ".US" with
// nothing before the suffix, becomes the whole code.
TEST(SplitStockDirname, RoundTripsFolderNames) {
  struct Row {
    std::string dirname, code, name;
  };
  const std::vector<Row> rows = {
      {"AAPL.US-Apple", "AAPL.US", "Apple"},
      {"00700.HK-腾讯控股", "00700.HK", "腾讯控股"},
      {"aapl.us-Apple", "aapl.us", "Apple"},  // stock code case kept
      {"BRK.B.US-Berkshire", "BRK.B.US", "Berkshire"},
      {"HSI.INDX", "HSI.INDX", ""},
      {"GC.COMEX-Gold", "GC.COMEX", "Gold"},
      {"BTC.CC-Bitcoin", "BTC-USD.CC", "Bitcoin"},
      {"BTC-USD.CC-Bitcoin", "BTC-USD.CC", "Bitcoin"},
      {"btc.cc", "BTC-USD.CC", ""},
      {"6488.TWO-Name-With-Hyphens", "6488.TWO", "Name-With-Hyphens"},
      {"notes", "notes", ""},
      {"foo-bar", "foo", "bar"},
      {"foo-bar-baz", "foo", "bar-baz"},
      {".US", ".US", ""},  // a code part needs something before the suffix
      {"  AAPL.US-Apple  ", "AAPL.US", "Apple"},
  };
  for (const auto& r : rows) {
    auto [code, name] = split_stock_dirname(r.dirname);
    EXPECT_EQ(code, r.code) << r.dirname;
    EXPECT_EQ(name, r.name) << r.dirname;
  }
}

TEST(SplitStockDirname, InvertsStockFolderDirname) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"00700.HK", "腾讯控股"}, {"AAPL.US", "Apple"}, {"BTC-USD.CC", "Bitcoin"}, {"ETH-USD.CC", ""},
      {"0050.TW", "元大台灣50"},
  };
  // Each pair must come back unchanged, including ETH-USD.CC with an empty name, whose folder is
  // only its stem.
  for (const auto& [code, name] : pairs) {
    auto [c, n] = split_stock_dirname(stock_folder_dirname(code, name));
    EXPECT_EQ(c, code);
    EXPECT_EQ(n, name);
  }
}

// A futures code needs exactly one dot and a non-empty root before it. A Hong Kong code is not a
// futures code.
TEST(CodeValidity, FuturesAndInstrumentKeys) {
  const std::vector<std::pair<std::string, bool>> futures = {
      {"GC.COMEX", true}, {"ESH26.CME", true}, {"cl.nymex", true}, {"HSI2606.HKFE", true},
      {".CME", false},    {"CME", false},      {"GC.COMEX.X", false}, {"00700.HK", false}, {"", false},
  };
  for (const auto& [code, want] : futures) EXPECT_EQ(is_fut_code(code), want) << code;

  // Validity follows the canonical forms: Hong Kong takes 3 to 5 digits, US allows dots but not
  // hyphens, and KO and KQ need six digits. Seven-digit TW codes, a "^" in an index name and
  // BTC.CC are rejected. Codes with no suffix are invalid, and futures codes are valid.
  const std::vector<std::pair<std::string, bool>> valid = {
      {"00700.HK", true},   {"700.HK", true},    {"12.HK", false},     {"123456.HK", false},
      {"AAPL.US", true},    {"brk.b.us", true},  {"BRK-B.US", false},  {".US", false},
      {"005930.KO", true},  {"035720.KQ", true}, {"35720.KQ", false},  {"2330.TW", true},
      {"050.TW", true},     {"6488.TWO", true},  {"1234567.TW", false}, {"HSI.INDX", true},
      {"FOO.INDX", true},   {"^HSI.INDX", false}, {"BTC-USD.CC", true}, {"BTC.CC", false},
      {"GC.COMEX", true},   {"AAPL", false},     {"700", false},       {"600519", false},
      {"", false},          {"  ", false},
  };
  for (const auto& [code, want] : valid) EXPECT_EQ(is_valid_stock_code(code), want) << code;
}

}  // namespace
}  // namespace marlo::market
