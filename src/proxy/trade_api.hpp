#pragma once
// The `trade` route group: transparent forwards of /api/trade, /api/cloud and
// /api/llm to the cloud, and the paths answered or completed here (IB quotes,
// position and watchlist codes injected into market-data queries, price
// overlays on indicators and stock data).
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "http/router.hpp"

namespace marlo::proxy {

void register_trade_routes(http::Router& router);

// ---- position codes ---------------------------------------------------------
// The held codes of one trade mode ("live": IB positions, "sim": the
// simulated account), upper-cased; nullopt when they cannot be known. The
// modules that own positions install their reader; until then a mode answers
// unknown.
using PositionCodesReader = std::function<std::optional<std::vector<std::string>>()>;
void set_position_codes_reader(std::string_view mode, PositionCodesReader reader);

// The trade mode of the current request: the token's mode claim; "live" with
// no token or outside a request. A token without a valid mode claim throws
// std::runtime_error "解不出 trade mode (JWT 没有 live/sim)".
std::string current_trade_mode();

// Sorted, distinct position codes of the current user and mode; nullopt when
// unknown. Throws as current_trade_mode().
std::optional<std::vector<std::string>> read_position_codes();

// ---- quotes -------------------------------------------------------------------
// "realtime" only when the IB snapshot is fresh (connected), the calendar
// confirms the instrument's trading day and its market is open or at lunch;
// "prev_close" otherwise (a missing code, an unknown market or any failure
// included).
std::string resolve_price_source(std::string_view code, bool fresh);

// GET /api/trade/realtime-quote and /realtime-quotes, and the overlays of
// IB last prices on cloud answers (exposed for the tests of their rules).
http::Response realtime_quote(const http::Request& req);
http::Response realtime_quotes(const http::Request& req);
// Overlays `body` (the cloud's JSON answer) in place; false when it has no
// non-empty `data` list. `stock_data`: the stock-data variant (skips pending
// items, writes latest_price and no change).
bool overlay_quotes(Json& body, bool stock_data);

}  // namespace marlo::proxy
