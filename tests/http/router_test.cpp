/*
 * Tests the HTTP Router: which registered route answers a method and path, how unknown API paths
 * turn into JSON 404 and 405 replies, and how any exception a handler throws becomes a {code, msg,
 * data} body. It also checks that the per-request user context reaches both the handler and a
 * later stream callback and is cleared afterwards. The last test covers Request::query_flag.
 * Handlers return their own name as data, so each case can see which route matched.
 */
#include <gtest/gtest.h>

#include "core/auth_local.hpp"
#include "core/identity.hpp"
#include "core/safe_path.hpp"
#include "http/router.hpp"
#include "support/jwt_builder.hpp"

namespace marlo::http {
namespace {

Response named(const std::string& name) { return ok(Json(name)); }

Request make_request(const std::string& method, const std::string& path, const std::string& body = "") {
  Request req;
  req.method = method;
  req.path = path;
  req.body = body;
  return req;
}

// A non-200 reply gives its status as text. Otherwise it gives the handler's name followed by the
// params that handle wrote into req, for example "by-id id=42".
std::string answer_of(Router& r, const std::string& method, const std::string& path) {
  Request req;
  req.method = method;
  req.path = path;
  Response resp = r.handle(req);
  if (resp.status != 200) return std::to_string(resp.status);
  Json body = Json::parse(resp.body);
  std::string out = body["data"].get<std::string>();
  for (const auto& [k, v] : req.params) out += " " + k + "=" + v;
  return out;
}

TEST(Router, PicksTheMostSpecificRouteThenTheFirstRegistered) {
  Router r;
  // group() tags the routes added after it; group_for later reports that tag for a method and
  // path.
  r.group("watchlist");
  r.add({"GET", "POST"}, "/api/trade/watchlist", [](const Request&) { return named("watchlist"); });
  r.add({"PUT", "DELETE"}, "/api/trade/watchlist/<stock_code>", [](const Request&) { return named("item"); });
  r.group("trade");
  // A path converter can span several segments. For example, "kline/daily" is captured whole as
  // sub.
  r.add({"GET", "POST", "PUT", "DELETE"}, "/api/trade/<path:sub>", [](const Request&) { return named("forward"); });
  r.add({"GET", "POST", "PUT", "DELETE"}, "/api/llm/<path:sub>", [](const Request&) { return named("trade-llm"); });
  r.group("auth_proxy");
  r.add({"GET", "POST", "PUT", "DELETE"}, "/api/llm/<path:sub>", [](const Request&) { return named("auth-llm"); });
  // "42" matches the int converter and reaches by-id, while "x42" does not convert and falls
  // through to the plain <name> route.
  r.get("/api/items/<int:id>", [](const Request&) { return named("by-id"); });
  r.get("/api/items/<name>", [](const Request&) { return named("by-name"); });
  r.group("pages");
  r.get("/<page:page_path>", [](const Request&) { return named("page"); });

  struct Case {
    const char* method;
    const char* path;
    const char* want;
  } cases[] = {
      {"GET", "/api/trade/watchlist", "watchlist"},
      {"PUT", "/api/trade/watchlist", "forward sub=watchlist"},  // another method falls through
      {"DELETE", "/api/trade/watchlist/00700.HK", "item stock_code=00700.HK"},
      {"GET", "/api/trade/watchlist/00700.HK", "forward sub=watchlist/00700.HK"},
      {"POST", "/api/trade/kline/daily", "forward sub=kline/daily"},
      {"GET", "/api/llm/models", "trade-llm sub=models"},
      {"GET", "/api/items/42", "by-id id=42"},
      {"GET", "/api/items/x42", "by-name name=x42"},
      {"GET", "/apix", "page page_path=apix"},
      {"GET", "/plans/00700.HK", "page page_path=plans/00700.HK"},
      {"GET", "/api", "404"},
      {"GET", "/api/", "404"},
      {"GET", "/api/nothing-here", "404"},
      {"PATCH", "/api/trade/watchlist", "405"},
      {"GET", "/api/trade/", "404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(answer_of(r, c.method, c.path), c.want);
  }
  // The lookup reports the group of the route that wins, which is the earlier trade route.
  EXPECT_EQ(r.group_for("GET", "/api/llm/x"), "trade");
}

// Even with a page catch-all registered, API paths get JSON errors. A 405 lists the allowed
// methods under "allow", and a 404 echoes the path.
TEST(Router, UnknownApiPathsAnswerJson404And405WithAllow) {
  Router r;
  r.post("/api/local/save-token", [](const Request&) { return ok(); });
  r.get("/<page:page_path>", [](const Request&) { return ok(); });

  Request get_token = make_request("GET", "/api/local/save-token");
  Response resp = r.handle(get_token);
  EXPECT_EQ(resp.status, 405);
  EXPECT_EQ(Json::parse(resp.body),
            Json::parse(R"({"code":405,"error":"方法不对","path":"/api/local/save-token","allow":["POST"]})"));

  Request missing = make_request("GET", "/api");
  resp = r.handle(missing);
  EXPECT_EQ(resp.status, 404);
  EXPECT_EQ(Json::parse(resp.body), Json::parse(R"({"code":404,"error":"没有这个 API","path":"/api"})"));
}

// The exception type decides the status. UnresolvedUserError gives 401 whatever its text says, and
// a runtime_error with the same text gives 500. ApiError keeps its own status and UnsafePathError
// gives 400. An empty message or a thrown non-exception becomes "RuntimeError", and a "[1]" body
// fails json_body with 400.
TEST(Router, MapsEveryEscapingErrorToTheResponseConvention) {
  Router r;
  r.get("/api/user", [](const Request&) -> Response { throw auth_local::UnresolvedUserError(); });
  r.get("/api/user-text", [](const Request&) -> Response { throw auth_local::UnresolvedUserError("无人登录"); });
  r.get("/api/user-lookalike", [](const Request&) -> Response {
    throw std::runtime_error("[paths] 解不出 user_id: 只是一段文字");
  });
  r.get("/api/api-error", [](const Request&) -> Response { throw ApiError(409, "冲突", Json{{"k", 1}}); });
  r.get("/api/unsafe", [](const Request&) -> Response { throw UnsafePathError("非法路径: ../x"); });
  r.get("/api/logic", [](const Request&) -> Response { throw std::logic_error("boom"); });
  r.get("/api/empty", [](const Request&) -> Response { throw std::runtime_error(""); });
  r.get("/api/other", [](const Request&) -> Response { throw 42; });
  r.get("/api/body", [](const Request& req) { return ok(json_body(req)); });

  struct Case {
    const char* path;
    int status;
    std::string msg_prefix;
  } cases[] = {
      {"/api/user", 401, "未登录: [paths] 解不出 user_id"},
      {"/api/user-text", 401, "未登录: 无人登录"},  // the type decides, not the text
      {"/api/user-lookalike", 500, "[paths] 解不出 user_id: 只是一段文字"},
      {"/api/api-error", 409, "冲突"},
      {"/api/unsafe", 400, "非法路径"},
      {"/api/logic", 500, "boom"},
      {"/api/empty", 500, "RuntimeError"},
      {"/api/other", 500, "RuntimeError"},
      {"/api/body", 400, "请求体必须是 JSON 对象"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Request req = make_request("GET", c.path, "[1]");
    Response resp = r.handle(req);
    EXPECT_EQ(resp.status, c.status);
    Json body = Json::parse(resp.body);
    EXPECT_EQ(body["code"], c.status);
    EXPECT_EQ(body["msg"].get<std::string>().rfind(c.msg_prefix, 0), 0u) << body["msg"];
    // The first three keys of every error body must be code, msg and data, in that order.
    EXPECT_EQ(std::vector<std::string>({"code", "msg", "data"}),
              std::vector<std::string>({body.begin().key(), std::next(body.begin()).key(),
                                        std::next(body.begin(), 2).key()}));
  }
}

class CaptureSink : public StreamSink {
 public:
  std::string out;
  bool write(std::string_view b) override {
    out.append(b);
    return true;
  }
  bool alive() const override { return true; }
};

// The handler reads the user id and the stream callback reads it again later. Both must see the
// bearer token's user, and the context must be empty after handle and again after a stream that
// throws. A request without a token sees no user in either place.
TEST(Router, RequestContextCoversHandlerAndStreamAndNeverLeaks) {
  Router r;
  r.get("/api/who", [](const Request&) {
    auto user = auth_local::get_request_user_id();
    return stream_response([first = user.value_or("-")](StreamSink& sink) {
      sink.write(first + "|" + auth_local::get_request_user_id().value_or("-"));
      throw std::runtime_error("a failing stream must not escape");
    });
  });
  Request alice = make_request("GET", "/api/who");
  alice.headers.set("Authorization", testing::bearer(testing::user_jwt("alice")));
  Response resp = r.handle(alice);
  EXPECT_EQ(request_context::current(), nullptr);
  CaptureSink sink;
  resp.stream(sink);
  EXPECT_EQ(sink.out, "alice|alice");
  EXPECT_EQ(request_context::current(), nullptr);

  Request anonymous = make_request("GET", "/api/who");
  CaptureSink sink2;
  r.handle(anonymous).stream(sink2);
  EXPECT_EQ(sink2.out, "-|-");
}

TEST(Request, QueryFlagIsOneTrueOrYesInAnyCase) {
  const std::pair<const char*, bool> rows[] = {{"1", true},    {"true", true},  {"TRUE", true}, {"Yes", true},
                                               {"0", false},   {"no", false},   {"", false},    {"on", false},
                                               {"2", false},   {" true", false}};
  for (const auto& [value, expected] : rows) {
    SCOPED_TRACE(value);
    Request req;
    // A second "flag" value of "1" is present, and the expected results show that only the first
    // value counts.
    req.query = {{"flag", value}, {"flag", "1"}};
    EXPECT_EQ(req.query_flag("flag"), expected);
  }
  // A request with no query reads the flag as false.
  EXPECT_FALSE(Request{}.query_flag("flag"));
}

}  // namespace
}  // namespace marlo::http
