/*
 * Drives the proxy through the fixture's fake cloud server and checks forwarding end to end:
 * retries, error bodies, headers, upload bytes, path checks, locally answered routes, timeouts,
 * backend switching and log redaction. Each test registers replies on `cloud`, sends through
 * `client()`, then checks the client's response and the requests the fake recorded. The fake keeps
 * its recorded requests between sends, so table-driven loops call `clear_requests` before each
 * case. Version and timeout overrides are process-wide, and the tests that need them set them in
 * place.
 */
#include <atomic>
#include <mutex>

#include "core/log.hpp"

#include "proxy_fixture.hpp"

namespace marlo::proxy_test {
namespace {

using namespace std::chrono_literals;

// Exact JSON expected when a trade, cloud or llm forward cannot connect; it is compared whole, and
// so is its Content-Type.
const Json CLOUD_DOWN{{"error", "agent_service is not running. Please start it on port 5011."}};
// Expected message when the auth or payment cloud is down or hangs; cases compare it only as a
// prefix of `msg`.
const std::string AUTH_DOWN = "连不上服务器。请关掉 VPN 和系统代理后再试。";

using ForwardTest = ProxyTest;

// What each fault of the cloud turns into, per forward family and method.
TEST_F(ForwardTest, FailureMatrix) {
  // `unreachable` ignores `reply` and uses `cloud_unreachable()` instead. A discarded `body`
  // switches the check to `code`/`msg`. `attempts` counts requests the fake recorded for the path:
  // 0 on a closed port, 2 for a GET that was retried, 1 otherwise.
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    bool unreachable;
    FakeReply reply;
    int status;
    Json body;  // exact JSON body (discarded: check `msg` only)
    std::string msg;
    size_t attempts;
  } cases[] = {
      {"trade GET, closed port", "GET", "/api/trade/kestrel/kline", true, {}, 503, CLOUD_DOWN, "", 0},
      {"cloud POST, closed port", "POST", "/api/cloud/strategies", true, {}, 503, CLOUD_DOWN, "", 0},
      {"llm POST, closed port", "POST", "/api/llm/chat/completions", true, {}, 503, CLOUD_DOWN, "", 0},
      {"trade GET, hangs", "GET", "/api/trade/slow", false, FakeReply::hang(2500ms), 504,
       Json::value_t::discarded, "服务器响应超时，请再试一次", 1},
      {"trade GET, body cut twice", "GET", "/api/trade/cut", false, FakeReply::cut(R"({"code":0,"data":"xxxxxxxx"})", 9),
       502, Json::value_t::discarded, "服务器连接中断，请再试一次", 2},
      {"trade POST, body cut: never re-sent", "POST", "/api/trade/cut", false,
       FakeReply::cut(R"({"code":0,"data":"xxxxxxxx"})", 9), 502, Json::value_t::discarded, "服务器连接中断，请再试一次", 1},
      {"llm POST, body cut: a billed call goes out once", "POST", "/api/llm/chat/completions", false,
       FakeReply::cut(R"({"choices":[]})", 5), 502, Json::value_t::discarded, "服务器连接中断，请再试一次", 1},
      {"trade PUT, body cut", "PUT", "/api/trade/x", false, FakeReply::cut(R"({"code":0})", 3), 502,
       Json::value_t::discarded, "服务器连接中断，请再试一次", 1},
      {"trade DELETE, body cut", "DELETE", "/api/trade/x", false, FakeReply::cut(R"({"code":0})", 3), 502,
       Json::value_t::discarded, "服务器连接中断，请再试一次", 1},
      {"auth POST, closed port", "POST", "/api/auth/login", true, {}, 503, Json::value_t::discarded, AUTH_DOWN, 0},
      {"payment GET, closed port", "GET", "/api/payment/plans", true, {}, 503, Json::value_t::discarded, AUTH_DOWN, 0},
      // A POST's own upload counts as traffic for a moment: hang longer.
      {"auth POST, hangs", "POST", "/api/auth/login", false, FakeReply::hang(4500ms), 504, Json::value_t::discarded,
       AUTH_DOWN, 1},
      {"auth GET, body cut: one attempt", "GET", "/api/auth/me", false, FakeReply::cut(R"({"code":0,"data":{}})", 4),
       502, Json::value_t::discarded, "Proxy error: ", 1},
  };
  // Cases run in order on one fixture, so each one resets what it depends on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, `attempts` would also count requests from earlier cases.
    cloud.clear_requests();
    // Points the proxy back at the fake on every case, so each case starts from the same backend
    // whatever an earlier unreachable case did.
    net::set_backend_url(cloud.url());
    if (c.unreachable) cloud_unreachable();
    else cloud.on("*", c.path, c.reply);
    // Only GET goes out with an empty body. Every other method sends "{}".
    auto r = client().send(c.method, c.path, c.method == "GET" ? "" : "{}", auth());
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.body.is_discarded()) {
      EXPECT_EQ(r.json(), c.body);
      EXPECT_EQ(r.headers.value_or("Content-Type"), "application/json");
    } else {
      Json j = r.json();
      EXPECT_EQ(j["code"], c.status);
      // `rfind(msg, 0) == 0` is a prefix test. For example, the auth GET case only pins "Proxy
      // error: " and lets the rest vary.
      EXPECT_EQ(j["msg"].get<std::string>().rfind(c.msg, 0), 0u) << j["msg"];
      // Auth and payment failures also carry an empty `data` object.
      if (c.path.rfind("/api/auth", 0) == 0 || c.path.rfind("/api/payment", 0) == 0) {
        EXPECT_EQ(j["data"], Json::object());
      }
    }
    // Example: "trade GET, body cut twice" cuts every reply, so the first try and the single retry
    // both fail. That gives 502 with two recorded requests, while the same cut on POST, PUT or
    // DELETE records one.
    EXPECT_EQ(cloud.requests_to(c.path).size(), c.attempts);
  }
}

