/*
 * Matches request paths to registered handlers and runs them. add parses each pattern into
 * segments once. On a request, candidates tests every route against the split path and sorts the
 * matches by specificity, then by registration order. handle takes the first match that accepts
 * the method, or answers 404 or 405. The handler runs inside a request-context scope built from
 * Authorization and X-Marlo-Locale, and its exceptions become responses through error_response; a
 * streamed body is wrapped so it gets the same context later.
 */
#include "http/router.hpp"

#include <algorithm>
#include <set>

#include "core/auth_local.hpp"
#include "core/identity.hpp"
#include "core/log.hpp"
#include "core/safe_path.hpp"

namespace marlo::http {
namespace {

// The numeric values are the ranking used by more_specific: a lower value is more specific, so
// fixed beats integer, integer beats plain and plain beats path.
enum class SegKind { fixed = 0, integer = 1, plain = 2, path = 3, page = 4 };

struct Segment {
  SegKind kind;
  std::string text;  // fixed text or parameter name
};

struct Route {
  std::vector<std::string> methods;
  std::vector<Segment> segments;
  Handler handler;
  std::string group;
  // Registration index, the last tie-breaker when two routes rank equal segment by segment.
  size_t order;
};

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  // Only one leading slash is dropped and empty parts are kept, so "/a//b/" splits into "a", "",
  // "b", "" and "/" into one empty part; converters then refuse the empty ones.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::vector<Segment> parse_pattern(std::string_view pattern) {
  std::vector<Segment> segs;
  for (auto part : split_path(pattern)) {
    // Only a whole segment wrapped in angle brackets is a converter; an unknown converter name
    // such as <x:id> falls back to a plain segment named id.
    if (part.size() >= 2 && part.front() == '<' && part.back() == '>') {
      std::string_view inner = part.substr(1, part.size() - 2);
      size_t colon = inner.find(':');
      if (colon == std::string_view::npos) {
        segs.push_back({SegKind::plain, std::string(inner)});
      } else {
        std::string_view conv = inner.substr(0, colon);
        std::string name(inner.substr(colon + 1));
        if (conv == "int") segs.push_back({SegKind::integer, name});
        else if (conv == "path") segs.push_back({SegKind::path, name});
        else if (conv == "page") segs.push_back({SegKind::page, name});
        else segs.push_back({SegKind::plain, name});
      }
    } else {
      segs.push_back({SegKind::fixed, std::string(part)});
    }
  }
  return segs;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Matches a path against a route; fills params; returns the converter kinds
// used per pattern segment (for ranking).
bool match_route(const Route& r, const std::vector<std::string_view>& parts, std::string_view full_path,
                 std::map<std::string, std::string, std::less<>>* params) {
  size_t i = 0;
  for (size_t s = 0; s < r.segments.size(); ++s) {
    const Segment& seg = r.segments[s];
    if (seg.kind == SegKind::path || seg.kind == SegKind::page) {
      // A path or page converter matches only as the last pattern segment and needs at least one
      // path part left.
      if (s + 1 != r.segments.size() || i >= parts.size()) return false;
      // the rest of the path, joined back exactly as it came
      size_t offset = 1;  // leading '/'
      // The offset of part i in full_path is rebuilt from the part lengths plus one slash each:
      // "/files/a/b" with i = 1 gives 1 + 5 + 1 = 7 and rest "a/b".
      for (size_t k = 0; k < i; ++k) offset += parts[k].size() + 1;
      std::string_view rest = full_path.substr(std::min(offset, full_path.size()));
      // A rest that begins with a slash means an empty segment at that point, which is refused
      // like an empty plain segment.
      if (rest.empty() || rest.front() == '/') return false;
      // page refuses "api" and anything under "api/", so an unmatched API path cannot fall through
      // to a catch-all page route; "apix" still matches.
      if (seg.kind == SegKind::page && (rest == "api" || rest.rfind("api/", 0) == 0)) return false;
      if (params) (*params)[seg.text] = std::string(rest);
      return true;
    }
    if (i >= parts.size()) return false;
    std::string_view part = parts[i++];
    switch (seg.kind) {
      case SegKind::fixed:
        if (part != seg.text) return false;
        break;
      case SegKind::integer:
        if (!all_digits(part)) return false;
        if (params) (*params)[seg.text] = std::string(part);
        break;
      default:
        if (part.empty()) return false;
        if (params) (*params)[seg.text] = std::string(part);
        break;
    }
  }
  // Every part must be used up, so "/a/b" does not match the pattern "a".
  return i == parts.size();
}

// True when a is more specific than b.
bool more_specific(const Route& a, const Route& b) {
  size_t n = std::min(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < n; ++i) {
    // page ranks as path, so between those two only registration order decides.
    auto ka = a.segments[i].kind == SegKind::page ? SegKind::path : a.segments[i].kind;
    auto kb = b.segments[i].kind == SegKind::page ? SegKind::path : b.segments[i].kind;
    // Only the shared prefix is compared; when it ties, the earlier registered route wins whatever
    // the lengths.
    if (ka != kb) return static_cast<int>(ka) < static_cast<int>(kb);
  }
  return a.order < b.order;
}

bool accepts(const Route& r, std::string_view method) {
  for (const auto& m : r.methods) {
    if (m == method) return true;
    // A GET route also accepts HEAD.
    if (method == "HEAD" && m == "GET") return true;
  }
  return false;
}

}  // namespace

struct Router::Impl {
  std::vector<Route> routes;
  std::string current_group;

