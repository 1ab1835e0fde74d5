#pragma once
// Starting other programs: argv arrays only, never a shell.
#include <filesystem>
#include <string>
#include <vector>

namespace marlo::process {

// Starts argv[0] with arguments in a new session, detached from this process:
// working folder `cwd` (when not empty), standard streams on /dev/null, and no
// other inherited descriptor (the listening socket stays with the server).
// Returns the child's pid; throws std::runtime_error when it cannot start
// (including a program that does not exist or cannot be executed).
int spawn_detached(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {});

// Opens a URL or folder with the desktop's opener (xdg-open / open /
// explorer); false when there is none.
bool open_with_desktop(const std::string& target);

}  // namespace marlo::process
