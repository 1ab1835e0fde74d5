// POST /api/llm/chat/completions: the OpenAI-compatible model gateway.
//
// By default a scripted model answers: it is deterministic and says plainly
// that it is simulated. It echoes a short summary of the last user message;
// when the request offers tools and the user names one of them (as a word),
// it calls that tool once; after a tool result it summarises the result.
// Streaming answers are `data:` SSE chunks (reasoning, content or tool-call
// deltas, the finish reason, a usage chunk when asked, then `[DONE]`).
//
// With an upstream configured the request is relayed instead to
// <upstream>/chat/completions with the configured key, and the answer
// (status, content type and body) passes through piece by piece as it
// arrives. The key never reaches a log or an answer.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/utf8.hpp"
#include "devcloud_routes.hpp"
#include "net/http_client.hpp"

namespace marlo::devcloud::detail {

namespace {

constexpr const char* SIMULATED_MODEL = "devcloud-simulated";
constexpr const char* LABEL = "[模拟模型] ";

std::string hex_digest(std::string_view s) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 60; i >= 0; i -= 4) out += hex[(h >> i) & 15];
  return out;
}

// The text of a message's content: a string, or the "text" of its text parts.
std::string text_of(const Json& message) {
  if (!message.is_object() || !message.contains("content")) return "";
  const Json& c = message["content"];
  if (c.is_string()) return c.get<std::string>();
  std::string out;
  if (c.is_array())
    for (const auto& part : c)
      if (part.is_object() && json_string(part, "type") == "text") out += json_string(part, "text");
  return out;
}

// White space runs become one space; at most `chars` characters, with "…"
// when cut.
std::string summary(const std::string& text, std::size_t chars) {
  std::string flat;
  bool space = false;
  for (char c : utf8::trim(text)) {
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      space = true;
      continue;
    }
    if (space && !flat.empty()) flat += ' ';
    space = false;
    flat += c;
  }
  std::string cut = utf8::cut(flat, chars);
  return cut.size() < flat.size() ? cut + "…" : cut;
}

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// `name` occurs in `text` as a whole word.
bool names(const std::string& text, const std::string& name) {
  for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
    const bool before = at == 0 || !word_char(text[at - 1]);
    const size_t end = at + name.size();
    if (before && (end >= text.size() || !word_char(text[end]))) return true;
  }
  return false;
}

// The first word of the text that starts with '/', without trailing
// punctuation ("/skills/a/SKILL.md。" gives "/skills/a/SKILL.md").
std::string first_path(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '/' || (i > 0 && static_cast<unsigned char>(text[i - 1]) < 0x80 && text[i - 1] != ' ' &&
                           text[i - 1] != '\t' && text[i - 1] != '\n' && text[i - 1] != '"' && text[i - 1] != '\''))
      continue;
    size_t end = i;
    while (end < text.size() && static_cast<unsigned char>(text[end]) < 0x80 && text[end] != ' ' &&
           text[end] != '\n' && text[end] != '\t' && text[end] != '"' && text[end] != '\'' && text[end] != ',')
      ++end;
    std::string path = text.substr(i, end - i);
    while (path.size() > 1 && (path.back() == '.' || path.back() == '?' || path.back() == '!' || path.back() == ')'))
      path.pop_back();
    return path;
  }
  return "";
}

struct ScriptedCall {
  std::string name, arguments;
};

// Arguments for a tool named by the user, from its JSON schema: properties
// whose name mentions "path" get the first path in the message, other
// required strings get the message itself. nullopt when a required
// argument cannot be filled that way.
std::optional<std::string> arguments_for(const Json& tool, const std::string& text) {
  const Json fn = tool.value("function", Json::object());
  const Json params = fn.is_object() ? fn.value("parameters", Json::object()) : Json::object();
  const Json props = params.is_object() ? params.value("properties", Json::object()) : Json::object();
  const Json required = params.is_object() ? params.value("required", Json::array()) : Json::array();
  auto is_required = [&](const std::string& key) {
    if (!required.is_array()) return false;
    for (const auto& r : required)
      if (r.is_string() && r.get<std::string>() == key) return true;
    return false;
  };
  Json args = Json::object();
  const std::string path = first_path(text);
  if (props.is_object()) {
    for (const auto& [key, schema] : props.items()) {
      const bool string_type = schema.is_object() && json_string(schema, "type") == "string";
      if (!string_type) continue;
      if (key.find("path") != std::string::npos) {
        if (!path.empty()) args[key] = path;
      } else if (is_required(key)) {
        args[key] = text;
      }
    }
  }
  if (required.is_array())
    for (const auto& r : required)
      if (!r.is_string() || !args.contains(r.get<std::string>())) return std::nullopt;
  return dump_json(args);
}

