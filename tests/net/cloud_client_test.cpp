#include <gtest/gtest.h>

#include "net/cloud_client.hpp"
#include "support/fake_cloud.hpp"
#include "support/ports.hpp"
#include "support/scoped.hpp"

namespace marlo::net {
namespace {
using namespace std::chrono_literals;
using testing::FakeCloud;
using testing::FakeReply;

TEST(CloudClient, EnvelopeRuleGivesThreeOutcomes) {
  FakeCloud cloud;
  CloudClient client(cloud.url());
  CloudCall call;
  call.token = "eyJtoken.payload.sig";
  call.locale = "zh-CN";
  call.timeout = 1s;

  struct Case {
    const char* name;
    FakeReply reply;
    CloudResult::Outcome want;
    std::string message;
  } cases[] = {
      {"code 0", FakeReply::ok(Json{{"x", 1}}), CloudResult::Outcome::ok, "ok"},
      {"code 200", FakeReply::json({{"code", 200}, {"msg", "ok"}, {"data", 5}}), CloudResult::Outcome::ok, "ok"},
      {"refused", FakeReply::refused("额度不足", 402), CloudResult::Outcome::refused, "额度不足"},
      {"envelope with HTTP 500", FakeReply::json({{"code", 0}, {"msg", "x"}, {"data", 1}}, 500),
       CloudResult::Outcome::refused, "x"},
      {"not JSON", FakeReply::text("<html>bad gateway</html>", 502), CloudResult::Outcome::failed, "HTTP 502"},
      {"JSON without code", FakeReply::json(Json::array({1, 2})), CloudResult::Outcome::failed, "HTTP 200"},
      {"gzip body", [] { auto r = FakeReply::ok(Json("压缩")); r.gzip = true; return r; }(),
       CloudResult::Outcome::ok, "ok"},
      {"hang past the time-out", FakeReply::hang(30s, Json{{"code", 0}}), CloudResult::Outcome::failed,
       "ReadTimeout"},
      {"body cut short", FakeReply::cut(R"({"code":0,"msg":"ok","data":"0123456789"})", 10),
       CloudResult::Outcome::failed, "ChunkedEncodingError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.on("GET", "/api/thing", c.reply);
    CloudResult r = client.get("/api/thing", {{"code", "BRK.B US&x=1"}}, call);
    EXPECT_EQ(r.outcome, c.want);
    EXPECT_EQ(r.message.rfind(c.message, 0), 0u) << r.message;
  }
  auto seen = cloud.requests_to("/api/thing");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].query, "code=BRK.B%20US%26x%3D1");
  EXPECT_EQ(seen[0].headers.value_or("Authorization"), "Bearer eyJtoken.payload.sig");
  EXPECT_EQ(seen[0].headers.value_or("X-Marlo-Locale"), "zh-CN");
}

TEST(CloudClient, UnreachableCloudFailsAsConnectionError) {
  CloudClient client("http://127.0.0.1:" + std::to_string(FakeCloud::closed_port()) + "/");
  CloudCall call;
  call.timeout = 1s;
  CloudResult r = client.post("/api/x", Json{{"a", 1}}, call);
  EXPECT_TRUE(r.failed());
  EXPECT_EQ(r.message.rfind("ConnectionError", 0), 0u);
}

TEST(CloudClient, PostsJsonAndBackendUrlLosesTrailingSlash) {
  FakeCloud cloud;
  cloud.on("POST", "/api/echo", [](const testing::RecordedRequest& req) { return FakeReply::ok(Json::parse(req.body)); });
  testing::ScopedBackendUrl backend(cloud.url() + "//");
  EXPECT_EQ(backend_url(), cloud.url());
  CloudResult r = CloudClient().post("/api/echo", Json{{"名", "腾讯"}}, CloudCall{});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.data["名"], "腾讯");
  EXPECT_FALSE(cloud.requests()[0].headers.has("Authorization"));
}

TEST(HttpClient, StreamsBodyAndReportsStatus) {
  FakeCloud cloud;
  std::string big(300000, 'z');
  cloud.on("GET", "/big", FakeReply::bytes(big));
  HttpRequest req;
  req.url = cloud.url() + "/big";
  size_t got = 0;
  int status = 0;
  req.on_headers = [&](int s, const Headers&) { status = s; };
  req.on_data = [&](std::string_view b) {
    got += b.size();
    return true;
  };
  auto resp = perform(req);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(got, big.size());
  EXPECT_TRUE(resp.body.empty());

  req.on_data = [](std::string_view) { return false; };
  try {
    perform(req);
    ADD_FAILURE();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind, ErrorKind::aborted);
  }
}

// Each address would be served if the client spoke its protocol: the file
// exists, and the ftp and dict ones point at a listening socket. Only the
// protocol rule refuses them, before any connection.
TEST(HttpClient, RefusesNonWebProtocols) {
  testing::ReservedPort listener;
  listener.listen();
  const std::string at = "127.0.0.1:" + std::to_string(listener.port());
  const std::vector<std::string> urls = {"file:///etc/passwd", "ftp://" + at + "/x", "dict://" + at + "/d:word"};
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    HttpRequest req;
    req.url = url;
    req.total_timeout = 5s;
    try {
      perform(req);
      ADD_FAILURE() << "served";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.kind, ErrorKind::other) << e.what();
      EXPECT_NE(std::string(e.what()).find("not supported"), std::string::npos) << e.what();
    }
  }
  EXPECT_FALSE(listener.has_pending_connection()) << "a refused protocol still connected";
}

}  // namespace
}  // namespace marlo::net
