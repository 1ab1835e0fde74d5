#pragma once
// Display names of stocks as the cloud knows them. Found names are kept for
// the life of the process and in a small file under the data root, so a
// restart does not ask again; after a failed call the cloud is left alone
// for a while, so a creation never waits on a dead cloud twice in a row.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace marlo::library::stock_names {

// True when a folder name is a bare market code whose display name is worth
// looking up (00700.HK, AAPL.US, 005930.KO, 2330.TW, HSI.INDX).
bool is_bare_code(std::string_view name);

// The display name of a code, or nullopt (unknown, cloud down, backing off).
std::optional<std::string> lookup(std::string_view code);

// Time to wait after the n-th consecutive failure (30 s doubling, at most 10 min).
std::chrono::seconds backoff_after(int failures);

// Forget the process cache and the back-off (tests).
void reset_for_tests();

}  // namespace marlo::library::stock_names