struct ScriptedReply {
  std::string id, reasoning, content, finish_reason = "stop";
  std::optional<ScriptedCall> call;
  std::string call_id;
  Json usage;
};

ScriptedReply script(const Json& body) {
  const Json& messages = body["messages"];
  const Json& last = messages.back();
  const std::string role = json_string(last, "role");
  ScriptedReply r;
  const std::string digest = hex_digest(dump_json(messages));
  r.id = "chatcmpl-devcloud-" + digest;
  r.call_id = "call_" + digest + "00000000";

  if (role == "tool") {
    std::string tool = json_string(last, "name");
    const std::string call_id = json_string(last, "tool_call_id");
    for (const auto& m : messages)
      if (tool.empty() && m.is_object() && m.contains("tool_calls") && m["tool_calls"].is_array())
        for (const auto& c : m["tool_calls"])
          if (c.is_object() && json_string(c, "id") == call_id && c.contains("function") && c["function"].is_object())
            tool = json_string(c["function"], "name");
    const std::string result = text_of(last);
    r.reasoning = "模拟推理: 工具已返回, 把结果概括给用户.";
    r.content = std::string(LABEL) + "工具 " + (tool.empty() ? "(未知)" : tool) + " 返回了 " +
                std::to_string(utf8::length(result)) + " 个字符, 开头是: 「" + summary(result, 60) +
                "」. 这是 marlo-devcloud 的模拟回答, 没有接入真实模型.";
  } else {
    std::string asked;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it)
      if (json_string(*it, "role") == "user") {
        asked = text_of(*it);
        break;
      }
    const Json tools = body.value("tools", Json::array());
    if (role == "user" && tools.is_array()) {
      for (const auto& tool : tools) {
        if (!tool.is_object() || !tool.contains("function") || !tool["function"].is_object()) continue;
        const std::string name = json_string(tool["function"], "name");
        if (name.empty() || !names(asked, name)) continue;
        if (auto args = arguments_for(tool, asked)) {
          r.call = ScriptedCall{name, *args};
          r.reasoning = "模拟推理: 用户点名要用 " + name + ", 调用一次.";
          r.finish_reason = "tool_calls";
          break;
        }
      }
    }
    if (!r.call) {
      r.reasoning = "模拟推理: 复述用户的问题.";
      r.content = std::string(LABEL) + "收到你的消息 (" + std::to_string(utf8::length(utf8::trim(asked))) +
                  " 个字): 「" + summary(asked, 40) +
                  "」. 这是 marlo-devcloud 的模拟回答, 没有接入真实模型; 设置 MARLO_DEVCLOUD_LLM_UPSTREAM "
                  "可以把对话转给真实的模型网关.";
    }
  }
  const long long prompt = static_cast<long long>(dump_json(messages).size() + 3) / 4;
  const long long completion = static_cast<long long>(
      utf8::length(r.content) + utf8::length(r.reasoning) + (r.call ? r.call->arguments.size() : 0));
  r.usage = Json{{"prompt_tokens", prompt}, {"completion_tokens", completion}, {"total_tokens", prompt + completion}};
  return r;
}

// Text in pieces of `chars` characters (never splitting one).
std::vector<std::string> pieces_of(const std::string& text, std::size_t chars) {
  std::vector<std::string> out;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::string piece = utf8::cut(rest, chars);
    if (piece.empty()) piece = std::string(rest.substr(0, 1));  // an invalid byte goes alone
    rest.remove_prefix(piece.size());
    out.push_back(std::move(piece));
  }
  return out;
}

