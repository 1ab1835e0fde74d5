#include "agent/runtime/deep_agent.hpp"

namespace marlo::agent::runtime {

DeepAgent create_deep_agent(DeepAgentOptions o) {
  DeepAgent out;
  out.todos = std::make_shared<TodoList>();
  AgentConfig cfg;
  cfg.model_call = std::move(o.model_call);
  cfg.tools = std::move(o.tools);
  cfg.tools.push_back(write_todos_tool(out.todos));
  std::string prompt = std::move(o.system_prompt);
  if (o.backend) {
    for (auto& t : filesystem_tools(o.backend)) cfg.tools.push_back(std::move(t));
    for (const auto& source : o.skill_sources) {
      std::vector<SkillInfo> skills = list_skills(*o.backend, source);
      std::string section = skills_prompt_section(skills, source);
      // Each source's skills section is appended after a blank line, with no separator while the
      // prompt is still empty.
      if (!section.empty()) prompt += (prompt.empty() ? "" : "\n\n") + section;
      out.skills.insert(out.skills.end(), skills.begin(), skills.end());
    }
  }
  cfg.system_prompt = std::move(prompt);
  cfg.checkpoints = std::move(o.checkpoints);
  cfg.middleware = std::move(o.middleware);
  cfg.max_steps = o.max_steps;
  cfg.max_parallel_tools = o.max_parallel_tools;
  out.agent = std::make_unique<Agent>(std::move(cfg));
  return out;
}

}  // namespace marlo::agent::runtime
