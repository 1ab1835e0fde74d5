/*
 * Looks up display names for market codes from the cloud and remembers them in memory and on disk.
 * lookup trims and upper-cases the code, then takes the mutex and loads the disk cache once. It
 * answers from memory if it can, and returns nothing while a back-off is running or a recent miss
 * is recorded. Otherwise it asks the cloud without holding the lock, then records the outcome: a
 * failure starts or lengthens the back-off, an empty or echoed name becomes a miss, and a real
 * name goes into memory and is written to disk. All of this shared state sits in one
 * function-local State guarded by its mutex.
 */
#include "library/stock_names.hpp"

#include <re2/re2.h>

#include <map>
#include <mutex>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/timeutil.hpp"
#include "core/utf8.hpp"
#include "library/text_util.hpp"
#include "net/cloud_client.hpp"

namespace marlo::library::stock_names {
namespace fs = std::filesystem;

namespace {

constexpr const char* LOG = "projects_api";
constexpr auto TIMEOUT = std::chrono::seconds(5);
// A code the cloud answered without a usable name is not asked again for this long; misses are
// kept only in memory.
constexpr auto MISS_TTL = std::chrono::minutes(5);

struct State {
  std::mutex mutex;
  bool disk_loaded = false;
  std::map<std::string, std::string> names;                  // upper-case code -> name
  std::map<std::string, timeutil::TimePoint> misses;         // code -> when the cloud had no name
  int failures = 0;
  timeutil::TimePoint retry_after{};
};

State& state() {
  static State s;
  return s;
}

fs::path cache_file() { return paths::root_shared() / "cache" / "stock_names.json"; }

void load_disk(State& s) {
  if (s.disk_loaded) return;
  // Set before reading, so an unreadable or malformed file is tried once per process, not on every
  // lookup.
  s.disk_loaded = true;
  try {
    auto doc = read_json_file(cache_file());
    if (!doc || !doc->is_object()) return;
    // Values that are not non-empty strings are skipped, and emplace leaves an entry already in
    // memory untouched.
    for (const auto& [k, v] : doc->items())
      if (v.is_string() && !v.get<std::string>().empty()) s.names.emplace(k, v.get<std::string>());
  } catch (const std::exception& e) {
    log::warn(LOG, "股票名缓存不可读, 忽略: {}", e.what());
  }
}

void save_disk(const State& s) {
  try {
    Json doc = Json::object();
    // The whole map is written each time a new name is found, including the names read from the
    // file.
    for (const auto& [k, v] : s.names) doc[k] = v;
    fs::create_directories(cache_file().parent_path());
    write_json_file(cache_file(), doc);
  } catch (const std::exception& e) {
    log::warn(LOG, "写股票名缓存失败: {}", e.what());
  }
}

}  // namespace

bool is_bare_code(std::string_view name) {
  static const auto re = text::compile(
      R"(^(?:[0-9]{3,5}\.HK|[A-Za-z][A-Za-z0-9.]{0,7}\.US|[0-9]{6}\.(?:KO|KQ)|[0-9]{4,6}\.(?:TW|TWO)|[A-Za-z0-9]+\.INDX)$)",
      true);
  return text::contains(*re, name);
}

std::chrono::seconds backoff_after(int failures) {
  if (failures <= 0) return std::chrono::seconds(0);
  long secs = 30;
  // Example: failures 3 gives 30, then 60, then 120 s; failures 6 reaches 960 and is cut to 600.
  for (int i = 1; i < failures && secs < 600; ++i) secs *= 2;
  return std::chrono::seconds(std::min(secs, 600L));
}

std::optional<std::string> lookup(std::string_view code_in) {
  const std::string code = utf8::trim(code_in);
  if (code.empty()) return std::nullopt;
  const std::string key = text::upper_ascii(code);
  auto& s = state();
  {
    std::lock_guard lock(s.mutex);
    load_disk(s);
    if (auto it = s.names.find(key); it != s.names.end()) return it->second;
    const auto now = timeutil::now();
    // While backing off, a code that is not in memory gets nullopt without any call.
    if (now < s.retry_after) return std::nullopt;
    if (auto it = s.misses.find(key); it != s.misses.end() && now - it->second < MISS_TTL) return std::nullopt;
  }
  net::CloudCall call;  // no token: the name list is public
  call.timeout = TIMEOUT;
  call.connect_timeout = TIMEOUT;
  auto res = net::CloudClient().get("/api/trade/stocks/names", {{"codes", code}}, call);
  // The lock is not held during the request, so cached answers are not held up by a slow cloud; it
  // is taken again here to record the outcome.
  std::lock_guard lock(s.mutex);
  // Only transport failures and non-200 statuses count toward the back-off; a reply without a name
  // does not.
  if (res.failed() || res.http_status != 200) {
    s.failures++;
    s.retry_after = timeutil::now() + std::chrono::duration_cast<std::chrono::microseconds>(backoff_after(s.failures));
    log::info(LOG, "查股票名失败 {}: {}", code, res.message);
    return std::nullopt;
  }
  s.failures = 0;
  s.retry_after = {};
  std::string name;
  if (res.ok() && res.data.is_object()) {
    // The reply may key the entry by the code as typed or upper-cased. The first key that holds an
    // object ends the search, even if it has no name.
    for (const std::string& k : {code, key}) {
      auto it = res.data.find(k);
      if (it != res.data.end() && it->is_object()) {
        auto n = it->find("name");
        if (n != it->end() && n->is_string()) name = utf8::trim(n->get<std::string>());
        break;
      }
    }
  }
  // A name equal to the code itself, ignoring ASCII case, counts as no name.
  if (name.empty() || text::iequals_ascii(name, code)) {
    s.misses[key] = timeutil::now();
    return std::nullopt;
  }
  s.names[key] = name;
  save_disk(s);
  return name;
}

// The file is not deleted, so the next lookup reads it again.
void reset_for_tests() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.disk_loaded = false;
  s.names.clear();
  s.misses.clear();
  s.failures = 0;
  s.retry_after = {};
}

}  // namespace marlo::library::stock_names