TEST_F(ForwardTest, AGetCutShortOnceIsAnsweredByTheSecondAttempt) {
  // The counter is shared between the fake's handler and the test's final check.
  std::atomic<int> calls{0};
  cloud.on("GET", "/api/trade/flaky", [&](const RecordedRequest&) {
    // Only the first reply is cut, after 10 bytes. A 200 with the full array and `calls == 2` show
    // that the proxy retried once and returned the second answer.
    return ++calls == 1 ? FakeReply::cut(R"({"code":0,"data":[1,2,3]})", 10) : FakeReply::ok(Json::array({1, 2, 3}));
  });
  auto r = client().get("/api/trade/flaky", auth());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["data"], Json::array({1, 2, 3}));
  EXPECT_EQ(calls, 2);
}

// Whatever the cloud answers, including error statuses, non-JSON and raw bytes, reaches the client
// with its status, body and Content-Type intact.
TEST_F(ForwardTest, AnswersPassThroughUnchanged) {
  struct Case {
    const char* name;
    FakeReply reply;
    int status;
    std::string body;
    std::string content_type;
  } cases[] = {
      {"gzip is decoded", [] { auto r = FakeReply::ok(Json{{"k", "压缩"}}); r.gzip = true; return r; }(), 200,
       R"({"code":0,"msg":"ok","data":{"k":"压缩"}})", "application/json"},
      {"non-JSON error page", FakeReply::text("<html>bad gateway</html>", 500), 500, "<html>bad gateway</html>",
       "text/html"},
      {"a refusal keeps its status", FakeReply::json(Json{{"code", 401}, {"msg", "token 过期"}}, 401), 401,
       R"({"code":401,"msg":"token 过期"})", "application/json"},
      {"binary", FakeReply::bytes(std::string("\x00\x01\xff", 3)), 200, std::string("\x00\x01\xff", 3),
       "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case registers its reply on the same path just before requesting it.
    cloud.on("GET", "/api/trade/pass", c.reply);
    auto r = client().get("/api/trade/pass", auth());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers.value_or("Content-Type"), c.content_type);
    // This holds even for the gzip case, so the proxy decodes the body instead of passing the
    // encoding through.
    EXPECT_FALSE(r.headers.has("Content-Encoding"));
  }
}

