#pragma once
// The user's two watchlists per trade mode. The stock watchlist belongs to
// the cloud: every change goes to the cloud first and only then into the
// local cache (watchlist.json), and reads fall back to the cache when the
// cloud is away. The sector watchlist (sector_watchlist.json) is local only.
//
// A cache file that does not parse, or has no `items` list, is "unreadable":
// never taken for an empty list and never overwritten by a read.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "http/router.hpp"

namespace marlo::proxy {

// Route group `watchlist_local`: /api/trade/watchlist[/<stock_code>].
void register_watchlist_routes(http::Router& router);
// Route group `sector_watchlist_local`: /api/trade/kestrel/sector-watchlist[/<item_name>].
void register_sector_watchlist_routes(http::Router& router);

// The stock watchlist entries of the current request's user and mode, by the
// same cloud-then-cache logic as the GET route; an empty list without a
// resolvable user; nullopt when the cache file is unreadable.
std::optional<Json> sync_cache();

// Active codes (trimmed, upper-cased) from the cache only; nullopt when the
// cache is unreadable. Throws auth_local::UnresolvedUserError without a user.
std::optional<std::vector<std::string>> load_codes(std::string_view user_id = {}, std::string_view mode = {});

// Active sector entries; nullopt when the file is unreadable.
std::optional<Json> load_items(std::string_view user_id = {}, std::string_view mode = {});

// Active, distinct, sorted codes of watchlist entries (objects whose
// is_active is not false and whose trimmed code is non-empty).
std::vector<std::string> active_codes(const Json& items);

}  // namespace marlo::proxy
