#pragma once
// The Feishu users allowed to talk to a user's bot (bound_open_ids of
// feishu.json): each entry {open_id, display_name, bound_at}.
#include <string_view>

namespace marlo::integrations {

// Binds (or renews bound_at of) an open id; a non-empty display name
// replaces the stored one. Throws "open_id 不能为空".
void add_bound_open_id(std::string_view user_id, std::string_view open_id, std::string_view display_name = {});
// True when an entry was removed (the file is saved only then).
bool remove_bound_open_id(std::string_view user_id, std::string_view open_id);
bool is_bound(std::string_view user_id, std::string_view open_id);

}  // namespace marlo::integrations