TEST_F(ForwardTest, HeadersGoingOutAndComingBack) {
  // Forces the version override's second field on and sets the platform to "win64", so the
  // client-identity headers checked below are sent.
  version::set_overrides_for_tests({std::nullopt, true, std::string("win64")});
  FakeReply reply = FakeReply::ok(Json::object());
  reply.headers = {{"X-Cloud-Trace", "t-1"}, {"Access-Control-Allow-Origin", "*"}, {"Set-Cookie", "sid=1"}};
  cloud.on("*", "/api/trade/echo", reply);
  cloud.on("*", "/api/auth/login", reply);
  // Headers the browser might send. All of them pass through except Accept-Encoding, which the
  // cloud must see as "gzip".
  const Headers sent{{"Authorization", "Bearer not-even-a-jwt"},
                     {"Accept-Encoding", "br"},
                     {"Cookie", "a=b"},
                     {"X-Marlo-Locale", "en"},
                     {"X-Custom", "1"},
                     {"Content-Type", "application/json"}};

  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string cloud_path;
    std::string cloud_target;
    std::vector<std::string> absent;
    // `absent` lists headers the cloud must not receive. Login must arrive without
    // X-Forwarded-For.
    std::string connection;  // expected Connection header at the cloud ("" = not checked)
  } cases[] = {
      {"trade", "POST", "/api/trade/echo?q=%E4%B8%AD&b=1%2B2", "/api/trade/echo", "/api/trade/echo?q=%E4%B8%AD&b=1%2B2",
       {}, "close"},
      {"login", "POST", "/api/auth/login?next=%2F", "/api/auth/login", "/api/auth/login?next=%2F",
       {"X-Forwarded-For"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.clear_requests();
    // The percent-escapes in the query (%E4%B8%AD, %2B, %2F) must reach the cloud byte for byte,
    // neither decoded nor re-encoded.
    auto r = client().send(c.method, c.target, R"({"x":1})", sent);
    ASSERT_EQ(r.status, 200) << r.body;
    auto got = cloud.requests_to(c.cloud_path);
    ASSERT_EQ(got.size(), 1u);
    const RecordedRequest& in = got[0];
    EXPECT_EQ(in.target, c.cloud_target);
    EXPECT_EQ(in.body, R"({"x":1})");
    EXPECT_EQ(in.headers.value_or("Authorization"), "Bearer not-even-a-jwt");
    EXPECT_EQ(in.headers.value_or("Cookie"), "a=b");
    EXPECT_EQ(in.headers.value_or("X-Marlo-Locale"), "en");
    EXPECT_EQ(in.headers.value_or("X-Custom"), "1");
    EXPECT_EQ(in.headers.value_or("Accept-Encoding"), "gzip");  // never the caller's "br"
    EXPECT_EQ(in.headers.value_or("X-Client-Version"), version::current());
    EXPECT_EQ(in.headers.value_or("X-Marlo-Platform"), "win64");
    // Host is rewritten to the fake's own address and port.
    EXPECT_EQ(in.headers.value_or("Host"), "127.0.0.1:" + std::to_string(cloud.port()));
    if (!c.connection.empty()) {
      EXPECT_EQ(in.headers.value_or("Connection"), c.connection);
    }
    for (const auto& h : c.absent) EXPECT_FALSE(in.headers.has(h)) << h;
    // The fake's own server adds REMOTE_/LOCAL_ fields; ours must not ride along.
    for (const char* pseudo : {"REMOTE_PORT", "LOCAL_PORT"}) {
      // Counts case-insensitively. Exactly one copy means the fake's server added it and the proxy
      // forwarded none of its own.
      size_t n = 0;
      for (const auto& [k, v] : in.headers)
        if (iequals(k, pseudo)) ++n;
      EXPECT_EQ(n, 1u) << pseudo;
    }
    // The single LOCAL_PORT is the fake's listening port, which confirms which side supplied it.
    EXPECT_EQ(in.headers.value_or("LOCAL_PORT"), std::to_string(cloud.port()));

    // Other cloud response headers, cookies included, come back to the client.
    EXPECT_EQ(r.headers.value_or("X-Cloud-Trace"), "t-1");
    EXPECT_EQ(r.headers.value_or("Set-Cookie"), "sid=1");
    EXPECT_FALSE(r.headers.has("Access-Control-Allow-Origin"));  // this server answers CORS itself
  }

  // A development run sends no client headers.
  version::set_overrides_for_tests({std::nullopt, false, std::string("")});
  // With the override's second field off and an empty platform, the same forward must go out
  // without X-Client-Version and X-Marlo-Platform.
  cloud.clear_requests();
  client().get("/api/trade/echo", auth());
  auto got = cloud.requests_to("/api/trade/echo");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].headers.has("X-Client-Version"));
  EXPECT_FALSE(got[0].headers.has("X-Marlo-Platform"));
}

