/*
 * Talks to a chat-completions endpoint over libcurl and turns its answer into an assistant
 * Message. post runs one HTTP exchange on a multi handle, polling every 50 ms so that cancellation
 * and the idle time-out are checked, and passes status and body to an Exchange through the header
 * and body callbacks. stream feeds the body to an SSE parser, turns each event into a ModelChunk
 * with parse_stream_chunk and gathers text, reasoning and tool-call fragments, the last through
 * ToolCallAssembler. complete buffers the whole body and reads choices[0].message. Failures
 * surface as ModelError subclasses, with connection errors classed by curl's result and whether
 * the request went out.
 */
#include "agent/runtime/model_client.hpp"

#include <curl/curl.h>

#include <exception>
#include <stdexcept>
#include <mutex>
#include <random>

#include "agent/runtime/sse.hpp"
#include "core/log.hpp"

namespace marlo::agent::runtime {

std::string random_hex(size_t digits) {
  // Each thread seeds its own generator once, so concurrent callers share no generator state.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(digits);
  while (out.size() < digits) {
    // Each 64-bit draw yields 16 digits, lowest nibble first; 24 digits take two draws and use 8
    // digits of the second.
    auto v = rng();
    for (int i = 0; i < 16 && out.size() < digits; ++i, v >>= 4) out += hex[v & 15];
  }
  return out;
}

// Kind::other shares the type name of a connect failure.
const char* ModelConnectionError::type_name() const {
  switch (kind) {
    case Kind::connect: return "APIConnectionError";
    case Kind::idle_timeout: return "APITimeoutError";
    case Kind::dropped: return "RemoteProtocolError";
    default: return "APIConnectionError";
  }
}

// what() carries at most the first 1000 characters of the body, while body keeps all of it.
ModelHttpError::ModelHttpError(int status, std::string body_text)
    : ModelError("HTTP " + std::to_string(status) + ": " + body_text.substr(0, 1000)),
      status(status),
      body(std::move(body_text)) {}

// ---- assembly ----------------------------------------------------------------

void ToolCallAssembler::add(const ToolCallChunk& c) {
  // Chooses the call a fragment belongs to: by index when it has one, else by id, else the last
  // call. new_slot appends a call and points its index at it, so later fragments with that index
  // continue the newest call there.
  ToolCall* slot = nullptr;
  auto new_slot = [&](int index) {
    calls_.push_back(ToolCall{});
    if (index >= 0) {
      bool found = false;
      for (auto& [i, pos] : by_index_)
        if (i == index) {
          pos = calls_.size() - 1;
          found = true;
        }
      if (!found) by_index_.emplace_back(index, calls_.size() - 1);
    }
    return &calls_.back();
  };
  if (c.index >= 0) {
    for (auto& [i, pos] : by_index_)
      if (i == c.index) slot = &calls_[pos];
    if (slot && !c.id.empty() && !slot->id.empty() && c.id != slot->id) {
      // Same index, other id: a further call from a gateway that numbers
      // every call 0. A repeat of the same id is just a continuation.
      slot = new_slot(c.index);
    }
    if (!slot) slot = new_slot(c.index);
  } else if (!c.id.empty()) {
    // Without an index, an id seen before continues that call; an unseen id starts a call that no
    // index maps to.
    for (auto& call : calls_)
      if (call.id == c.id) slot = &call;
    if (!slot) slot = new_slot(-1);
  } else {
    // A fragment with neither index nor id continues the last call, or starts the first one.
    slot = calls_.empty() ? new_slot(-1) : &calls_.back();
  }
  // The first non-empty id sticks; a different id arriving later for this slot is not stored.
  if (slot->id.empty()) slot->id = c.id;
  // Example: names "read" then "_file" before any arguments give "read_file". A repeat of the
  // whole name is not appended, and a different name arriving after arguments have started is
  // dropped.
  if (!c.name.empty() && slot->name != c.name) {
    if (slot->name.empty()) slot->name = c.name;
    else if (slot->arguments.empty()) slot->name += c.name;  // a name streamed in pieces
  }
  slot->arguments += c.arguments;
}

std::vector<ToolCall> ToolCallAssembler::finish() {
  std::vector<ToolCall> out;
  for (auto& call : calls_) {
    // Slots with nothing in them are dropped, and the assembler is emptied so it can serve the
    // next completion.
    if (call.name.empty() && call.arguments.empty() && call.id.empty()) continue;
    if (call.id.empty()) call.id = "call_" + random_hex(24);
    out.push_back(std::move(call));
  }
  calls_.clear();
  by_index_.clear();
  return out;
}

namespace {

// Takes "message", then "msg", of an error object, else its JSON text.
std::string error_text(const Json& err) {
  if (err.is_string()) return err.get<std::string>();
  if (err.is_object()) {
    std::string msg = json_string(err, "message");
    if (msg.empty()) msg = json_string(err, "msg");
    if (!msg.empty()) return msg;
  }
  return dump_json(err);
}

constexpr std::size_t PLAIN_BODY_CAP = 65536;

// A streamed call answered with HTTP 200 but no stream at all: a gateway
// that refuses in its envelope ({"code": 401, "msg": "未登录或 Token 已过期"})
// or sends an error object. The body's own text is kept so that the caller
// can show it; an empty body stays a dropped connection.
void throw_plain_answer(const std::string& body) {
  // Example: {"code": 401, "msg": "expired"} gives "gateway refused (code 401): expired". An
  // object with an error field gives ModelStreamError. Text that is not a JSON object, or an
  // object with none of msg, message or code, is reported as not a stream.
  std::optional<Json> data = try_parse_json(body);
  if (!data || !data->is_object()) {
    // Returning without throwing lets stream report a whitespace-only body as a dropped stream.
    if (body.find_first_not_of(" \t\r\n") == std::string::npos) return;
    throw ModelResponseError("gateway answer is not a stream: " + body.substr(0, 200), body);
  }
  if (data->contains("error") && !(*data)["error"].is_null())
    throw ModelStreamError((*data)["error"], "gateway error: " + error_text((*data)["error"]));
  std::string msg = json_string(*data, "msg");
  if (msg.empty()) msg = json_string(*data, "message");
  if (msg.empty() && !data->contains("code"))
    throw ModelResponseError("gateway answer is not a stream: " + body.substr(0, 200), body);
  const std::string code = data->contains("code") ? dump_json((*data)["code"]) : std::string("?");
  throw ModelResponseError("gateway refused (code " + code + "): " + (msg.empty() ? body.substr(0, 200) : msg), body);
}

}  // namespace

// Only the first choice is read, and only a payload that is not an object gives nullopt; any
// object yields a chunk, possibly an empty one.
std::optional<ModelChunk> parse_stream_chunk(const Json& data) {
  if (!data.is_object()) return std::nullopt;
  if (data.contains("error") && !data["error"].is_null()) {
    throw ModelStreamError(data["error"], "stream error: " + error_text(data["error"]));
  }
  ModelChunk chunk;
  chunk.id = json_string(data, "id");
  if (data.contains("usage") && data["usage"].is_object()) chunk.usage = data["usage"];
  const Json* choices = data.contains("choices") && data["choices"].is_array() ? &data["choices"] : nullptr;
  if (choices && !choices->empty()) {
    const Json& ch = (*choices)[0];
    if (ch.is_object()) {
      if (ch.contains("finish_reason")) chunk.finish_reason = json_string(ch, "finish_reason");
      // A chunk that carries a whole message instead of a delta is read the same way.
      const Json& delta = ch.contains("delta") && ch["delta"].is_object() ? ch["delta"]
                          : ch.contains("message") && ch["message"].is_object() ? ch["message"]
                                                                               : Json::object();
      if (delta.contains("content")) {
        const Json& c = delta["content"];
        if (c.is_string()) chunk.content = c.get<std::string>();
        else if (c.is_array())
          for (const auto& part : c)
            if (part.is_object() && part.value("type", "") == "text") chunk.content += json_string(part, "text");
      }
      if (delta.contains("reasoning_content")) chunk.reasoning = json_string(delta, "reasoning_content");
      if (chunk.reasoning.empty() && delta.contains("reasoning")) chunk.reasoning = json_string(delta, "reasoning");
      if (delta.contains("tool_calls") && delta["tool_calls"].is_array()) {
        for (const auto& tc : delta["tool_calls"]) {
          if (!tc.is_object()) continue;
          ToolCallChunk c;
          // An index that is missing or not an integer stays -1, which makes ToolCallAssembler
          // match the fragment by id or continue the last call.
          if (tc.contains("index") && tc["index"].is_number_integer()) c.index = tc["index"].get<int>();
          c.id = json_string(tc, "id");
          if (tc.contains("function") && tc["function"].is_object()) {
            const Json& fn = tc["function"];
            c.name = json_string(fn, "name");
            if (fn.contains("arguments")) {
              // Arguments sent as a JSON value are serialised; null counts as no text.
              c.arguments = fn["arguments"].is_string() ? fn["arguments"].get<std::string>()
                            : fn["arguments"].is_null() ? std::string()
                                                        : dump_json(fn["arguments"]);
            }
          }
          chunk.tool_calls.push_back(std::move(c));
        }
      }
    }
  }
  return chunk;
}

// ---- transport ---------------------------------------------------------------

namespace {

// One process-wide share lets every transfer reuse DNS results, open connections and TLS sessions.
// libcurl calls lock and unlock with the kind of data it touches, and each kind has its own mutex.
struct Share {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  Share() {
    // curl_global_init runs here, before any handle exists, because shared() builds this object on
    // first use.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  static void lock(CURL*, curl_lock_data d, curl_lock_access, void* self) { static_cast<Share*>(self)->locks[d].lock(); }
  static void unlock(CURL*, curl_lock_data d, void* self) { static_cast<Share*>(self)->locks[d].unlock(); }
};

Share& shared() {
  static Share* s = new Share();  // lives for the process (workers may run at exit)
  return *s;
}

using SteadyClock = std::chrono::steady_clock;

struct Exchange {
  std::function<void(std::string_view)> on_body;  // only for status 200
  int status = 0;
  std::string error_body;  // body of a non-200 answer (capped)
  std::exception_ptr failure;
  SteadyClock::time_point last_activity = SteadyClock::now();
};

// Each status line sets the status from the three characters after its first space, so "HTTP/2
// 200" and "HTTP/1.1 200 OK" both give 200, and a later status line replaces an earlier one. Every
// header also counts as activity for the idle time-out.
size_t header_cb(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  x->last_activity = SteadyClock::now();
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) x->status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
  }
  return size * n;
}

size_t body_cb(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  x->last_activity = SteadyClock::now();
  std::string_view piece(data, size * n);
  // A body with a status other than 200 goes only into error_body, capped at 64 KiB, and is never
  // passed to on_body.
  if (x->status != 200) {
    if (x->error_body.size() < 65536) x->error_body.append(piece.substr(0, 65536 - x->error_body.size()));
    return size * n;
  }
  try {
    x->on_body(piece);
  } catch (...) {
    x->failure = std::current_exception();
    return 0;  // abort the transfer; the failure is rethrown after it
  }
  return size * n;
}

// POSTs `body` and hands the answer to the exchange. Returns after the whole
// answer; throws ModelConnectionError / CancelledError / the callback's own.
void post(const ModelSettings& s, const std::string& url, const std::string& body, bool stream, Exchange& x,
          const CancelToken* cancel) {
  Share& sh = shared();
  CURL* easy = curl_easy_init();
  // A multi handle around the single transfer lets the loop below regain control between reads to
  // check cancellation and silence.
  CURLM* multi = curl_multi_init();
  if (!easy || !multi) {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    throw ModelConnectionError(ModelConnectionError::Kind::other, "curl init failed");
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, stream ? "Accept: text/event-stream" : "Accept: application/json");
  if (!s.api_key.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + s.api_key).c_str());
  for (const auto& [name, value] : s.headers) {
    // libcurl sends a header given as "Name;" with an empty value, whereas "Name:" would remove
    // that header.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }
  // An empty Expect removes the header libcurl adds to larger POSTs, so the body goes out without
  // waiting for a 100 answer.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(easy, CURLOPT_SHARE, sh.share);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // No signals are used for time-outs, which keeps the transfer usable from several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  // An empty proxy and a no-proxy list of "*" keep libcurl from using any proxy, including one
  // named in the environment.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // libcurl does not copy POSTFIELDS, so body must stay alive until post returns; it is a
  // reference held by the caller for that whole time.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, header_cb);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, body_cb);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &x);
  // Only connecting has a curl time-out; the answer as a whole has none, and silence is handled by
  // the idle check in the loop.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  curl_multi_add_handle(multi, easy);

  CURLcode result = CURLE_OK;
  bool done = false, cancelled = false, idle = false;
  x.last_activity = SteadyClock::now();
  while (!done) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    // running == 0 without a DONE message also ends the loop, leaving result as CURLE_OK.
    if (done || running == 0) {
      done = true;
      break;
    }
    if (cancel && cancel->cancelled()) {
      cancelled = true;
      break;
    }
    if (s.idle_timeout.count() > 0 && SteadyClock::now() - x.last_activity > s.idle_timeout) {
      idle = true;
      break;
    }
    // Waits at most 50 ms for socket activity, which bounds how late a cancel or an idle time-out
    // is noticed.
    curl_multi_poll(multi, nullptr, 0, 50, nullptr);
  }
  long request_bytes = 0;
  // Read before cleanup. Zero bytes sent means the silence came before the request went out, so it
  // is reported as a connect failure rather than an idle time-out.
  curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &request_bytes);
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);

  // A callback's exception takes precedence, since the abort it caused also makes curl report a
  // write error.
  if (x.failure) std::rethrow_exception(x.failure);
  if (cancelled) throw CancelledError();
  using K = ModelConnectionError::Kind;
  if (idle) {
    throw ModelConnectionError(request_bytes == 0 ? K::connect : K::idle_timeout,
                               "no data from the model gateway for " +
                                   std::to_string(s.idle_timeout.count()) + " ms");
  }
  if (result == CURLE_OK) return;
  std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
  switch (result) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
      throw ModelConnectionError(K::connect, text);
    case CURLE_OPERATION_TIMEDOUT:
      // A curl time-out can only come from connecting, as no other curl time-out is set; it is
      // classed by whether the request was sent.
      throw ModelConnectionError(request_bytes == 0 ? K::connect : K::idle_timeout, text);
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
      throw ModelConnectionError(K::dropped, text);
    default:
      throw ModelConnectionError(K::other, text);
  }
}

}  // namespace

