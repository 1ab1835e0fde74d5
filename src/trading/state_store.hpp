#pragma once
// state.json: what the signal engine did — heartbeat, today's signals and the
// circuit breaker — one file per user and mode. A file that cannot be read
// trips the breaker: an unknown state is treated as the unsafe one. Every
// change is one load-modify-save under the file's path lock; a sequence that
// also changes routes.json takes the routes lock first (routes_store).
#include <string_view>

#include "core/identity.hpp"
#include "core/json.hpp"

namespace marlo::trading::state_store {

inline constexpr int SCHEMA_VERSION = 1;
inline constexpr std::size_t MAX_TODAY_SIGNALS = 200;

// `mode` must be "live" or "sim" (std::invalid_argument otherwise); only
// `who.user_id` is used. Save failures are logged and reported as false.
Json load_state(const Identity& who, std::string_view mode = "live");
bool mark_loop_tick(const Identity& who, bool running, std::string_view mode = "live");
bool append_signal(const Identity& who, const Json& signal, std::string_view mode = "live");
bool trip_circuit_breaker(const Identity& who, std::string_view reason, std::string_view mode = "live");
bool reset_circuit_breaker(const Identity& who, std::string_view mode = "live");
bool is_circuit_tripped(const Identity& who, std::string_view mode = "live");

}  // namespace marlo::trading::state_store
