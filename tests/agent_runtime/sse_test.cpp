// Stream parsing: SSE framing under every split of the byte stream, and the
// assembly of tool calls from their streamed fragments.
#include <gtest/gtest.h>

#include <set>

#include "agent/runtime/message.hpp"
#include "agent/runtime/model_client.hpp"
#include "agent/runtime/sse.hpp"

namespace marlo::agent::runtime {
namespace {

// Feeds every piece to one SseParser in order and copies each dispatched event into out through
// the callback. finish is called by default, so an event still pending at the end of the bytes
// gets its chance to be dispatched.
std::vector<SseEvent> parse_pieces(const std::vector<std::string>& pieces, bool finish = true) {
  std::vector<SseEvent> out;
  SseParser p([&](const SseEvent& e) { out.push_back(e); });
  for (const auto& piece : pieces) p.feed(piece);
  // Skipping finish leaves a trailing event without its blank line undispatched. The end-of-stream
  // cases rely on the default to see such an event.
  if (finish) p.finish();
  return out;
}

// Compares only the event name and data of each pair; the third SseEvent field is not checked.
// ASSERT_EQ returns from this helper on a size mismatch, so the loop never indexes past the
// shorter vector.
void expect_same(const std::vector<SseEvent>& got, const std::vector<SseEvent>& want, const std::string& where) {
  ASSERT_EQ(got.size(), want.size()) << where;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].event, want[i].event) << where << " event #" << i;
    EXPECT_EQ(got[i].data, want[i].data) << where << " event #" << i;
  }
}

// A stream with everything a gateway sends: a byte-order mark, comments
// (keep-alives), CRLF and bare CR line ends, an event name, multi-line data,
// a field without a space after the colon, multi-byte characters, [DONE].
const std::string STREAM =
    "\xEF\xBB\xBF: keep-alive\r\n\r\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"你好\"}}]}\r\n\r\n"
    "event: message\n"
    "data:{\"a\":1}\n\n"
    "data: line one\r"
    "data: line two 🚀\r\r"
    ": comment between events\n"
    "event: error\ndata: {\"error\":{\"message\":\"overloaded\"}}\n\n"
    "data: [DONE]\n\n";

// Comments, the BOM and blank lines dispatch nothing. The two bare-CR data lines join with "\n"
// into one value. "data:{" with no space keeps its whole value. An event without a name has an
// empty first field.
const std::vector<SseEvent> EXPECTED = {
    {"", "{\"choices\":[{\"delta\":{\"content\":\"你好\"}}]}", ""},
    {"message", "{\"a\":1}", ""},
    {"", "line one\nline two 🚀", ""},
    {"error", "{\"error\":{\"message\":\"overloaded\"}}", ""},
    {"", "[DONE]", ""},
};

// One feed of the whole stream is the baseline that every split below must reproduce.
TEST(SseParser, WholeStream) { expect_same(parse_pieces({STREAM}), EXPECTED, "whole"); }

