#include "agent/runtime/builtin_tools.hpp"

#include <algorithm>

namespace marlo::agent::runtime {

namespace {

// Wraps the properties as an object schema; an empty required list becomes [].
Json schema(Json properties, std::vector<std::string> required) {
  Json req = Json::array();
  for (auto& r : required) req.push_back(r);
  return Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(req)}};
}

Json str_prop(const char* description) { return Json{{"type", "string"}, {"description", description}}; }

// A missing or non-numeric value gives the fallback, negatives clamp to 0 and fractions are
// truncated: a limit of 2.9 reads 2 lines.
std::size_t count_arg(const Json& args, const char* key, std::size_t fallback) {
  if (!args.contains(key) || !args[key].is_number()) return fallback;
  double v = args[key].get<double>();
  return v < 0 ? 0 : static_cast<std::size_t>(v);
}

// One path per line, or the given text when there are none, so a tool never answers with an empty
// string.
std::string list_paths(const std::vector<FileInfo>& files, const std::string& empty) {
  if (files.empty()) return empty;
  std::string out;
  for (const auto& f : files) {
    if (!out.empty()) out += '\n';
    out += f.path;
  }
  return out;
}

// Only a text starting with "<error>" fails; rfind from position 0 checks the prefix without
// searching the rest.
ToolResult backend_text(const std::string& text) {
  // Backends answer refusals and missing files as "<error>...</error>".
  bool failed = text.rfind("<error>", 0) == 0;
  return failed ? ToolResult::error(text) : ToolResult::success(text);
}

}  // namespace