// ---- client ------------------------------------------------------------------

namespace {
// The NUL is counted in the view's length so that it is searched for too.
bool breaks_header_line(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }
}  // namespace

ModelClient::ModelClient(ModelSettings settings) : settings_(std::move(settings)) {
  while (!settings_.base_url.empty() && settings_.base_url.back() == '/') settings_.base_url.pop_back();
  if (breaks_header_line(settings_.api_key))
    throw std::invalid_argument("model client: the API key holds CR, LF or NUL");
  for (const auto& [name, value] : settings_.headers) {
    if (name.empty() || breaks_header_line(name) || name.find_first_of(": \t") != std::string::npos)
      throw std::invalid_argument("model client: invalid header name");
    if (breaks_header_line(value))
      throw std::invalid_argument("model client: the value of header " + name + " holds CR, LF or NUL");
  }
}

std::string ModelClient::url() const { return settings_.base_url + "/chat/completions"; }

Json ModelClient::request_body(const ModelRequest& request, bool stream) const {
  Json body = Json::object();
  body["model"] = settings_.model;
  Json msgs = Json::array();
  for (const auto& m : request.messages) msgs.push_back(to_request_json(m));
  body["messages"] = std::move(msgs);
  if (settings_.temperature) body["temperature"] = *settings_.temperature;
  if (settings_.max_tokens) body["max_tokens"] = *settings_.max_tokens;
  if (request.tools.is_array() && !request.tools.empty()) body["tools"] = request.tools;
  body["stream"] = stream;
  // include_usage asks for a final usage chunk, which parse_stream_chunk copies into
  // ModelChunk::usage.
  if (stream) body["stream_options"] = Json{{"include_usage", true}};
  // The two extra bodies are merged last, request after settings. A per-call key therefore beats a
  // settings key, and either can replace model, messages or stream set above.
  for (const auto& [k, v] : settings_.extra_body.items()) body[k] = v;
  for (const auto& [k, v] : request.extra_body.items()) body[k] = v;
  return body;
}