TEST(SseParser, EverySplitIntoTwoAndThreePieces) {
  // Splits fall inside "\r\n", inside field names, inside the BOM and inside
  // multi-byte characters: the events must not change.
  for (size_t i = 0; i <= STREAM.size(); ++i) {
    // i runs from 0 through size inclusive, so an empty first piece and an empty last piece are
    // both tried.
    expect_same(parse_pieces({STREAM.substr(0, i), STREAM.substr(i)}), EXPECTED, "split at " + std::to_string(i));
  }
  // The first cut steps by 3 to keep the case count down. The second cut visits every position
  // from i to the end, which includes empty middle pieces.
  for (size_t i = 0; i <= STREAM.size(); i += 3) {
    for (size_t j = i; j <= STREAM.size(); ++j) {
      expect_same(parse_pieces({STREAM.substr(0, i), STREAM.substr(i, j - i), STREAM.substr(j)}), EXPECTED,
                  "split at " + std::to_string(i) + "," + std::to_string(j));
      // Returns at the first failing split so that one fault does not print thousands of
      // near-identical failures.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(SseParser, ByteByByte) {
  std::vector<std::string> bytes;
  // Each byte becomes its own piece, the finest split there is.
  for (char c : STREAM) bytes.emplace_back(1, c);
  expect_same(parse_pieces(bytes), EXPECTED, "byte by byte");
}

// Each input is fed whole, and only the data of each dispatched event is compared, in order. The
// last two cases show that dispatch depends on a data field being present, not on its value being
// non-empty.
TEST(SseParser, EndOfStreamCases) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> data;
  } cases[] = {
      {"last event without blank line", "data: a\n\ndata: b\n", {"a", "b"}},
      {"last line without newline", "data: a\n\ndata: b", {"a", "b"}},
      {"only comments", ": x\n: y\n\n", {}},
      {"blank lines only", "\n\n\r\n", {}},
      {"event without data is not dispatched", "event: ping\n\n", {}},
      {"empty data field counts", "data:\n\n", {""}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& e : parse_pieces({c.bytes})) got.push_back(e.data);
    EXPECT_EQ(got, c.data) << c.name;
  }
}

// ---- tool-call assembly --------------------------------------------------------

ToolCallChunk tc(int index, std::string id, std::string name, std::string args) {
  // Fields go in the order index, id, name, arguments. In the cases below an index of -1 marks a
  // chunk that carries no index, and an empty string marks a missing field.
  return ToolCallChunk{index, std::move(id), std::move(name), std::move(args)};
}

// want and ids run parallel to the assembled calls, in the order finish returns them.
struct AssemblyCase {
  const char* name;
  std::vector<ToolCallChunk> chunks;
  std::vector<std::pair<std::string, std::string>> want;  // (name, arguments); ids checked separately
  std::vector<std::string> ids;                            // "" : generated
};

TEST(ToolCallAssembly, Variants) {
  // The cases match fragments by index, by a repeated id, by a new id that starts a new call at a
  // reused index, and by id and then position when there is no index. Name pieces are joined.
  // Arguments pass through unrepaired, so a missing closing brace stays missing in the assembled
  // text.
  AssemblyCase cases[] = {
      {"single call in fragments",
       {tc(0, "call_a", "marlo_api", ""), tc(0, "", "", "{\"endpoint\":"), tc(0, "", "", "\"/api/x\"}")},
       {{"marlo_api", "{\"endpoint\":\"/api/x\"}"}},
       {"call_a"}},
      {"parallel calls interleaved by index",
       {tc(0, "c0", "a", ""), tc(1, "c1", "b", ""), tc(0, "", "", "{\"x\":"), tc(1, "", "", "{\"y\":2}"),
        tc(0, "", "", "1}")},
       {{"a", "{\"x\":1}"}, {"b", "{\"y\":2}"}},
       {"c0", "c1"}},
      {"no ids at all",
       {tc(0, "", "a", "{}"), tc(1, "", "b", "{\"k\":"), tc(1, "", "", "1}")},
       {{"a", "{}"}, {"b", "{\"k\":1}"}},
       {"", ""}},
      {"id repeated on every fragment",
       {tc(0, "c0", "a", "{\"x\""), tc(0, "c0", "a", ":1}")},
       {{"a", "{\"x\":1}"}},
       {"c0"}},
      {"every call at index 0 with its own id",
       {tc(0, "c0", "a", "{}"), tc(0, "c1", "b", "{\"z\":"), tc(0, "", "", "3}")},
       {{"a", "{}"}, {"b", "{\"z\":3}"}},
       {"c0", "c1"}},
      {"no index, matched by id and then by position",
       {tc(-1, "c0", "a", "{\"p\":"), tc(-1, "", "", "1}"), tc(-1, "c1", "b", "{}")},
       {{"a", "{\"p\":1}"}, {"b", "{}"}},
       {"c0", "c1"}},
      {"name in pieces before the arguments",
       {tc(0, "c0", "marlo_", ""), tc(0, "", "api", "{}")},
       {{"marlo_api", "{}"}},
       {"c0"}},
      {"arguments missing the closing brace",
       {tc(0, "c0", "a", "{\"q\":{\"r\":1}")},
       {{"a", "{\"q\":{\"r\":1}"}},
       {"c0"}},
  };
  // Each case uses a fresh assembler. The expected order is the order in which each call's first
  // chunk arrives.
  for (auto& c : cases) {
    ToolCallAssembler a;
    for (const auto& ch : c.chunks) a.add(ch);
    std::vector<ToolCall> got = a.finish();
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    std::set<std::string> seen;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.want[i].first) << c.name;
      EXPECT_EQ(got[i].arguments, c.want[i].second) << c.name;
      if (c.ids[i].empty()) {
        // rfind with position 0 tests for a prefix. A generated id is "call_" plus 24 more
        // characters, 29 in all.
        EXPECT_EQ(got[i].id.rfind("call_", 0), 0u) << c.name;
        EXPECT_EQ(got[i].id.size(), 29u) << c.name;
      } else {
        EXPECT_EQ(got[i].id, c.ids[i]) << c.name;
      }
      // Ids must be unique within one result, generated ones included, which set::insert reports
      // through its second member.
      EXPECT_TRUE(seen.insert(got[i].id).second) << c.name << ": duplicate id";
    }
  }
}