  // Matching routes, most specific first.
  std::vector<const Route*> candidates(std::string_view path) const {
    auto parts = split_path(path);
    std::vector<const Route*> out;
    for (const auto& r : routes)
      if (match_route(r, parts, path, nullptr)) out.push_back(&r);
    // Ties in kind are broken by the unique order field, so the ranking is the same on every call.
    std::sort(out.begin(), out.end(), [](const Route* a, const Route* b) { return more_specific(*a, *b); });
    return out;
  }

  const Route* find(std::string_view method, std::string_view path) const {
    // A more specific route that lacks the method is passed over for a less specific one that has
    // it.
    for (const Route* r : candidates(path))
      if (accepts(*r, method)) return r;
    return nullptr;
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;

void Router::group(std::string name) { impl_->current_group = std::move(name); }

void Router::add(std::vector<std::string> methods, std::string_view pattern, Handler handler) {
  Route r;
  r.methods = std::move(methods);
  r.segments = parse_pattern(pattern);
  r.handler = std::move(handler);
  r.group = impl_->current_group;
  // The current size gives each route a unique, increasing registration index.
  r.order = impl_->routes.size();
  impl_->routes.push_back(std::move(r));
}

std::vector<std::string> Router::allowed_methods(std::string_view path) const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const Route* r : impl_->candidates(path))
    for (const auto& m : r->methods)
      if (m != "HEAD" && m != "OPTIONS" && seen.insert(m).second) out.push_back(m);
  return out;
}

std::string Router::group_for(std::string_view method, std::string_view path) const {
  const Route* r = impl_->find(method, path);
  return r ? r->group : std::string();
}

Response error_response(const std::exception* e) {
  if (const auto* api = dynamic_cast<const ApiError*>(e)) return err(api->what(), api->code, api->data);
  if (dynamic_cast<const UnsafePathError*>(e)) return err(e->what(), 400);
  if (dynamic_cast<const auth_local::UnresolvedUserError*>(e)) return err(std::string("未登录: ") + e->what(), 401);
  std::string msg = e ? e->what() : "";
  // A null pointer (from catch (...)) or an exception with an empty message answers 500 with
  // "RuntimeError".
  if (msg.empty()) msg = "RuntimeError";
  return err(msg, 500);
}

namespace {

bool is_api_path(std::string_view path) { return path == "/api" || path.rfind("/api/", 0) == 0; }

}  // namespace

Response Router::handle(Request& req) const {
  // HEAD is matched as GET, so it reaches the same handler as GET.
  std::string method = req.method == "HEAD" ? "GET" : req.method;
  const Route* route = nullptr;
  auto cands = impl_->candidates(req.path);
  for (const Route* r : cands)
    if (accepts(*r, method)) {
      route = r;
      break;
    }
  if (!route) {
    bool api = is_api_path(req.path);
    // Some route matched the path but none took the method, so the answer is 405; API paths get a
    // JSON body that lists the allowed methods.
    if (!cands.empty()) {
      if (api) {
        Json allow = Json::array();
        for (const auto& m : allowed_methods(req.path)) allow.push_back(m);
        return json_response(405, Json{{"code", 405}, {"error", "方法不对"}, {"path", req.path}, {"allow", allow}});
      }
      return text_response(405, "Method Not Allowed");
    }
    if (api) return json_response(404, Json{{"code", 404}, {"error", "没有这个 API"}, {"path", req.path}});
    return text_response(404, "Not Found");
  }
  // Parameters are filled only now, for the chosen route, because candidate matching ran without a
  // params map.
  req.params.clear();
  match_route(*route, split_path(req.path), req.path, &req.params);

  request_context::Data ctx{req.header("Authorization"), req.header("X-Marlo-Locale")};
  Response resp;
  {
    // The scope spans only the handler call; ctx is kept as a separate copy for the stream wrapper
    // below.
    request_context::Scope scope(ctx);
    try {
      resp = route->handler(req);
    } catch (const std::exception& e) {
      // Expected refusals (bad input, not logged in) are answered, not logged as faults.
      if (dynamic_cast<const UnsafePathError*>(&e)) {
        log::warn("http", "{} {} 拒绝: {}", req.method, req.path, e.what());
      } else if (!dynamic_cast<const ApiError*>(&e) && !dynamic_cast<const auth_local::UnresolvedUserError*>(&e)) {
        log::error("http", "{} {} 失败: {}", req.method, req.path, e.what());
      }
      resp = error_response(&e);
    } catch (...) {
      resp = error_response(nullptr);
    }
  }
  if (resp.stream) {
    // The body is produced after the handler returned: give it the same
    // request context, and keep a failure from escaping into the server.
    auto producer = std::move(resp.stream);
    std::string where = req.method + " " + req.path;
    // ctx and where are captured by value because the producer runs after handle has returned.
    resp.stream = [producer = std::move(producer), ctx, where](StreamSink& sink) {
      request_context::Scope scope(ctx);
      try {
        producer(sink);
      } catch (const std::exception& e) {
        log::error("http", "{} 流式输出失败: {}", where, e.what());
      } catch (...) {
        log::error("http", "{} 流式输出失败", where);
      }
    };
  }
  return resp;
}

}  // namespace marlo::http