// File uploads: the cloud gets the body and its Content-Type (with the
// boundary) exactly as the browser sent them, whatever the parts hold.
TEST_F(ForwardTest, UploadsReachTheCloudByteForByte) {
  const std::string type = "multipart/form-data; boundary=----MarloBoundary7MA4YWxk";
  // Built with an explicit length because it holds zero bytes. The appended text starts like the
  // boundary without being it, and it ends with bytes that are not valid UTF-8, so any multipart
  // parsing or text re-encoding along the way would change the body.
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "\r\n------Marlo\xff\xfe";
  const std::string multipart =
      "------MarloBoundary7MA4YWxk\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"图表.png\"\r\n"
      "Content-Type: image/png\r\n"
      "X-Part-Note: kept\r\n"
      "\r\n" +
      png +
      "\r\n"
      "------MarloBoundary7MA4YWxk\r\n"
      "Content-Disposition: form-data; name=\"note\"\r\n"
      "\r\n"
      "说明 a+b=c\r\n"
      "------MarloBoundary7MA4YWxk--\r\n";
  // One fallback answers every path, so all families can be covered without registering each
  // route.
  cloud.fallback([](const RecordedRequest&) { return FakeReply::ok("stored"); });
  struct Case {
    std::string method;
    std::string target;
    std::string content_type;
    std::string body;
  } cases[] = {
      {"POST", "/api/cloud/files/upload?kind=chart", type, multipart},
      {"PUT", "/api/cloud/files/2", type, multipart},
      {"POST", "/api/trade/attachments", type, multipart},
      {"POST", "/api/auth/avatar", type, multipart},
      {"POST", "/api/payment/receipt", type, multipart},
      {"POST", "/api/cloud/files/raw", "application/octet-stream", png},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    cloud.clear_requests();
    Headers headers = auth();
    headers.add("Content-Type", c.content_type);
    auto r = client().send(c.method, c.target, c.body, headers);
    ASSERT_EQ(r.status, 200) << r.body << " cloud saw " << cloud.requests().size();
    auto got = cloud.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].target, c.target);
    EXPECT_EQ(got[0].headers.value_or("Content-Type"), c.content_type);
    // Comparing sizes first makes a truncated or padded body show up as a plain length mismatch.
    EXPECT_EQ(got[0].body.size(), c.body.size());
    EXPECT_TRUE(got[0].body == c.body);
    // The proxy's internal holding header for Content-Type must never reach the cloud.
    EXPECT_FALSE(got[0].headers.has("X-Marlo-Held-Content-Type"));
  }

  // A client cannot smuggle a type in through the server's own holding field.
  cloud.clear_requests();
  Headers spoof = auth();
  // A client-supplied copy of the holding header is dropped and does not replace the request's
  // real Content-Type.
  spoof.add("X-Marlo-Held-Content-Type", "text/x-spoof");
  ASSERT_EQ(client().send("POST", "/api/cloud/files/json", R"({"a":1})", spoof).status, 200);
  ASSERT_EQ(cloud.requests().size(), 1u);
  EXPECT_EQ(cloud.requests()[0].headers.value_or("Content-Type"), "application/json");
  EXPECT_FALSE(cloud.requests()[0].headers.has("X-Marlo-Held-Content-Type"));
}