// Empty or blank text gives an empty object. Text missing only closing braces is completed, and
// braces inside strings are not counted. An unterminated string or non-JSON gives nullopt, and a
// top-level array is accepted as is.
TEST(ToolCallArguments, RepairAndRefusal) {
  struct Case {
    const char* text;
    std::optional<Json> want;
  } cases[] = {
      {"", Json::object()},
      {"  ", Json::object()},
      {"{\"a\":1}", Json{{"a", 1}}},
      {"{\"a\":{\"b\":\"}\"}", Json{{"a", Json{{"b", "}"}}}}},  // a brace inside a string is not counted
      {"{\"a\":1", Json{{"a", 1}}},
      {"{\"a\":{\"b\":1", Json{{"a", Json{{"b", 1}}}}},
      {"{\"a\":\"unterminated", std::nullopt},
      {"not json", std::nullopt},
      {"[1,2]", Json::array({1, 2})},
  };
  for (const auto& c : cases) {
    std::optional<Json> got = parse_arguments(c.text);
    // Presence is compared first, so a case expecting nullopt fails cleanly when a value comes
    // back. The values are compared only when both exist.
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.text;
    }
  }
}

// A null content and a null finish_reason both read back as empty strings.
TEST(StreamChunk, FieldsOfADelta) {
  // reasoning under either name, usage-only chunks, content parts, finish reasons.
  auto chunk = parse_stream_chunk(Json::parse(
      R"({"id":"x","choices":[{"delta":{"reasoning":"think","content":null},"finish_reason":null}]})"));
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->reasoning, "think");
  EXPECT_EQ(chunk->content, "");
  EXPECT_EQ(chunk->finish_reason, "");

  // An empty choices array still yields a chunk, carrying usage and no tool calls.
  chunk = parse_stream_chunk(Json::parse(R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2}})"));
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->usage["prompt_tokens"], 5);
  EXPECT_TRUE(chunk->tool_calls.empty());

  // reasoning_content is read when reasoning is absent. A content array of text parts is
  // concatenated in order, so "a" and "b" give "ab".
  chunk = parse_stream_chunk(Json::parse(
      R"({"choices":[{"delta":{"reasoning_content":"r","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]},"finish_reason":"length"}]})"));
  EXPECT_EQ(chunk->reasoning, "r");
  EXPECT_EQ(chunk->content, "ab");
  EXPECT_EQ(chunk->finish_reason, "length");

  // A top-level error object throws ModelStreamError instead of returning a chunk.
  EXPECT_THROW(parse_stream_chunk(Json::parse(R"({"error":{"message":"quota"}})")), ModelStreamError);
}

}  // namespace
}  // namespace marlo::agent::runtime
