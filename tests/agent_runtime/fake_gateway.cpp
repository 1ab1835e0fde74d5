/*
 * Runs a loopback HTTP server on a background thread. It answers chat-completion posts from a
 * queue of scripted replies, answers the skills GET from a settable status and body, and records
 * every request it receives. Tests push replies and read the recordings through the public
 * methods, which share one mutex with the server handlers. Each reply is a list of byte pieces,
 * and each chunked-provider call writes one piece, so a stream can be cut at any byte, stalled
 * before a chosen piece, or left without its final chunk. The constructor returns only once the
 * server reports running. The destructor raises the stopping flag so stalls end early, then stops
 * the server and joins the thread.
 */
#include "agent_runtime/fake_gateway.hpp"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "core/base64.hpp"

namespace marlo::testing {

// The data line is followed by a blank line, which ends the server-sent event.
std::string sse_frame(const Json& chunk) { return "data: " + dump_json(chunk) + "\n\n"; }

// Builds a chunk with exactly one choice at index 0.
Json delta_chunk(const Json& delta, const std::string& finish_reason, const std::string& id) {
  Json choice = Json{{"index", 0}, {"delta", delta}, {"finish_reason", nullptr}};
  // finish_reason stays JSON null unless a non-empty reason is given, so the empty default marks a
  // chunk in the middle of a stream.
  if (!finish_reason.empty()) choice["finish_reason"] = finish_reason;
  return Json{{"id", id}, {"object", "chat.completion.chunk"}, {"choices", Json::array({choice})}};
}

std::vector<std::string> cut_pieces(const std::string& bytes, size_t size) {
  std::vector<std::string> out;
  // A size of zero means one piece holding everything. Example: 10 bytes with size 0 give one
  // 10-byte piece, and with size 4 they give pieces of 4, 4 and 2. Empty input with size 0 sets
  // size to 1, but the loop never runs, so the result is empty.
  if (size == 0) size = bytes.size() ? bytes.size() : 1;
  for (size_t i = 0; i < bytes.size(); i += size) out.push_back(bytes.substr(i, size));
  return out;
}

// All frames and the optional [DONE] event are joined before cutting, so piece boundaries fall
// anywhere in the bytes, including inside a frame or a multi-byte character.
GatewayReply GatewayReply::sse(const std::vector<Json>& chunks, size_t piece_size, bool done) {
  std::string all;
  for (const auto& c : chunks) all += sse_frame(c);
  if (done) all += "data: [DONE]\n\n";
  GatewayReply r;
  r.pieces = cut_pieces(all, piece_size);
  return r;
}

GatewayReply GatewayReply::json(const Json& body, int status) {
  GatewayReply r;
  r.status = status;
  r.content_type = "application/json";
  // The whole JSON body goes out as a single piece; stall and drop keep their defaults.
  r.pieces = {dump_json(body)};
  return r;
}

// Holds the state shared by the server thread and the test thread. mu guards the reply queue, the
// skills status and body, and the recording list; stopping is atomic because the content provider
// reads it without the lock.
struct FakeGateway::Impl {
  httplib::Server svr;
  std::thread thread;
  int port = 0;
  mutable std::mutex mu;
  std::deque<GatewayReply> replies;
  int skills_status = 200;
  std::string skills_body = R"({"code":200,"data":{"skills":{}}})";
  std::vector<RecordedRequest> recorded;
  std::atomic<bool> stopping{false};