// Any target with a "." or ".." path segment, literal or percent-encoded, is refused with 400
// before anything reaches the cloud.
TEST_F(ForwardTest, DotSegmentsAreNeverForwarded) {
  cloud.fallback([](const RecordedRequest&) { return FakeReply::ok("reached"); });
  struct Case {
    std::string method;
    std::string target;
    // The refused cases cover mixed-case %2e, double-encoded %252e, encoded slash and backslash
    // separators, a lone "." and a trailing "..". The two accepted ones have dots only inside
    // segment names or in the query.
    bool refused;
  } cases[] = {
      {"GET", "/api/trade/../auth/me", true},
      {"GET", "/api/trade/%2e%2e/auth/me", true},
      {"GET", "/api/trade/%2E%2e/%2e%2E/api/auth/me", true},
      {"POST", "/api/llm/..%2fauth%2fme", true},
      {"GET", "/api/cloud/a/%252e%252e/b", true},
      {"GET", "/api/trade/a/./b", true},
      {"GET", "/api/trade/a/%2e", true},
      {"POST", "/api/auth/..%5cpayment", true},
      {"GET", "/api/payment/x/%2E%2E", true},
      {"GET", "/api/trade/stock-data/..", true},
      {"GET", "/api/trade/a..b/.hidden/c.", false},
      {"GET", "/api/trade/kestrel/kline?stock_code=..", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    cloud.clear_requests();
    auto r = client().send(c.method, c.target, c.method == "GET" ? "" : "{}", auth());
    if (c.refused) {
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_TRUE(cloud.requests().empty());
    } else {
      EXPECT_EQ(r.status, 200) << r.body;
      ASSERT_EQ(cloud.requests().size(), 1u);
      EXPECT_EQ(cloud.requests()[0].target, c.target);
    }
  }
}

TEST_F(ForwardTest, LocallyAnsweredPathsAndFallThroughs) {
  // The fallback echoes method and path, so any request that does reach the cloud is visible.
  cloud.fallback([](const RecordedRequest& r) { return FakeReply::ok(Json{{"method", r.method}, {"path", r.path}}); });
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string msg;
    // `msg` is checked only when non-empty. The 405 cases pin just the status.
    bool reaches_cloud;
  } cases[] = {
      {"GET", "/api/trade/news", 404, "个股新闻走 /api/trade/kestrel/sentiment, 要闻走 /api/trade/kestrel/news-highlights.", false},
      {"GET", "/api/trade/anomaly-distance", 503, "本仓库没有 A 股异动阈值.", false},
      {"GET", "/api/local/intraday", 503, "本仓库没有分时. 请看日 K.", false},
      {"POST", "/api/local/intraday", 405, "", false},
      {"POST", "/api/trade/news", 200, "ok", true},
      {"POST", "/api/trade/indicators", 200, "ok", true},
      {"PUT", "/api/trade/watchlist", 200, "ok", true},
      {"PATCH", "/api/trade/anything", 405, "", false},
      {"DELETE", "/api/payment/plan", 405, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    cloud.clear_requests();
    // Every method, GET included, sends "{}" here.
    auto r = client().send(c.method, c.path, "{}", auth());
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.msg.empty()) {
      EXPECT_EQ(r.json()["msg"], c.msg);
    }
    EXPECT_EQ(!cloud.requests().empty(), c.reaches_cloud);
    if (c.reaches_cloud) {
      EXPECT_EQ(cloud.requests()[0].method, c.method);
      // A plain forward must not gain query parameters on the way.
      EXPECT_EQ(cloud.requests()[0].query, "");  // nothing injected into a plain forward
    }
  }
}

