/*
 * Shrinks the history the model sees to a token budget estimated from character counts.
 * approximate_tokens gives the estimate. trim_messages walks back from the newest message, keeping
 * whole messages and cutting the first one that does not fit down to its last lines.
 * trim_for_model adds the chat's fallbacks and puts the preference block back when no kept message
 * carries a marker. make_trimming_middleware applies this to a copy of each request, so the
 * request it receives keeps the stored history.
 */
#include "agent/runner/trimming.hpp"

#include "agent/runtime/backend.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

namespace marlo::agent::runner {

using runtime::Message;

// Counts characters with utf8::length over string content and over array parts (text parts by
// their text, any other part by its serialised JSON), plus tool call names and arguments; ids are
// counted in bytes. Example: a 10-character text gives (10 + 3) / 4 + 3 = 6 tokens, and an empty
// message still costs 3.
std::size_t approximate_tokens(const Message& m) {
  std::size_t chars = 0;
  if (m.content.is_string()) chars += utf8::length(m.content.get<std::string>());
  else if (m.content.is_array())
    for (const auto& part : m.content)
      chars += part.is_object() && part.value("type", "") == "text" ? utf8::length(json_string(part, "text"))
                                                                     : utf8::length(dump_json(part));
  for (const auto& c : m.tool_calls) chars += utf8::length(c.name) + utf8::length(c.arguments) + c.id.size();
  chars += m.tool_call_id.size();
  return (chars + 3) / 4 + 3;
}

// Plain sum of the per-message estimates, so each message's 3-token overhead counts once.
std::size_t approximate_tokens(const std::vector<Message>& ms) {
  std::size_t n = 0;
  for (const auto& m : ms) n += approximate_tokens(m);
  return n;
}

namespace {

// The message cut to its last lines within `budget` tokens; nullopt when
// not even one line fits or the message cannot be cut.
std::optional<Message> cut_to_fit(const Message& m, std::size_t budget) {
  // Tool calls, tool results and multi-part content are never cut; the caller then drops the
  // message.
  if (m.has_tool_calls() || m.role == "tool" || !m.content.is_string()) return std::nullopt;
  const std::string& text = m.content.get_ref<const std::string&>();
  std::vector<std::string_view> lines = runtime::split_lines(text);
  Message cut = m;
  std::string kept;
  // Grows the kept text one line at a time from the end, re-estimating the whole message each
  // time, and stops at the first line that would go over the budget; lines are rejoined with '\n',
  // so "\r\n" endings come back as "\n".
  for (size_t i = lines.size(); i-- > 0;) {
    std::string candidate = std::string(lines[i]) + (kept.empty() ? "" : "\n" + kept);
    cut.content = candidate;
    if (approximate_tokens(cut) > budget) break;
    kept = std::move(candidate);
  }
  if (kept.empty()) return std::nullopt;
  cut.content = kept;
  return cut;
}

// Either marker anywhere in the text counts, so a message that reported a failed preference read
// also stops reinsertion.
bool contains_marker(const Message& m) {
  std::string t = m.text();
  return t.find(PREFERENCE_MARKER) != std::string::npos || t.find(PREFERENCE_FAILED_MARKER) != std::string::npos;
}

// Compares by serialised JSON, so a change in any field that to_json writes counts as a change.
bool same(const std::vector<Message>& a, const std::vector<Message>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (runtime::to_json(a[i]) != runtime::to_json(b[i])) return false;
  return true;
}

}  // namespace

// The system message's estimate comes off the budget first, flooring at 0. Example: max_tokens 100
// and a 30-token system message leave 70; newest messages of 40 and 25 fit (5 left); a 20-token
// one is cut to the lines that fit in 5 tokens, or dropped, and the walk ends.
std::vector<Message> trim_messages(const std::vector<Message>& messages, std::size_t max_tokens) {
  std::vector<Message> out;
  size_t first = 0;
  std::size_t budget = max_tokens;
  if (!messages.empty() && messages[0].role == "system") {
    std::size_t t = approximate_tokens(messages[0]);
    budget = t > budget ? 0 : budget - t;
    first = 1;
  }
  std::vector<Message> kept;  // newest first
  for (size_t i = messages.size(); i-- > first;) {
    std::size_t t = approximate_tokens(messages[i]);
    if (t <= budget) {
      kept.push_back(messages[i]);
      budget -= t;
      continue;
    }
    if (auto cut = cut_to_fit(messages[i], budget)) kept.push_back(std::move(*cut));
    // The walk ends at the first message that does not fit whole, even if older, smaller ones
    // would, so the kept history stays contiguous.
    break;
  }
  // Start at a user message.
  while (!kept.empty() && kept.back().role != "user") kept.pop_back();
  // The system message goes first, then kept is reversed back into chronological order. If no user
  // message survived, kept is empty here and only the system message, if any, is returned.
  if (first == 1) out.push_back(messages[0]);
  for (size_t i = kept.size(); i-- > 0;) out.push_back(std::move(kept[i]));
  return out;
}

// Example of the six-message fallback: a system message and 10 others give start = 11 - 6 = 5, so
// messages 5..10 follow the system message, and any tool messages at the front of that range are
// skipped.
bool trim_for_model(std::vector<Message>& messages, const std::string& preferences_block, std::size_t max_tokens) {
  std::vector<Message> result;
  try {
    result = trim_messages(messages, max_tokens);
    if (result.empty()) {
      result = messages;
    } else if (result.size() < 2 && messages.size() >= 2) {
      // Keep the last six messages (and the system message, which the model
      // call needs); a leading tool result without its call is dropped, as
      // the gateway refuses it.
      result.clear();
      size_t first = !messages.empty() && messages[0].role == "system" ? 1 : 0;
      if (first) result.push_back(messages[0]);
      size_t start = messages.size() - std::min<size_t>(6, messages.size() - first);
      while (start < messages.size() && messages[start].role == "tool") ++start;
      result.insert(result.end(), messages.begin() + static_cast<long>(start), messages.end());
    }
  } catch (const std::exception& e) {
    log::warn("trim", "trimming failed, the history is sent whole: {}", e.what());
    result = messages;
  }
  // Trailing whitespace is stripped, so a block of only blanks counts as empty and exactly one
  // blank line separates the block from the user text.
  std::string block = preferences_block;
  while (!block.empty() && (block.back() == ' ' || block.back() == '\n' || block.back() == '\t' || block.back() == '\r'))
    block.pop_back();
  if (!block.empty()) {
    bool present = false;
    // Checked on the trimmed result, so a block that survived trimming is not added a second time.
    for (const auto& m : result) present = present || contains_marker(m);
    if (!present) {
      Message* first_user = nullptr;
      for (auto& m : result)
        if (m.role == "user") {
          first_user = &m;
          break;
        }
      if (!first_user) {
        log::info("trim", "no user message to carry the preference block");
      } else if (first_user->content.is_array()) {
        first_user->content.insert(first_user->content.begin(), Json{{"type", "text"}, {"text", block + "\n\n"}});
      } else {
        first_user->content = block + "\n\n" + first_user->text();
      }
    }
  }
  // False lets the middleware pass the original request on untouched.
  if (same(result, messages)) return false;
  messages = std::move(result);
  return true;
}

runtime::ModelCallMiddleware make_trimming_middleware(std::string preferences_block, std::size_t max_tokens) {
  return [block = std::move(preferences_block), max_tokens](runtime::ModelRequest& request,
                                                            const runtime::ModelCallNext& next) {
    // Trims a copy; only the request handed to next carries the trimmed list.
    std::vector<Message> msgs = request.messages;
    if (trim_for_model(msgs, block, max_tokens)) {
      runtime::ModelRequest changed = request;
      changed.messages = std::move(msgs);
      return next(changed);
    }
    return next(request);
  };
}

}  // namespace marlo::agent::runner