  // Copies the request before locking, so only the append happens under mu.
  RecordedRequest record(const httplib::Request& in) {
    RecordedRequest rec;
    rec.method = in.method;
    rec.path = in.path;
    rec.target = in.target;
    for (const auto& [k, v] : in.headers) rec.headers.add(k, v);
    rec.body = in.body;
    std::lock_guard<std::mutex> g(mu);
    recorded.push_back(rec);
    return rec;
  }
};

FakeGateway::FakeGateway() : impl_(std::make_unique<Impl>()) {
  Impl* im = impl_.get();
  im->svr.Post("/api/llm/chat/completions", [im](const httplib::Request& in, httplib::Response& out) {
    // Records the request first, so a request answered with the no-reply error still shows up in
    // requests().
    im->record(in);
    GatewayReply reply;
    {
      std::lock_guard<std::mutex> g(im->mu);
      // An empty queue gives a 500 JSON error instead of blocking, and the client sees it as an
      // HTTP failure.
      if (im->replies.empty()) {
        reply = GatewayReply::json(Json{{"error", "no scripted reply"}}, 500);
      } else {
        reply = std::move(im->replies.front());
        im->replies.pop_front();
      }
    }
    out.status = reply.status;
    // One request per connection: a stopped fake never waits on idle keep-alive.
    out.set_header("Connection", "close");
    // The reply and a piece cursor live in shared pointers because the provider below is called
    // again and again after this handler has returned.
    auto r = std::make_shared<GatewayReply>(std::move(reply));
    auto next = std::make_shared<size_t>(0);
    // Each call writes at most one piece, so the client receives the pieces as separate writes.
    // The offset argument is ignored in favour of the cursor.
    out.set_chunked_content_provider(r->content_type, [im, r, next](size_t, httplib::DataSink& sink) {
      // The default stall_before is the largest size_t, which the cursor never reaches, so nothing
      // stalls unless a test sets it. The wait polls every 10 ms so that the destructor's stopping
      // flag can cut it short.
      if (*next == r->stall_before) {
        const auto until = std::chrono::steady_clock::now() + r->stall;
        while (!im->stopping && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (*next < r->pieces.size()) {
        const std::string& p = r->pieces[(*next)++];
        return sink.write(p.data(), p.size());
      }
      if (r->drop) return false;  // the connection closes without the last chunk
      sink.done();
      return true;
    });
  });
  // The status and body are read under mu, so a set_skills call from the test thread cannot mix
  // old and new values in one response.
  im->svr.Get("/api/agent/skills", [im](const httplib::Request& in, httplib::Response& out) {
    im->record(in);
    std::lock_guard<std::mutex> g(im->mu);
    out.status = im->skills_status;
    out.set_header("Connection", "close");
    out.set_content(im->skills_body, "application/json");
  });
  // Binds to a free loopback port before the thread starts, so port() is valid as soon as the
  // constructor returns.
  im->port = im->svr.bind_to_any_port("127.0.0.1");
  // The constructor then waits until the server thread is serving, so a request sent right after
  // construction is not refused.
  im->thread = std::thread([im] { im->svr.listen_after_bind(); });
  while (!im->svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeGateway::~FakeGateway() {
  // stopping is set before stop(), so a provider in a stall wakes within about 10 ms and the join
  // does not wait out the whole stall.
  impl_->stopping = true;
  impl_->svr.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int FakeGateway::port() const { return impl_->port; }
std::string FakeGateway::base() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
std::string FakeGateway::url() const { return base() + "/api/llm"; }

// Replies are taken in the order pushed, one per chat-completions request.
void FakeGateway::push(GatewayReply reply) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->replies.push_back(std::move(reply));
}

void FakeGateway::set_skills(int status, std::string body) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->skills_status = status;
  impl_->skills_body = std::move(body);
}

void FakeGateway::set_skills_ok(const std::vector<std::pair<std::string, std::string>>& skills) {
  Json s = Json::object();
  // Each skill's text is base64-encoded under content. If a name appears twice, the later text
  // wins because s[name] overwrites.
  for (const auto& [name, text] : skills) s[name] = Json{{"content", base64_encode(text)}};
  set_skills(200, dump_json(Json{{"code", 200}, {"msg", "ok"}, {"data", Json{{"skills", s}}}}));
}

std::vector<RecordedRequest> FakeGateway::requests(const std::string& path) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  // An empty path returns every recorded request; any other path keeps only exact matches. Copies
  // are returned, so the server can keep recording while the caller reads.
  if (path.empty()) return impl_->recorded;
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->recorded)
    if (r.path == path) out.push_back(r);
  return out;
}

size_t FakeGateway::pending() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  // Counts the replies not yet taken, which lets a test confirm that every scripted reply was
  // requested.
  return impl_->replies.size();
}

}  // namespace marlo::testing
