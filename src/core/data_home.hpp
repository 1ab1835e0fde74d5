#pragma once
#include <filesystem>

namespace marlo {
// The data root: MARLO_DATA_HOME (trimmed, when set), else
// $XDG_DATA_HOME/MarloTrade or ~/.local/share/MarloTrade (macOS:
// ~/Library/Application Support/MarloTrade). Created when missing.
std::filesystem::path data_home();
}  // namespace marlo