Message ModelClient::stream(const ModelRequest& request, const std::function<void(const ModelChunk&)>& on_chunk,
                            const CancelToken* cancel) const {
  Message out;
  out.role = "assistant";
  std::string content;
  ToolCallAssembler calls;
  bool finished = false;  // [DONE] seen
  bool got_finish_reason = false;
  bool saw_event = false;
  std::string plain_body;  // the answer's first bytes while it shows no stream event
  // Runs for each SSE event while post is still running. Anything it throws is caught in body_cb,
  // aborts the transfer and is rethrown by post.
  SseParser parser([&](const SseEvent& ev) {
    saw_event = true;
    // [DONE] marks the end; later body pieces are no longer fed to the parser.
    if (ev.data == "[DONE]") {
      finished = true;
      return;
    }
    std::optional<Json> data = try_parse_json(ev.data);
    if (ev.event == "error") {
      Json err = data ? *data : Json(ev.data);
      if (err.is_object() && err.contains("error")) err = err["error"];
      throw ModelStreamError(err, "stream error: " + error_text(err));
    }
    if (!data) {
      log::warn("model", "skipped a stream event that is not JSON ({} bytes)", ev.data.size());
      return;
    }
    std::optional<ModelChunk> chunk = parse_stream_chunk(*data);
    if (!chunk) return;
    // The first chunk that carries an id names the message.
    if (out.id.empty()) out.id = chunk->id;
    content += chunk->content;
    out.reasoning += chunk->reasoning;
    for (const auto& tc : chunk->tool_calls) calls.add(tc);
    if (!chunk->finish_reason.empty()) {
      out.finish_reason = chunk->finish_reason;
      got_finish_reason = true;
    }
    if (on_chunk) on_chunk(*chunk);
  });
  Exchange x;
  x.on_body = [&](std::string_view piece) {
    // Until the first event, the first 64 KiB of the body are kept so that a non-stream answer can
    // be reported with its own text.
    if (!saw_event && plain_body.size() < PLAIN_BODY_CAP)
      plain_body.append(piece.substr(0, PLAIN_BODY_CAP - plain_body.size()));
    if (!finished) parser.feed(piece);
  };
  const std::string body = dump_json(request_body(request, true));
  post(settings_, url(), body, true, x, cancel);
  if (x.status != 200) throw ModelHttpError(x.status, x.error_body);
  if (!finished) parser.finish();
  // An answer with no events at all is examined as a plain body; if that returns, the next check
  // reports a dropped stream.
  if (!saw_event) throw_plain_answer(plain_body);
  // Either [DONE] or a finish_reason counts as a complete stream, so a gateway that sends only one
  // of them is still accepted.
  if (!finished && !got_finish_reason) {
    throw ModelConnectionError(ModelConnectionError::Kind::dropped, "the model stream ended before it was complete");
  }
  out.content = std::move(content);
  out.tool_calls = calls.finish();
  return out;
}