TEST_F(ForwardTest, LongCloudJobsGetTheLongTimeOut) {
  // In the table, "scan" and "x/scanner" get the long wait, while "strategies/escan" and
  // "back-test" do not. A plain substring or suffix match on those words would fail it.
  struct Case {
    const char* sub_path;
    bool long_wait;
  } table[] = {
      {"strategies/k/backtest", true}, {"strategies/k/backtest/batch", true}, {"scan", true},
      {"backtest", true},              {"x/scanner", true},                   {"strategies/k", false},
      {"strategies/k/back-test", false}, {"strategies/escan", false},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.sub_path);
    auto t = proxy::cloud_forward_timeout(c.sub_path);
    // Compares against the timeouts currently in force, whatever the fixture set, rather than
    // fixed numbers.
    EXPECT_EQ(t, c.long_wait ? proxy::forward_timeouts().cloud_long : proxy::forward_timeouts().trade);
  }
  // Passing nullopt restores the defaults: 120 s for long jobs and 60 s for a plain cloud path.
  proxy::set_forward_timeouts_for_tests(std::nullopt);
  EXPECT_EQ(proxy::cloud_forward_timeout("strategies/k/backtest"), std::chrono::seconds(120));
  EXPECT_EQ(proxy::cloud_forward_timeout("strategies/k"), std::chrono::seconds(60));
  // Short overrides make a 2500 ms hang exceed the plain timeout while staying inside the long
  // one.
  proxy::set_forward_timeouts_for_tests(
      proxy::ForwardTimeouts{std::chrono::seconds(1), std::chrono::seconds(6), std::chrono::seconds(1)});

  // The same slow answer: too slow for a plain cloud path, in time for a backtest.
  cloud.on("GET", "/api/cloud/strategies/k/backtest", FakeReply::hang(2500ms, Json{{"code", 0}}));
  cloud.on("GET", "/api/cloud/strategies/k", FakeReply::hang(2500ms, Json{{"code", 0}}));
  EXPECT_EQ(client().get("/api/cloud/strategies/k/backtest", auth()).status, 200);
  // The same hang on the plain path runs out of time and becomes 504.
  EXPECT_EQ(client().get("/api/cloud/strategies/k", auth()).status, 504);
}

TEST_F(ForwardTest, BackendUrlChangesAtRunTime) {
  // A second fake server, so the test can tell which backend answered.
  FakeCloud other;
  other.on("GET", "/api/trade/where", FakeReply::ok("other"));
  cloud.on("GET", "/api/trade/where", FakeReply::ok("first"));
  EXPECT_EQ(client().get("/api/trade/where", auth()).json()["data"], "first");
  // The trailing slash is accepted, and the new URL applies from the very next request.
  net::set_backend_url(other.url() + "/");
  EXPECT_EQ(client().get("/api/trade/where", auth()).json()["data"], "other");
}

}  // namespace
}  // namespace marlo::proxy_test

namespace marlo::proxy_test {
namespace {

TEST_F(ProxyTest, TheLoginTokenNeverReachesTheLog) {
  // Held in a unique_ptr so capturing can be stopped with `reset()` before the assertions run.
  auto capture = std::make_unique<testing::LogCapture>();
  const std::string token = testing::user_jwt("secret-user-77");
  const Headers headers{{"Authorization", "Bearer " + token}};
  cloud.on("*", "/api/trade/cut", FakeReply::cut(R"({"code":0,"data":"xxxxxxxx"})", 5));
  // The first 10 characters of the token also go into the query string, so they must not be logged
  // as part of the target either.
  client().get("/api/trade/cut?token=" + token.substr(0, 10), headers);
  client().post("/api/llm/chat/completions", "{}", headers);
  // The requests after this exercise the unreachable-cloud paths, including auth's own message,
  // with the bearer header attached.
  cloud_unreachable();
  client().get("/api/trade/kline", headers);
  client().post("/api/auth/login", "{}", headers);
  client().get("/api/trade/watchlist", headers);
  std::vector<std::string> lines;
  // The printed lines are copied out because the capture is released on the next line.
  for (auto& l : capture->lines()) lines.push_back(l.printed());
  capture.reset();
  // Without at least one line, the loops below would pass without checking anything.
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(token.substr(0, 10)), std::string::npos) << line;
    EXPECT_EQ(line.find("Bearer"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace marlo::proxy_test
