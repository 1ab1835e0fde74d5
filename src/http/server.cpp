/*
 * Serves the local API on cpp-httplib. Every method and path goes to one dispatch. It checks Host
 * and Origin against the lists computed at bind time and answers OPTIONS itself. Other requests
 * are converted to the router's Request, and the router's Response is copied back, with streamed
 * bodies passing through ChunkSink. Each connection runs on its own detached thread, counted so
 * shutdown can wait. bind must come before serve, since it fixes the port and the allowed hosts
 * and origins.
 */
#include "http/server.hpp"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "http/raw_body.hpp"
#include "net/http_client.hpp"

namespace marlo::http {
namespace {

// Starts a thread per accepted connection; shutdown waits for all of them.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    // The shared_ptr copy keeps the counter alive for the detached thread even if the queue object
    // goes first.
    auto state = state_;
    {
      std::lock_guard<std::mutex> g(state->mu);
      // The count rises before the thread starts, so a shutdown that begins right after enqueue
      // still waits for it.
      ++state->active;
    }
    std::thread([state, fn = std::move(fn)] {
      fn();
      std::lock_guard<std::mutex> g(state->mu);
      --state->active;
      state->cv.notify_all();
    }).detach();
  }
  // Blocks until every connection thread has finished; it does not interrupt them.
  void shutdown() override {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->active == 0; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int active = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class ChunkSink : public StreamSink {
 public:
  explicit ChunkSink(httplib::DataSink& sink) : sink_(sink) {}
  bool write(std::string_view bytes) override {
    if (!alive_) return false;
    if (bytes.empty()) return true;
    // After a failed write, alive_ stays false and later writes return false without touching the
    // sink.
    alive_ = sink_.write(bytes.data(), bytes.size());
    return alive_;
  }
  // When is_writable is unset, only past write failures count.
  bool alive() const override { return alive_ && (!sink_.is_writable || sink_.is_writable()); }

 private:
  httplib::DataSink& sink_;
  bool alive_ = true;
};

Request to_request(const httplib::Request& in) {
  Request r;
  r.method = in.method;
  r.path = in.path;
  r.raw_target = in.target;
  size_t q = in.target.find('?');
  if (q != std::string::npos) {
    r.query_string = in.target.substr(q + 1);
    std::string_view qs = r.query_string;
    size_t start = 0;
    // The <= lets a pair after a trailing '&' be seen; "a=1&&b" yields ("a","1") and ("b",""),
    // skipping the empty pair.
    while (start <= qs.size()) {
      size_t amp = qs.find('&', start);
      std::string_view pair = qs.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
      if (!pair.empty()) {
        size_t eq = pair.find('=');
        std::string key(pair.substr(0, eq));
        std::string val(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        // '+' becomes a space before percent-decoding, so "%2B" still decodes to a literal plus.
        for (char& c : key)
          if (c == '+') c = ' ';
        for (char& c : val)
          if (c == '+') c = ' ';
        r.query.emplace_back(net::percent_decode(key), net::percent_decode(val));
      }
      if (amp == std::string_view::npos) break;
      start = amp + 1;
    }
  }
  // headers_as_sent puts back a multipart Content-Type that keep_request_bodies_raw held under
  // another name.
  r.headers = headers_as_sent(in);
  r.body = in.body;  // as sent: keep_request_bodies_raw keeps multipart bodies whole
  r.remote_addr = in.remote_addr;
  return r;
}

bool is_api(const std::string& path) { return path == "/api" || path.rfind("/api/", 0) == 0; }

}  // namespace

struct Server::Impl {
  const Router& router;
  ServerOptions options;
  httplib::Server svr;
  std::atomic<int> port{0};
  std::vector<std::string> hosts;
  std::vector<std::string> origins;

  Impl(const Router& r, ServerOptions o) : router(r), options(std::move(o)) {}

  void compute_allowed(int p) {
    std::string ps = std::to_string(p);
    hosts = {"127.0.0.1:" + ps, "localhost:" + ps, "[::1]:" + ps};
    // On port 80, Host may come without a port, so the bare names are allowed too.
    if (p == 80) {
      hosts.push_back("127.0.0.1");
      hosts.push_back("localhost");
      hosts.push_back("[::1]");
    }
    const std::string& h = options.host;
    // Wildcard and loopback binds are already covered; any other bound host name is added with the
    // port.
    if (!h.empty() && h != "0.0.0.0" && h != "::" && h != "127.0.0.1" && h != "localhost" && h != "::1") {
      hosts.push_back(h + ":" + ps);
    }
    origins.clear();
    for (const auto& host : hosts) origins.push_back("http://" + host);
    for (const auto& o : options.extra_origins) origins.push_back(o);
  }

  void answer(const Response& resp, httplib::Response& out) {
    out.status = resp.status;
    for (const auto& [k, v] : resp.headers) out.set_header(k, v);
    if (resp.stream) {
      auto producer = resp.stream;
      // The producer runs on the provider's first call, and the stream is closed when it returns,
      // whatever happened to the client.
      out.set_chunked_content_provider(resp.content_type, [producer](size_t, httplib::DataSink& sink) {
        ChunkSink chunk(sink);
        producer(chunk);
        sink.done();
        return true;
      });
    } else {
      out.set_content(resp.body, resp.content_type);
    }
  }

  void dispatch(const httplib::Request& in, httplib::Response& out) {
    std::string host = in.get_header_value("Host");
    // A missing Host passes; a present one must match an allowed host, compared
    // case-insensitively.
    if (!host.empty() && !allowed_host(host)) {
      answer(err("拒绝访问: Host 不是本机地址", 403), out);
      return;
    }
    std::string origin = in.get_header_value("Origin");
    bool origin_ok = !origin.empty() && allowed_origin(origin);
    if (is_api(in.path)) {
      // On API paths, a listed Origin is needed whenever an Origin is sent or the fetch is
      // cross-site; other paths are only denied the CORS headers.
      bool foreign_origin = !origin.empty() && !origin_ok;
      bool cross_site = in.get_header_value("Sec-Fetch-Site") == "cross-site" && !origin_ok;
      if (foreign_origin || cross_site) {
        answer(err("拒绝跨站请求", 403), out);
        return;
      }
    }
    if (origin_ok) {
      out.set_header("Access-Control-Allow-Origin", origin);
      out.set_header("Vary", "Origin");
    }
    // A preflight from an allowed origin gets 204 and echoes the requested headers, or a default
    // list when none were asked for.
    if (in.method == "OPTIONS") {
      if (origin_ok) {
        out.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, PATCH, OPTIONS");
        std::string req_headers = in.get_header_value("Access-Control-Request-Headers");
        out.set_header("Access-Control-Allow-Headers",
                       req_headers.empty() ? "Authorization, Content-Type, X-Marlo-Locale" : req_headers);
        out.set_header("Access-Control-Max-Age", "600");
        out.status = 204;
        return;
      }
      std::string allow;
      for (const auto& m : router.allowed_methods(in.path)) allow += (allow.empty() ? "" : ", ") + m;
      // No route matches the path, so the router gives its usual 404.
      if (allow.empty()) {
        Request req = to_request(in);
        answer(router.handle(req), out);
        return;
      }
      // HEAD and OPTIONS are added here because allowed_methods leaves them out.
      out.set_header("Allow", allow + ", HEAD, OPTIONS");
      out.status = 200;
      return;
    }
    Request req = to_request(in);
    answer(router.handle(req), out);
  }

  bool allowed_host(const std::string& host) const {
    for (const auto& h : hosts)
      if (iequals(h, host)) return true;
    return false;
  }
  bool allowed_origin(const std::string& origin) const {
    for (const auto& o : origins)
      if (iequals(o, origin)) return true;
    return false;
  }
};

Server::Server(const Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(options))) {
  auto& svr = impl_->svr;
  // Each listen gets a ThreadPerConnection instead of the library's default pool.
  svr.new_task_queue = [] { return new ThreadPerConnection(); };
  svr.set_tcp_nodelay(true);
  svr.set_keep_alive_timeout(5);
  svr.set_keep_alive_max_count(1000);
  svr.set_read_timeout(30, 0);
  svr.set_write_timeout(30, 0);
  svr.set_payload_max_length(512ull * 1024 * 1024);
  keep_request_bodies_raw(svr);
  auto handler = [this](const httplib::Request& in, httplib::Response& out) { impl_->dispatch(in, out); };
  // Catch-all patterns send every method to dispatch, so the router alone decides matches, 404 and
  // 405.
  svr.Get(".*", handler);
  svr.Post(".*", handler);
  svr.Put(".*", handler);
  svr.Delete(".*", handler);
  svr.Patch(".*", handler);
  svr.Options(".*", handler);
  // An exception that escapes dispatch still gets the JSON error envelope with status 500.
  svr.set_exception_handler([](const httplib::Request&, httplib::Response& out, std::exception_ptr ep) {
    std::string msg = "RuntimeError";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      msg = e.what();
    } catch (...) {
    }
    Response r = err(msg, 500);
    out.status = r.status;
    out.set_content(r.body, r.content_type);
  });
}

Server::~Server() { stop(); }

int Server::bind() {
  auto& o = impl_->options;
  int p;
  // With port 0, the library picks a free port and returns it.
  if (o.port == 0) {
    p = impl_->svr.bind_to_any_port(o.host);
  } else {
    p = impl_->svr.bind_to_port(o.host, o.port) ? o.port : -1;
  }
  if (p <= 0) throw std::runtime_error("无法监听 " + o.host + ":" + std::to_string(o.port));
  impl_->port = p;
  // The allow lists depend on the real port, so the Host and Origin checks work only after bind.
  impl_->compute_allowed(p);
  return p;
}

void Server::serve() { impl_->svr.listen_after_bind(); }
void Server::stop() {
  // stop is skipped when the server is not running, so the destructor can call it after an
  // explicit stop.
  if (impl_->svr.is_running()) impl_->svr.stop();
}
int Server::port() const { return impl_->port; }
bool Server::running() const { return impl_->svr.is_running(); }
bool Server::host_allowed(const std::string& host) const { return impl_->allowed_host(host); }
bool Server::origin_allowed(const std::string& origin) const { return impl_->allowed_origin(origin); }

}  // namespace marlo::http
