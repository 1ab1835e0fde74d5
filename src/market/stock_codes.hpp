#pragma once
// Canonical market codes: the one place that turns an instrument code, as a
// user typed it or a source delivered it, into the system's canonical form,
// and answers which market it trades on, its board lot, and how its project
// folder is named.
//
// Every function is pure (no state, no I/O, no locks), accepts any text and
// trims surrounding white space first. Bare letter codes never get a US
// suffix and bare six-digit numbers never get a mainland suffix.
#include <string>
#include <string_view>
#include <utility>

namespace marlo::market {

// The canonical code ("00700.HK", "BRK.B.US", "GSPC.INDX", "BTC-USD.CC"), or
// the trimmed input unchanged (case kept) when no rule applies.
std::string normalize_stock_code(std::string_view stock_code);

// "HK", "US", "TW", "KR", "CC" or "". The code is not normalised first.
std::string market_from_code(std::string_view code);

// Shares per board lot (1 for US/KR/crypto, 1000 for TW, the HK table or
// 100). The code is not normalised first: pass a canonical code.
int lot_size(std::string_view code);

// True only for the canonical crypto spot form BASE-USD.CC (any case).
bool is_crypto_code(std::string_view code);

// BASE-USD.CC for any crypto spelling (BASE.CRYPTO, BASE.CC, BASE-USD);
// other input comes back trimmed and upper-cased.
std::string to_crypto_symbol(std::string_view code);

// The bare ticker the user sees ("BTC").
std::string crypto_base(std::string_view code);

// The folder form "BTC.CC" of a crypto code; other input trimmed, case kept.
std::string crypto_folder_stem(std::string_view code);

// Directory name of a new stock project folder: "<code>-<name>" or "<code>";
// crypto uses the folder form and drops a name that only repeats the code.
std::string stock_folder_dirname(std::string_view code, std::string_view name = {});

// (code, name) parsed back from a project folder name; crypto folder forms
// come back as the canonical crypto code.
std::pair<std::string, std::string> split_stock_dirname(std::string_view dirname);

// True for a futures code: "<anything>.<CME|NYMEX|COMEX|HKFE>".
bool is_fut_code(std::string_view code);

// True for a code the system accepts as an instrument key.
bool is_valid_stock_code(std::string_view code);

}  // namespace marlo::market
