#pragma once
// An agent with the built-in tools: the caller's tools, the planning tool,
// the file tools over a backend, and the skills of the given sources listed
// in the system prompt.
#include <memory>
#include <string>
#include <vector>

#include "agent/runtime/agent.hpp"
#include "agent/runtime/backend.hpp"
#include "agent/runtime/builtin_tools.hpp"

namespace marlo::agent::runtime {

struct DeepAgentOptions {
  ModelCall model_call;
  std::vector<Tool> tools;
  std::string system_prompt;
  std::shared_ptr<CheckpointStore> checkpoints;
  std::shared_ptr<Backend> backend;        // none: no file tools
  std::vector<std::string> skill_sources;  // folders of the backend, e.g. "/skills/"
  std::vector<ModelCallMiddleware> middleware;
  int max_steps = 40;
  int max_parallel_tools = 4;
};

struct DeepAgent {
  std::unique_ptr<Agent> agent;
  std::shared_ptr<TodoList> todos;
  std::vector<SkillInfo> skills;
};

DeepAgent create_deep_agent(DeepAgentOptions options);

}  // namespace marlo::agent::runtime
