// GET /api/agent/skills: the assistant's SKILL.md documents, each Base64
// encoded, read once from the skills folder when the dev cloud starts.
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>

#include "core/base64.hpp"
#include "core/files.hpp"
#include "devcloud_routes.hpp"

namespace marlo::devcloud::detail {

std::size_t add_skills_routes(httplib::Server& svr, const Options& options) {
  namespace fs = std::filesystem;
  const fs::path folder = folder_or_default(options.skills_dir, "tools/devcloud/skills");
  auto skills = std::make_shared<Json>(Json::object());
  std::error_code ec;
  // The error_code overload of directory_iterator treats a missing or unreadable folder as an
  // empty loop instead of throwing, so the route still registers and serves an empty map.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_directory() || name.empty() || name[0] == '.') continue;
    // Folders without a readable SKILL.md are skipped without a message; a folder named "x"
    // becomes the entry {"x": {"content": <Base64 of its SKILL.md>}}.
    if (auto text = read_file(entry.path() / "SKILL.md")) (*skills)[name] = Json{{"content", base64_encode(*text)}};
  }
  if (skills->empty()) std::cerr << "[devcloud] no skills under " << folder.string() << std::endl;

  // The handler captures the map by shared_ptr so it outlives this function, and it only reads the
  // map after startup.
  svr.Get("/api/agent/skills", [skills](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Connection", "close");
    if (current_user_of(req).empty()) return refuse(res, 401, "未登录或 Token 已过期");
    ok(res, Json{{"skills", *skills}}, 200);
  });
  return skills->size();
}

}  // namespace marlo::devcloud::detail