Message ModelClient::complete(const ModelRequest& request, const CancelToken* cancel) const {
  std::string answer;
  Exchange x;
  x.on_body = [&](std::string_view piece) { answer.append(piece); };
  const std::string body = dump_json(request_body(request, false));
  post(settings_, url(), body, false, x, cancel);
  if (x.status != 200) throw ModelHttpError(x.status, x.error_body);
  // The whole body is buffered and parsed only once the transfer is over.
  std::optional<Json> data = try_parse_json(answer);
  if (!data || !data->is_object()) {
    throw ModelResponseError("gateway answer is not JSON: " + answer.substr(0, 200));
  }
  if (data->contains("error") && !(*data)["error"].is_null()) {
    throw ModelStreamError((*data)["error"], "gateway error: " + error_text((*data)["error"]));
  }
  const Json& choices = data->value("choices", Json());
  if (!choices.is_array() || choices.empty() || !choices[0].is_object() || !choices[0].contains("message") ||
      !choices[0]["message"].is_object()) {
    throw ModelResponseError("gateway answer has no choices[0].message: " + dump_json(*data).substr(0, 200));
  }
  Message m = from_json(choices[0]["message"]);
  // The role is set here because from_json takes it from the message object, which may lack it.
  m.role = "assistant";
  m.id = json_string(*data, "id");
  if (choices[0].contains("finish_reason")) m.finish_reason = json_string(choices[0], "finish_reason");
  // Calls without an id get one as in streaming, so that tool results can name their call.
  for (auto& call : m.tool_calls)
    if (call.id.empty()) call.id = "call_" + random_hex(24);
  return m;
}

}  // namespace marlo::agent::runtime