std::vector<Tool> filesystem_tools(std::shared_ptr<Backend> backend) {
  std::vector<Tool> tools;
  auto b = backend;

  tools.push_back(Tool{
      "ls", "List the files and folders of a folder of the virtual file system (absolute path, default \"/\").",
      schema(Json{{"path", str_prop("absolute folder path, e.g. \"/\" or \"/skills/\"")}}, {}),
      [b](const Json& a, const ToolCallInfo&) {
        // path defaults to "/" when absent, and the empty-listing message names the folder that
        // was asked for.
        std::string path = json_string(a, "path", "/");
        return ToolResult::success(list_paths(b->ls_info(path), "No files found in " + path));
      }});

  tools.push_back(Tool{
      "read_file",
      "Read a text file. Lines come numbered (number, tab, line). Use offset (0-based line) and limit "
      "(default 2000 lines) to read a long file in parts.",
      schema(Json{{"file_path", str_prop("absolute file path")},
                  {"offset", Json{{"type", "integer"}, {"description", "first line to read, 0-based"}}},
                  {"limit", Json{{"type", "integer"}, {"description", "number of lines to read"}}}},
             {"file_path"}),
      [b](const Json& a, const ToolCallInfo&) {
        // Both counts go through count_arg, so a missing, negative or non-numeric value never
        // reaches the backend as a wrapped size.
        return backend_text(b->read(json_string(a, "file_path"), count_arg(a, "offset", 0),
                                    count_arg(a, "limit", DEFAULT_READ_LIMIT)));
      }});

  tools.push_back(Tool{
      "write_file", "Write a whole text file (created or replaced; folders are created as needed).",
      schema(Json{{"file_path", str_prop("absolute file path")}, {"content", str_prop("the whole file content")}},
             {"file_path", "content"}),
      [b](const Json& a, const ToolCallInfo&) {
        WriteResult r = b->write(json_string(a, "file_path"), json_string(a, "content"));
        if (!r.error.empty()) return ToolResult::error(r.error);
        return ToolResult::success("Updated file " + r.path);
      }});

  tools.push_back(Tool{
      "edit_file",
      "Replace an exact string in a file. old_string must occur exactly once unless replace_all is true.",
      schema(Json{{"file_path", str_prop("absolute file path")},
                  {"old_string", str_prop("the exact text to replace")},
                  {"new_string", str_prop("the replacement text")},
                  {"replace_all", Json{{"type", "boolean"}, {"description", "replace every occurrence"}}}},
             {"file_path", "old_string", "new_string"}),
      [b](const Json& a, const ToolCallInfo&) {
        // Only a JSON boolean true turns on replace_all; a string "true" is ignored.
        bool all = a.contains("replace_all") && a["replace_all"].is_boolean() && a["replace_all"].get<bool>();
        EditResult r = b->edit(json_string(a, "file_path"), json_string(a, "old_string"), json_string(a, "new_string"), all);
        if (!r.error.empty()) return ToolResult::error(r.error);
        return ToolResult::success("Successfully replaced " + std::to_string(r.occurrences) +
                                   " instance(s) of the string in '" + r.path + "'");
      }});

  tools.push_back(Tool{
      "glob", "Find files by a glob pattern (\"*\", \"?\", \"**\" for any depth), relative to path (default \"/\").",
      schema(Json{{"pattern", str_prop("e.g. \"**/*.md\"")}, {"path", str_prop("folder to search from")}},
             {"pattern"}),
      [b](const Json& a, const ToolCallInfo&) {
        return ToolResult::success(
            list_paths(b->glob_info(json_string(a, "pattern"), json_string(a, "path", "/")), "No files found"));
      }});

  tools.push_back(Tool{
      "grep",
      "Search files for a literal text (not a regular expression). output_mode: \"files_with_matches\" "
      "(default), \"content\" (matching lines with numbers) or \"count\".",
      schema(Json{{"pattern", str_prop("the literal text to find")},
                  {"path", str_prop("folder or file to search (default \"/\")")},
                  {"glob", str_prop("only files whose name matches, e.g. \"*.md\"")},
                  {"output_mode", Json{{"type", "string"},
                                       {"enum", Json::array({"files_with_matches", "content", "count"})}}}},
             {"pattern"}),
      [b](const Json& a, const ToolCallInfo&) {
        // A backend error becomes a tool error, and no matches is a success, so the model can tell
        // a failed search from an empty one.
        GrepResult r = b->grep_raw(json_string(a, "pattern"), json_string(a, "path", "/"), json_string(a, "glob"));
        if (!r.error.empty()) return ToolResult::error(r.error);
        if (r.matches.empty()) return ToolResult::success("No matches found");
        const std::string mode = json_string(a, "output_mode", "files_with_matches");
        // Groups consecutive matches with the same path, keeping the backend's order of files and
        // lines.
        std::vector<std::pair<std::string, std::vector<const GrepMatch*>>> by_file;
        for (const auto& m : r.matches) {
          if (by_file.empty() || by_file.back().first != m.path) by_file.push_back({m.path, {}});
          by_file.back().second.push_back(&m);
        }
        std::string out;
        for (const auto& [path, ms] : by_file) {
          if (!out.empty()) out += '\n';
          // Example: two matches in /a.md give "/a.md:" followed by "  3: text" lines in content
          // mode, and "/a.md: 2" in count mode. Any other mode, including an unknown one, lists
          // only the path.
          if (mode == "content") {
            out += path + ":";
            for (const auto* m : ms) out += "\n  " + std::to_string(m->line) + ": " + m->text;
          } else if (mode == "count") {
            out += path + ": " + std::to_string(ms.size());
          } else {
            out += path;
          }
        }
        return ToolResult::success(out);
      }});
  return tools;
}

// Every item is checked before anything is stored, so one bad item leaves the previous list as it
// was; a missing status defaults to pending.
Tool write_todos_tool(std::shared_ptr<TodoList> todos) {
  Json item = Json{{"type", "object"},
                   {"properties", Json{{"content", str_prop("the task")},
                                       {"status", Json{{"type", "string"},
                                                       {"enum", Json::array({"pending", "in_progress", "completed"})}}}}},
                   {"required", Json::array({"content", "status"})}};
  return Tool{
      "write_todos",
      "Write the plan of a complex task as a todo list (the whole list each time), updating statuses as work "
      "progresses. Use it only for tasks with three or more steps.",
      schema(Json{{"todos", Json{{"type", "array"}, {"items", item}}}}, {"todos"}),
      [todos](const Json& a, const ToolCallInfo&) {
        Json items = Json::array();
        for (const auto& t : a["todos"]) {
          if (!t.is_object() || !t.contains("content") || !t["content"].is_string())
            return ToolResult::error("Error: every todo needs a text `content`");
          std::string status = t.value("status", "pending");
          if (status != "pending" && status != "in_progress" && status != "completed")
            return ToolResult::error("Error: status must be pending, in_progress or completed, got " + status);
          items.push_back(Json{{"content", t["content"]}, {"status", status}});
        }
        // The whole list is replaced under the list's mutex, since tool handlers can run on
        // several worker threads at once.
        std::lock_guard<std::mutex> g(todos->mu);
        todos->items = items;
        return ToolResult::success("Updated todo list to " + dump_json(items));
      }};
}

