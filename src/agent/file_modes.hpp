#pragma once
// The assistant's files hold every conversation, tool results with holdings,
// reasoning and the user's trading preferences: they are owner-only. New
// ones are created that way; this tightens what earlier versions left
// readable by others, once at start-up.
namespace marlo::agent {

// Takes group and other permissions away from the agent folders (the runtime
// folder, each user's workspace and sessions folders), the checkpoint
// database with its journal files, and every preferences.md under the data
// root. Symbolic links are left alone. Never throws: problems are logged.
void restrict_agent_file_modes();

}  // namespace marlo::agent
