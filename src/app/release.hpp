#pragma once
// In-app upgrade: look up the newest release, download it into the staging
// folder with a digest check, and hand over to MarloTradeUpdater.
#include <array>
#include <memory>
#include <string_view>

#include "app/app.hpp"

namespace marlo::app {

// "1.4.4-beta+7" -> {1, 4, 4}; empty text or a non-integer part -> {0, 0, 0}.
std::array<long long, 3> version_triple(std::string_view version);
// True when `latest` is newer than `current` by version_triple.
bool is_newer_version(std::string_view latest, std::string_view current);

void register_release_routes(http::Router& router, std::shared_ptr<AppContext> ctx);

}  // namespace marlo::app
