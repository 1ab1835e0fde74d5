#pragma once
// The built-in tools: file tools over a backend (ls, read_file, write_file,
// edit_file, glob, grep), the planning tool write_todos, and the skills
// listing for the system prompt.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/runtime/backend.hpp"
#include "agent/runtime/tool.hpp"

namespace marlo::agent::runtime {

std::vector<Tool> filesystem_tools(std::shared_ptr<Backend> backend);

// The plan of the run, as the model last wrote it.
struct TodoList {
  std::mutex mu;
  Json items = Json::array();  // [{content, status}]
};
Tool write_todos_tool(std::shared_ptr<TodoList> todos);

struct SkillInfo {
  std::string name;
  std::string description;
  std::string path;  // virtual path of its SKILL.md
};

// name and description of a SKILL.md front matter ("---" lines around
// "key: value" lines; quoted values and "|" / ">" blocks are understood).
struct FrontMatter {
  std::string name;
  std::string description;
};
FrontMatter parse_front_matter(std::string_view text);

// Every skill under a source folder ("/skills/"): one folder per skill with
// its SKILL.md; sorted by folder name. Skills whose file cannot be read are
// left out.
std::vector<SkillInfo> list_skills(Backend& backend, const std::string& source);
// The "## Skills System" section of the system prompt ("" without skills).
std::string skills_prompt_section(const std::vector<SkillInfo>& skills, const std::string& source);

}  // namespace marlo::agent::runtime
