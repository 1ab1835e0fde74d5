#include "support/app_runner.hpp"

#include <httplib.h>

#include <chrono>

#include "net/cloud_client.hpp"
#include "support/temp_data_root.hpp"

namespace marlo::testing {
namespace fs = std::filesystem;

// Parses without throwing, so an empty or non-JSON body gives a discarded value instead of an
// exception.
Json ClientResponse::json() const { return Json::parse(body, nullptr, false); }

ClientResponse TestClient::send(const std::string& method, const std::string& target, const std::string& body,
                                const Headers& headers) const {
  // A new client for each call, so no connection carries over between requests; the 60-second read
  // timeout leaves room for slow routes.
  httplib::Client cli("127.0.0.1", port_);
  cli.set_read_timeout(60, 0);
  httplib::Headers h;
  bool has_type = false;
  for (const auto& [k, v] : headers) {
    h.emplace(k, v);
    if (iequals(k, "Content-Type")) has_type = true;
  }
  // JSON is the default; when the caller gives Content-Type in any letter case, the last such
  // header wins, e.g. "content-type: text/plain" sends text/plain.
  std::string type = has_type ? "" : "application/json";
  if (has_type) {
    for (const auto& [k, v] : headers)
      if (iequals(k, "Content-Type")) type = v;
  }
  httplib::Result res = [&]() {
    if (method == "GET") return cli.Get(target.c_str(), h);
    if (method == "POST") return cli.Post(target.c_str(), h, body, type.c_str());
    if (method == "PUT") return cli.Put(target.c_str(), h, body, type.c_str());
    if (method == "DELETE") return cli.Delete(target.c_str(), h, body, type.c_str());
    if (method == "PATCH") return cli.Patch(target.c_str(), h, body, type.c_str());
    if (method == "OPTIONS") return cli.Options(target.c_str(), h);
    // Any method name not matched above is sent as HEAD.
    return cli.Head(target.c_str(), h);
  }();
  ClientResponse out;
  // A failed connection leaves the result empty, so the response keeps status 0 and no body.
  if (!res) return out;
  out.status = res->status;
  out.body = res->body;
  for (const auto& [k, v] : res->headers) out.headers.add(k, v);
  return out;
}

ClientResponse TestClient::get(const std::string& target, const Headers& headers) const {
  return send("GET", target, "", headers);
}
ClientResponse TestClient::post(const std::string& target, const std::string& body, const Headers& headers) const {
  return send("POST", target, body, headers);
}
ClientResponse TestClient::post_json(const std::string& target, const Json& body, const Headers& headers) const {
  return send("POST", target, dump_json(body), headers);
}

AppRunner::AppRunner(marlo::app::AppOptions options) : previous_backend_(net::backend_url()) {
  if (options.web_dist.empty()) {
    dist_ = make_temp_dir("marlo-dist-");
    own_dist_ = true;
    write_text(dist_ / "index.html", "<!doctype html><title>MarloTrade</title>");
    write_text(dist_ / "favicon.ico", "ICO");
    write_text(dist_ / "assets" / "app.js", "console.log(1)");
    write_text(dist_ / "assets" / "app.css", "body{}");
    write_text(dist_ / "assets" / "mod.mjs", "export {}");
    write_text(dist_ / "assets" / "data.json", "{}");
    write_text(dist_ / "assets" / "logo.svg", "<svg/>");
    options.web_dist = dist_;
  } else {
    dist_ = options.web_dist;
  }
  // Start-up workers stay off whatever the caller passed.
  options.start_workers = false;
  app_ = marlo::app::create_app(options);
  // A route that asks to end the process gets a no-op, so the test run keeps going.
  app_->context->exit_process = [](int) {};
  marlo::http::ServerOptions so;
  so.host = "127.0.0.1";
  // Port 0 lets the system choose; bind() returns the chosen port, which the application is then
  // told.
  so.port = 0;
  server_ = std::make_unique<marlo::http::Server>(app_->router, so);
  port_ = server_->bind();
  marlo::app::set_listening_address(*app_, so.host, port_);
  thread_ = std::thread([this] { server_->serve(); });
  // Waits at most about five seconds (5000 steps of 1 ms) for the serving thread to report
  // running, then returns either way.
  for (int i = 0; i < 5000 && !server_->running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

AppRunner::~AppRunner() {
  // Stop comes before join because serve() keeps the thread busy until the server stops.
  server_->stop();
  if (thread_.joinable()) thread_.join();
  if (own_dist_) {
    std::error_code ec;
    fs::remove_all(dist_, ec);
  }
  net::set_backend_url(previous_backend_);
}

}  // namespace marlo::testing