// ---- skills ------------------------------------------------------------------

namespace {
// Trims spaces, tabs and '\r', but not '\n', which split_lines has already removed.
std::string_view trim_view(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}
// Strips one pair of matching outer quotes; anything inside, escapes included, is kept as written.
std::string unquote(std::string_view v) {
  if (v.size() >= 2 && ((v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\''))) {
    v = v.substr(1, v.size() - 2);
  }
  return std::string(v);
}
}  // namespace

// Reads "key: value" lines between "---" lines, after an optional UTF-8 byte order mark. Indented,
// blank and '#' lines are skipped, and only name and description are kept. Without a closing
// "---", the header runs to the end of the text.
FrontMatter parse_front_matter(std::string_view text) {
  FrontMatter fm;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::vector<std::string_view> lines = split_lines(text);
  if (lines.empty() || trim_view(lines[0]) != "---") return fm;
  size_t end = 1;
  while (end < lines.size() && trim_view(lines[end]) != "---") ++end;
  for (size_t i = 1; i < end; ++i) {
    std::string_view line = lines[i];
    if (line.empty() || line.front() == ' ' || line.front() == '\t' || line.front() == '#') continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = trim_view(line.substr(0, colon));
    std::string_view value = trim_view(line.substr(colon + 1));
    std::string v;
    // In block values, "|" joins the following indented or blank lines with newlines and ">" joins
    // them with spaces. Each line is trimmed, so inner indentation is lost. Example: "description:
    // >" followed by "  a" and "  b" gives "a b".
    if (value == "|" || value == ">" || value == "|-" || value == ">-") {
      const bool literal = value.front() == '|';
      while (i + 1 < end && (lines[i + 1].empty() || lines[i + 1].front() == ' ' || lines[i + 1].front() == '\t')) {
        ++i;
        std::string_view part = trim_view(lines[i]);
        if (!v.empty()) v += literal ? "\n" : " ";
        v.append(part);
      }
    } else {
      v = unquote(value);
    }
    if (key == "name") fm.name = v;
    else if (key == "description") fm.description = v;
  }
  return fm;
}

// Only entries directly under source that are folders count, each adding <folder>/SKILL.md. The
// i-th download is paired with the i-th requested file, and a download without content is skipped.
std::vector<SkillInfo> list_skills(Backend& backend, const std::string& source) {
  std::string dir = source;
  if (dir.empty() || dir.back() != '/') dir += '/';
  std::vector<std::string> files;
  std::vector<std::string> folders;
  for (const auto& e : backend.ls_info(dir)) {
    if (!e.is_dir) continue;
    std::string folder = e.path;
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    // With no '/' present, rfind returns npos and npos + 1 wraps to 0, so the whole name is used;
    // this name stands in when the front matter has none.
    folders.push_back(folder.substr(folder.rfind('/') + 1));
    files.push_back(folder + "/SKILL.md");
  }
  std::vector<SkillInfo> out;
  std::vector<FileDownload> got = backend.download_files(files);
  for (size_t i = 0; i < got.size() && i < files.size(); ++i) {
    if (!got[i].content) continue;
    FrontMatter fm = parse_front_matter(*got[i].content);
    out.push_back(SkillInfo{fm.name.empty() ? folders[i] : fm.name, fm.description, files[i]});
  }
  // Sorting by SKILL.md path gives a stable order whatever order ls_info returned.
  std::sort(out.begin(), out.end(), [](const SkillInfo& a, const SkillInfo& b) { return a.path < b.path; });
  return out;
}

// An empty list yields an empty string, so no skills heading appears; each skill becomes one
// bullet with its name, description and SKILL.md path.
std::string skills_prompt_section(const std::vector<SkillInfo>& skills, const std::string& source) {
  if (skills.empty()) return {};
  std::string out =
      "## Skills System\n\n"
      "You have a library of skills under `" + source +
      "`: each is a folder with a `SKILL.md` holding detailed instructions for one kind of task. "
      "Only their names and descriptions are listed here. When a request matches a skill, read its full "
      "`SKILL.md` with `read_file` first and follow it.\n\n"
      "Available skills:\n";
  for (const auto& s : skills) {
    out += "- **" + s.name + "**: " + s.description + " (`" + s.path + "`)\n";
  }
  return out;
}

}  // namespace marlo::agent::runtime
