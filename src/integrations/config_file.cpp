/*
 * Reads and writes the owner-only JSON files of the integrations folder. read sorts a file into
 * missing, ok or damaged, where damaged means unreadable or not a JSON object. read_for_update
 * turns damaged into a ConfigError so no writer overwrites it. write tightens the folder to 0700
 * before an atomic 0600 replace. Writers hold a UserLock from read_for_update until write returns.
 */
#include "integrations/config_file.hpp"

#include <sys/stat.h>

#include <chrono>

#include "core/timeutil.hpp"
#include "integrations/integration_config.hpp"

namespace marlo::integrations::config_file {

Loaded read(const std::filesystem::path& path) {
  Loaded l;
  std::optional<std::string> text;
  try {
    text = read_file(path);
  } catch (const std::exception& e) {
    l.state = Loaded::State::damaged;
    l.error = e.what();
    return l;
  }
  // An empty optional leaves the state as missing with an empty object.
  if (!text) return l;
  auto parsed = try_parse_json(*text);
  // Valid JSON that is not an object, such as an array or a number, counts as damaged too.
  if (!parsed || !parsed->is_object()) {
    l.state = Loaded::State::damaged;
    l.error = "不是 JSON 对象";
    return l;
  }
  l.state = Loaded::State::ok;
  l.object = std::move(*parsed);
  return l;
}

Json read_for_update(const std::filesystem::path& path) {
  Loaded l = read(path);
  if (l.state == Loaded::State::damaged)
    throw ConfigError(path.filename().string() + " 无法解析 (" + l.error + "), 拒绝覆盖; 请先清除该配置再重新设置");
  // A missing file gives an empty object to start from.
  return l.state == Loaded::State::ok ? l.object : Json::object();
}

void write(const std::filesystem::path& path, const Json& value) {
  ::chmod(path.parent_path().c_str(), 0700);
  write_file_atomic(path, dump_json(value, 2), 0600);
}

// The lock is taken on the user's integrations folder path, so every file in it shares one lock.
UserLock::UserLock(std::string_view user_id) : lock_(integrations_dir(user_id)) {}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(timeutil::now().time_since_epoch()).count();
}

}  // namespace marlo::integrations::config_file
