#pragma once
// The inbound IM audit log (audit.log in the user's integrations folder):
// JSON Lines, one record per inbound event, appended, owner-only.
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace marlo::integrations::audit {

inline constexpr std::size_t TEXT_LIMIT = 500;
inline constexpr std::uintmax_t TAIL_THRESHOLD = 5 * 1024 * 1024;
inline constexpr std::uintmax_t TAIL_BYTES = 1024 * 1024;

// Appends {ts, channel, open_id, display, text, outcome, tools, note}; the
// text is cut to 500 characters and a /bind command never keeps its code.
// Never throws: a write error is one line on standard error.
void log(std::string_view user_id, std::string_view channel, std::string_view open_id, std::string_view display,
         std::string_view text, std::string_view outcome, const std::vector<std::string>& tools = {},
         std::string_view note = {});

// Newest first, at most `limit` (at least 1). A file over 5 MiB is read only
// in its last MiB. Never throws.
Json read_recent(std::string_view user_id, int limit = 100);

}  // namespace marlo::integrations::audit
