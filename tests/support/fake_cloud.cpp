/*
 * Implements the scriptable fake cloud: an httplib server on a loopback port passes every request
 * of the common methods to Impl::handle. handle records the request, chooses a handler under the
 * mutex and calls it after the lock is released, so a handler may itself call requests(). The
 * chosen FakeReply shapes the answer: an optional delay, a body cut short, gzip encoding, or plain
 * content. The destructor sets stopping before stopping the server so hanging replies end quickly.
 */
#include "support/fake_cloud.hpp"

#include <httplib.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "http/raw_body.hpp"
#include "support/ports.hpp"

namespace marlo::testing {

FakeReply FakeReply::json(const Json& body, int status) {
  FakeReply r;
  r.status = status;
  r.body = dump_json(body);
  return r;
}
// ok wraps data in an envelope with code 0; refused keeps HTTP 200 but carries a non-zero code and
// null data.
FakeReply FakeReply::ok(const Json& data) { return json(Json{{"code", 0}, {"msg", "ok"}, {"data", data}}); }
FakeReply FakeReply::refused(const std::string& msg, int code) {
  return json(Json{{"code", code}, {"msg", msg}, {"data", nullptr}});
}
FakeReply FakeReply::text(const std::string& body, int status) {
  FakeReply r;
  r.status = status;
  r.body = body;
  r.content_type = "text/html";
  return r;
}
FakeReply FakeReply::hang(std::chrono::milliseconds delay, const Json& body) {
  FakeReply r = json(body);
  r.delay = delay;
  return r;
}
// Status and content type keep their defaults, 200 and application/json.
FakeReply FakeReply::cut(const std::string& body, long bytes_sent) {
  FakeReply r;
  r.body = body;
  r.cut_after = bytes_sent;
  return r;
}
FakeReply FakeReply::bytes(const std::string& body, const std::string& content_type) {
  FakeReply r;
  r.body = body;
  r.content_type = content_type;
  return r;
}

namespace {
std::string gzip_bytes(const std::string& in) {
  z_stream zs{};
  // A window value of 15 plus 16 makes zlib write a gzip header and trailer instead of a zlib
  // wrapper.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  // The 64 extra bytes give room for the larger gzip wrapper, so one deflate call with Z_FINISH
  // writes the whole stream.
  std::string out(compressBound(static_cast<uLong>(in.size())) + 64, '\0');
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}
}  // namespace

struct FakeCloud::Impl {
  httplib::Server svr;
  std::thread thread;
  int port = 0;
  mutable std::mutex mu;
  std::map<std::string, FakeHandler> routes;  // "METHOD path"
  FakeHandler fallback;
  std::vector<RecordedRequest> recorded;
  std::atomic<bool> stopping{false};  // ends the delays of hanging answers

  void handle(const httplib::Request& in, httplib::Response& out) {
    RecordedRequest rec;
    rec.method = in.method;
    rec.path = in.path;
    rec.target = in.target;
    // query is the raw text after the first '?'; params takes httplib's decoded values, and
    // emplace keeps the first of a repeated name, so "?a=1&a=2" records a=1.
    auto q = in.target.find('?');
    if (q != std::string::npos) rec.query = in.target.substr(q + 1);
    for (const auto& [k, v] : in.params) rec.params.emplace(k, v);
    rec.headers = http::headers_as_sent(in);
    rec.body = in.body;
    FakeHandler handler;
    {
      std::lock_guard<std::mutex> g(mu);
      recorded.push_back(rec);
      // Lookup order: exact "METHOD path", then "* path" for any method, then the fallback.
      auto it = routes.find(in.method + " " + in.path);
      if (it == routes.end()) it = routes.find("* " + in.path);
      if (it != routes.end()) handler = it->second;
      else handler = fallback;
    }
    // With no route and no fallback the answer is a 404 status with a 404 envelope.
    FakeReply reply = handler ? handler(rec) : FakeReply::json(Json{{"code", 404}, {"msg", "not found"}, {"data", nullptr}}, 404);
    const auto until = std::chrono::steady_clock::now() + reply.delay;
    // Sleeps in 10 ms steps rather than at once, so setting stopping ends a long delay within
    // about 10 ms.
    while (!stopping && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    out.status = reply.status;
    // One request per connection: a stopped fake never waits on idle keep-alive.
    out.set_header("Connection", "close");
    for (const auto& [k, v] : reply.headers) out.set_header(k, v);
    // The provider announces the full size but writes only up to cut_after and then returns false,
    // which drops the connection; e.g. a 100-byte body cut at 40 sends 40 bytes, and the next call
    // at offset 40 fails.
    if (reply.cut_after >= 0) {
      // Shared so the body outlives handle, since the provider runs after it returns.
      auto body = std::make_shared<std::string>(reply.body);
      long cut = reply.cut_after;
      out.set_content_provider(body->size(), reply.content_type,
                               [body, cut](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset < static_cast<size_t>(cut)) {
                                   sink.write(body->data() + offset, static_cast<size_t>(cut) - offset);
                                   return true;
                                 }
                                 return false;  // close the connection short of the announced length
                               });
      return;
    }
    // The header says gzip and the body is compressed here; reply.body stays the plain text.
    if (reply.gzip) {
      out.set_header("Content-Encoding", "gzip");
      out.set_content(gzip_bytes(reply.body), reply.content_type);
      return;
    }
    out.set_content(reply.body, reply.content_type);
  }
};

FakeCloud::FakeCloud() : impl_(std::make_unique<Impl>()) {
  auto h = [this](const httplib::Request& in, httplib::Response& out) { impl_->handle(in, out); };
  // The ".*" pattern sends every path of these methods to handle.
  impl_->svr.Get(".*", h);
  impl_->svr.Post(".*", h);
  impl_->svr.Put(".*", h);
  impl_->svr.Delete(".*", h);
  impl_->svr.Patch(".*", h);
  impl_->svr.Options(".*", h);
  impl_->svr.set_tcp_nodelay(true);
  http::keep_request_bodies_raw(impl_->svr);  // record uploads byte for byte
  // Binding before the listening thread starts means port() is known as soon as the constructor
  // returns.
  impl_->port = impl_->svr.bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([this] { impl_->svr.listen_after_bind(); });
  while (!impl_->svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeCloud::~FakeCloud() {
  // Set first so any handler still sleeping in a delay leaves its loop and stop() can finish.
  impl_->stopping = true;
  impl_->svr.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int FakeCloud::port() const { return impl_->port; }
std::string FakeCloud::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void FakeCloud::on(const std::string& method, const std::string& path, FakeHandler handler) {
  std::lock_guard<std::mutex> g(impl_->mu);
  // Assigning by key replaces any earlier script for the same method and path.
  impl_->routes[method + " " + path] = std::move(handler);
}
void FakeCloud::on(const std::string& method, const std::string& path, FakeReply reply) {
  // The reply is copied into the handler, so every matching request gets the same answer.
  on(method, path, [reply](const RecordedRequest&) { return reply; });
}
void FakeCloud::fallback(FakeHandler handler) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->fallback = std::move(handler);
}

std::vector<RecordedRequest> FakeCloud::requests() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->recorded;
}
// Filters a copy taken under the lock; requests that arrive afterwards are not included.
std::vector<RecordedRequest> FakeCloud::requests_to(const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests())
    if (r.path == path) out.push_back(r);
  return out;
}
void FakeCloud::clear_requests() {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->recorded.clear();
}

int FakeCloud::closed_port() { return refused_port(); }

}  // namespace marlo::testing
