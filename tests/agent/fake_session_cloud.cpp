/*
 * Plays the cloud's session service for tests. The constructor hooks handle into a FakeCloud as
 * its fallback. handle maps each request under /api/agent/sessions to one operation name by method
 * and path shape, logs it, and then either returns a reply scripted for that name or acts on an
 * in-memory map of session objects keyed by session key. Tests seed and inspect that map through
 * put, session, keys and ops, and steer failures with script and clear_script. One mutex guards
 * the map, the scripts and the log, so calls from the test and from request handling do not race.
 */
#include "fake_session_cloud.hpp"

namespace marlo::testing {
namespace {
// Only paths starting with this prefix are served; anything else gets a 404 JSON body before
// anything is logged.
constexpr std::string_view PREFIX = "/api/agent/sessions";

// Needs s to be strictly longer than the suffix, so a key that is nothing but the suffix does not
// match and falls through to the plain get, put or delete cases.
bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() > suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Returns the form-decoded value of name from a query string, or empty when the name is absent. A
// "+" becomes a space and "%XX" becomes one byte, so "project_key=%20a%20" yields " a ".
std::string query_value(const std::string& query, const std::string& name) {
  std::size_t at = query.find(name + "=");
  if (at == std::string::npos) return {};
  std::size_t end = query.find('&', at);
  std::string raw = query.substr(at + name.size() + 1, end == std::string::npos ? std::string::npos : end - at - name.size() - 1);
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size()) {
      out.push_back(static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(raw[i] == '+' ? ' ' : raw[i]);
    }
  }
  return out;
}

// Builds the list-row view of a stored session; message_count is 0 when the session has no
// messages field.
Json summary(const Json& s) {
  return Json{{"key", s.value("key", "")},
              {"title", s.value("title", "")},
              {"updated_at", s.value("updated_at", "")},
              {"created_at", s.value("created_at", "")},
              {"project_key", s.value("project_key", "")},
              {"message_count", s.contains("messages") ? s["messages"].size() : 0}};
}
}  // namespace

FakeSessionCloud::FakeSessionCloud(FakeCloud& cloud) {
  // The lambda captures this, so this object must outlive any request the cloud can still route
  // here.
  cloud.fallback([this](const RecordedRequest& r) { return handle(r); });
}

void FakeSessionCloud::script(const std::string& op, FakeReply reply) {
  std::lock_guard<std::mutex> g(mu_);
  // Keeps one reply per operation name, replacing any earlier one; it applies to every key for
  // that operation.
  scripted_[op] = std::move(reply);
}
void FakeSessionCloud::clear_script(const std::string& op) {
  std::lock_guard<std::mutex> g(mu_);
  scripted_.erase(op);
}
void FakeSessionCloud::put(const std::string& key, Json session) {
  std::lock_guard<std::mutex> g(mu_);
  // The stored key field is forced to the map key, so a lookup and the object never disagree.
  session["key"] = key;
  sessions_[key] = std::move(session);
}
std::optional<Json> FakeSessionCloud::session(const std::string& key) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}
// std::map iterates in key order, so the returned keys are sorted.
std::vector<std::string> FakeSessionCloud::keys() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : sessions_) out.push_back(k);
  return out;
}
std::vector<std::string> FakeSessionCloud::ops() const {
  std::lock_guard<std::mutex> g(mu_);
  return ops_;
}

FakeReply FakeSessionCloud::handle(const RecordedRequest& req) {
  if (req.path.rfind(PREFIX, 0) != 0) return FakeReply::json(Json{{"code", 404}, {"msg", "not found"}}, 404);
  std::string rest = req.path.substr(PREFIX.size());
  std::string op, key;
  if (rest.empty() && req.method == "GET") {
    op = "list";
  } else if (rest == "/seed" && req.method == "POST") {
    op = "seed";
  } else if (!rest.empty() && rest[0] == '/') {
    key = rest.substr(1);
    if (req.method == "POST" && ends_with(key, "/messages")) {
      op = "append";
      // 9 and 6 are the lengths of "/messages" and "/title"; trimming them leaves the bare session
      // key.
      key.resize(key.size() - 9);
    } else if (req.method == "PUT" && ends_with(key, "/title")) {
      op = "rename";
      key.resize(key.size() - 6);
    } else if (req.method == "GET") {
      op = "get";
    } else if (req.method == "PUT") {
      op = "upsert";
    } else if (req.method == "DELETE") {
      op = "delete";
    }
  }
  if (op.empty()) return FakeReply::json(Json{{"code", 404}, {"msg", "not found"}}, 404);

  std::lock_guard<std::mutex> g(mu_);
  // Logged before the scripted check, so overridden calls still show up in ops().
  ops_.push_back(key.empty() ? op : op + " " + key);
  if (auto it = scripted_.find(op); it != scripted_.end()) return it->second;
  // An empty or unparsable body becomes an empty object, so the value() calls below fall back to
  // their defaults.
  Json body = try_parse_json(req.body).value_or(Json::object());

  if (op == "list") {
    const std::string project = query_value(req.query, "project_key");
    Json list = Json::array();
    for (const auto& [k, s] : sessions_)
      if (project.empty() || s.value("project_key", "") == project) list.push_back(summary(s));
    return FakeReply::ok(list);
  }
  if (op == "seed") {
    // Each seeded session is stored under its own key field (empty string if it has none) and
    // replaces a same-keyed entry. The reply counts array entries, duplicates included.
    for (const Json& s : body.value("sessions", Json::array())) sessions_[s.value("key", "")] = s;
    return FakeReply::ok(Json{{"seeded", body.value("sessions", Json::array()).size()}});
  }
  if (op == "get") {
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return FakeReply::refused("session not found", 404);
    return FakeReply::ok(it->second);
  }
  if (op == "upsert") {
    body["key"] = key;
    sessions_[key] = body;
    return FakeReply::ok(nullptr);
  }
  if (op == "append") {
    // operator[] inserts a null entry for an unknown key, and the is_object check turns it into a
    // fresh session, so append also creates sessions.
    Json& s = sessions_[key];
    if (!s.is_object()) s = Json{{"key", key}, {"title", ""}, {"messages", Json::array()}};
    for (const Json& m : body.value("messages", Json::array())) s["messages"].push_back(m);
    return FakeReply::ok(nullptr);
  }
  if (op == "delete") {
    // Reports whether the key existed, so a second delete of the same key replies deleted false.
    bool existed = sessions_.erase(key) > 0;
    return FakeReply::ok(Json{{"deleted", existed}});
  }
  // rename
  Json& s = sessions_[key];
  // Uses the same create-on-miss rule as append; title_source defaults to "user" when the body has
  // no source.
  if (!s.is_object()) s = Json{{"key", key}, {"messages", Json::array()}};
  s["title"] = body.value("title", "");
  s["title_source"] = body.value("source", "user");
  return FakeReply::ok(nullptr);
}

}  // namespace marlo::testing