long long now_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The SSE frames of a streamed scripted answer.
std::vector<std::string> stream_frames(const ScriptedReply& r, const std::string& model, bool usage) {
  const long long created = now_seconds();
  std::vector<std::string> frames;
  auto chunk = [&](const Json& delta, const Json& finish = nullptr) {
    Json c{{"id", r.id},
           {"object", "chat.completion.chunk"},
           {"created", created},
           {"model", model},
           {"choices", Json::array({Json{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
    frames.push_back("data: " + dump_json(c) + "\n\n");
  };
  chunk(Json{{"role", "assistant"}, {"content", ""}});
  for (const auto& p : pieces_of(r.reasoning, 8)) chunk(Json{{"reasoning_content", p}});
  for (const auto& p : pieces_of(r.content, 6)) chunk(Json{{"content", p}});
  if (r.call) {
    chunk(Json{{"tool_calls", Json::array({Json{{"index", 0},
                                                 {"id", r.call_id},
                                                 {"type", "function"},
                                                 {"function", Json{{"name", r.call->name}, {"arguments", ""}}}}})}});
    for (const auto& p : pieces_of(r.call->arguments, 12))
      chunk(Json{{"tool_calls", Json::array({Json{{"index", 0}, {"function", Json{{"arguments", p}}}}})}});
  }
  chunk(Json::object(), r.finish_reason);
  if (usage) {
    Json u{{"id", r.id}, {"object", "chat.completion.chunk"}, {"created", created}, {"model", model},
           {"choices", Json::array()}, {"usage", r.usage}};
    frames.push_back("data: " + dump_json(u) + "\n\n");
  }
  frames.push_back("data: [DONE]\n\n");
  return frames;
}

Json completion(const ScriptedReply& r, const std::string& model) {
  Json message{{"role", "assistant"}, {"content", r.call ? Json(nullptr) : Json(r.content)},
               {"reasoning_content", r.reasoning}};
  if (r.call)
    message["tool_calls"] = Json::array({Json{{"id", r.call_id},
                                              {"type", "function"},
                                              {"function", Json{{"name", r.call->name}, {"arguments", r.call->arguments}}}}});
  return Json{{"id", r.id},
              {"object", "chat.completion"},
              {"created", now_seconds()},
              {"model", model},
              {"choices", Json::array({Json{{"index", 0}, {"message", message}, {"finish_reason", r.finish_reason}}})},
              {"usage", r.usage}};
}

// The request's streaming switches, checked: "stream" and
// "stream_options.include_usage" are booleans when given. The refusal text,
// or "" when they are fine.
std::string stream_switches_problem(const Json& body) {
  if (body.contains("stream") && !body["stream"].is_null() && !body["stream"].is_boolean())
    return "stream 必须是 true 或 false";
  if (body.contains("stream_options") && !body["stream_options"].is_null()) {
    const Json& o = body["stream_options"];
    if (!o.is_object()) return "stream_options 必须是对象";
    if (o.contains("include_usage") && !o["include_usage"].is_null() && !o["include_usage"].is_boolean())
      return "stream_options.include_usage 必须是 true 或 false";
  }
  return "";
}

void answer_scripted(const Json& body, httplib::Response& res) {
  const ScriptedReply r = script(body);
  std::string model = json_string(body, "model");
  model = model.empty() || model == "auto" ? SIMULATED_MODEL : model + " (" + SIMULATED_MODEL + ")";
  if (!json_bool(body, "stream")) {
    res.set_content(dump_json(completion(r, model)), "application/json");
    return;
  }
  const bool usage = json_bool(body.value("stream_options", Json::object()), "include_usage");
  auto frames = std::make_shared<std::vector<std::string>>(stream_frames(r, model, usage));
  auto next = std::make_shared<size_t>(0);
  res.set_chunked_content_provider("text/event-stream", [frames, next](size_t, httplib::DataSink& sink) {
    if (*next < frames->size()) {
      const std::string& f = (*frames)[(*next)++];
      return sink.write(f.data(), f.size());
    }
    sink.done();
    return true;
  });
}

// ---- relay -----------------------------------------------------------------------

// One relayed exchange: a worker thread performs the upstream request and
// queues what arrives; the answer's content provider writes it out.
struct Relay {
  std::mutex mu;
  std::condition_variable cv;
  bool has_headers = false, finished = false, stop = false;
  int status = 0;
  std::string content_type;
  std::deque<std::string> pieces;
  std::string failure;       // transport failure of the upstream request
  std::string failure_kind;  // its kind only (the text may name the address)
  std::thread worker;

  ~Relay() {
    if (worker.joinable()) worker.detach();  // only when the worker itself drops the last reference
  }
  void halt() {
    {
      std::lock_guard<std::mutex> g(mu);
      stop = true;
    }
    cv.notify_all();
    if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) worker.join();
  }
};

void relay(const Options& o, Json body, const httplib::Request& in, httplib::Response& res) {
  std::string base = o.llm_upstream;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!o.llm_model.empty()) body["model"] = o.llm_model;
  const bool stream = body.contains("stream") && body["stream"].is_boolean() && body["stream"].get<bool>();

  net::HttpRequest up;
  up.method = "POST";
  up.url = base + "/chat/completions";
  up.body = dump_json(body);
  up.send_body = true;
  up.headers.set("Content-Type", "application/json");
  up.headers.set("Accept", in.has_header("Accept") ? in.get_header_value("Accept")
                                                   : (stream ? "text/event-stream" : "application/json"));
  if (!o.llm_key.empty()) up.headers.set("Authorization", "Bearer " + o.llm_key);
  up.connect_timeout = std::chrono::seconds(10);
  up.read_timeout = std::chrono::seconds(180);

  auto r = std::make_shared<Relay>();
  up.on_headers = [r](int status, const Headers& headers) {
    {
      std::lock_guard<std::mutex> g(r->mu);
      r->status = status;
      r->content_type = headers.value_or("Content-Type", "application/json");
      r->has_headers = true;
    }
    r->cv.notify_all();
  };
  up.on_data = [r](std::string_view piece) {
    {
      std::lock_guard<std::mutex> g(r->mu);
      if (r->stop) return false;
      r->pieces.emplace_back(piece);
    }
    r->cv.notify_all();
    return true;
  };
  r->worker = std::thread([r, up = std::move(up)] {
    std::string failure, kind;
    try {
      net::perform(up);
    } catch (const net::HttpError& e) {
      kind = net::error_kind_name(e.kind);
      failure = kind + ": " + e.what();
    } catch (const std::exception& e) {
      kind = "RequestException";
      failure = e.what();
    }
    {
      std::lock_guard<std::mutex> g(r->mu);
      r->failure = failure;
      r->failure_kind = kind;
      r->finished = true;
    }
    r->cv.notify_all();
  });

  {
    std::unique_lock<std::mutex> lk(r->mu);
    r->cv.wait(lk, [&] { return r->has_headers || r->finished; });
    if (!r->has_headers) {
      const std::string why = r->failure_kind;
      lk.unlock();
      r->halt();
      // The upstream address may carry credentials: only its safe part.
      return refuse(res, 502, "模型网关上游不可用 (" + redact_url(base) + "): " + why);
    }
    res.status = r->status;
  }
  res.set_chunked_content_provider(
      r->content_type,
      [r](size_t, httplib::DataSink& sink) {
        std::unique_lock<std::mutex> lk(r->mu);
        r->cv.wait(lk, [&] { return !r->pieces.empty() || r->finished; });
        if (!r->pieces.empty()) {
          std::string piece = std::move(r->pieces.front());
          r->pieces.pop_front();
          lk.unlock();
          return sink.write(piece.data(), piece.size());
        }
        if (!r->failure.empty()) return false;  // cut short upstream: cut short here too
        lk.unlock();
        sink.done();
        return true;
      },
      [r](bool) { r->halt(); });
}

}  // namespace

void add_llm_routes(httplib::Server& svr, const Options& options) {
  svr.Post("/api/llm/chat/completions", [options](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Connection", "close");
    if (current_user_of(req).empty()) return refuse(res, 401, "未登录或 Token 已过期");
    std::optional<Json> body = try_parse_json(req.body);
    if (!body || !body->is_object()) return refuse(res, 400, "请求体必须是 JSON 对象");
    const Json messages = body->value("messages", Json());
    if (!messages.is_array() || messages.empty()) return refuse(res, 400, "messages 必须是非空列表");
    if (const std::string problem = stream_switches_problem(*body); !problem.empty()) return refuse(res, 400, problem);
    try {
      if (!options.llm_upstream.empty()) return relay(options, std::move(*body), req, res);
      answer_scripted(*body, res);
    } catch (const Json::exception&) {
      refuse(res, 400, "请求体字段类型不对");
    }
  });
}

}  // namespace marlo::devcloud::detail
