#pragma once
// Incremental reader of a Server-Sent Events byte stream. Bytes arrive in
// arbitrary pieces (a line, a field name, even a UTF-8 character may be split
// between reads); events come out whole.
#include <functional>
#include <string>
#include <string_view>

namespace marlo::agent::runtime {

struct SseEvent {
  std::string event;  // the `event:` field; empty means "message"
  std::string data;   // `data:` lines joined by "\n"
  std::string id;
};

class SseParser {
 public:
  using Sink = std::function<void(const SseEvent&)>;
  explicit SseParser(Sink sink) : sink_(std::move(sink)) {}

  // Feeds the next piece of the stream; complete events go to the sink.
  void feed(std::string_view bytes);
  // End of stream: an event not yet closed by a blank line is dispatched
  // when it has data (servers that close right after the last data line).
  void finish();

 private:
  void line(std::string_view l);
  void dispatch();

  Sink sink_;
  std::string buf_;      // an unfinished line
  bool saw_cr_ = false;  // last byte was '\r': a following '\n' belongs to it
  bool started_ = false; // a byte-order mark is skipped at the very start
  SseEvent cur_;
  bool has_data_ = false;
};

}  // namespace marlo::agent::runtime
