#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace marlo::updater {

// Starts `program` with `args` (argv, no shell) in `working_dir`, in a new
// session, with standard input from /dev/null, standard output and error
// shared with this process, no other descriptor and default signal handling.
// Does not wait for it. Throws std::system_error when it cannot be started.
pid_t start_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                     const std::filesystem::path& working_dir);

}  // namespace marlo::updater
