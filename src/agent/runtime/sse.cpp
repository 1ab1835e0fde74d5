#include "agent/runtime/sse.hpp"

namespace marlo::agent::runtime {

void SseParser::feed(std::string_view bytes) {
  if (!started_) {
    // A UTF-8 byte-order mark may precede the first field; it can itself be
    // split, so wait for three bytes before deciding.
    buf_.append(bytes);
    if (buf_.size() < 3 && std::string_view("\xEF\xBB\xBF").substr(0, buf_.size()) == buf_) return;
    started_ = true;
    std::string first = std::move(buf_);
    buf_.clear();
    std::string_view v(first);
    if (v.substr(0, 3) == "\xEF\xBB\xBF") v.remove_prefix(3);
    feed(v);
    return;
  }
  size_t start = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c != '\r' && c != '\n') {
      saw_cr_ = false;
      continue;
    }
    if (c == '\n' && saw_cr_ && i == start && buf_.empty()) {
      // second half of a "\r\n" whose '\r' ended the previous piece or line
      saw_cr_ = false;
      start = i + 1;
      continue;
    }
    if (buf_.empty()) {
      line(bytes.substr(start, i - start));
    } else {
      buf_.append(bytes.substr(start, i - start));
      std::string l = std::move(buf_);
      buf_.clear();
      line(l);
    }
    saw_cr_ = (c == '\r');
    start = i + 1;
  }
  if (start < bytes.size()) buf_.append(bytes.substr(start));
}

void SseParser::finish() {
  if (!buf_.empty()) {
    std::string l = std::move(buf_);
    buf_.clear();
    line(l);
  }
  if (has_data_) dispatch();
}

void SseParser::line(std::string_view l) {
  if (l.empty()) {
    dispatch();
    return;
  }
  if (l.front() == ':') return;  // comment (keep-alives)
  std::string_view field = l, value;
  size_t colon = l.find(':');
  if (colon != std::string_view::npos) {
    field = l.substr(0, colon);
    value = l.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    if (has_data_) cur_.data += '\n';
    cur_.data.append(value);
    has_data_ = true;
  } else if (field == "event") {
    cur_.event.assign(value);
  } else if (field == "id") {
    cur_.id.assign(value);
  }
  // "retry" and unknown fields are ignored.
}

void SseParser::dispatch() {
  if (has_data_) sink_(cur_);
  cur_ = SseEvent{};
  has_data_ = false;
}

}  // namespace marlo::agent::runtime
