/*
 * Tests the wire readers and writers, mostly as round trips: JSON text is parsed, read into a
 * record, and written back, and the exact output is compared. The cases show the lenient reading
 * (defaults for missing keys or keys of the wrong kind, unknown keys dropped), the fixed key order
 * and null fields of the writers, and the one fault text each structural problem gives. `parse`
 * and `message_round_trip` let each table row be one input and one expected string.
 */
#include "wire.h"

#include <gtest/gtest.h>


#include "json_reader.h"

namespace ostine::bridge {
namespace {

// A bad test input is recorded as a gtest failure, but a null `Json` is still returned, so the
// reader under test runs and reports its own fault.
Json parse(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

// Reads `input` as a message and writes it back; a failure gives its text.
std::string message_round_trip(std::string_view input) {
  auto m = message_from_value(parse(input));
  // The "error: " prefix keeps a fault apart from any written message text in the case table.
  if (!m) return "error: " + m.error();
  std::string out;
  write_message(out, *m);
  return out;
}

TEST(Wire, MessagesAreReadLenientlyAndWrittenExactly) {
  struct Case {
    std::string_view input;
    // Either the exact text written back, or "error: " followed by the reader's fault.
    std::string_view written;
  };
  // Going by these rows: string content becomes one text part; null content gives an empty list;
  // "extra" is dropped; a name of "" stays a string, but a name of 5 becomes null. Object content
  // is ignored, and reasoning_details pass through with their key order and 1.0 kept. Only the
  // type "image" makes an image; a missing media_type becomes image/png, but "" is kept. A
  // non-string id becomes "", missing arguments become {}, and string arguments stay a string.
  // Quotes, backslashes and control characters are escaped, while slashes and non-ASCII text are
  // not.
  const Case cases[] = {
      {R"({"role":"user","content":""})",
       R"({"role":"user","content":[{"type":"text","text":""}],"name":null,"tool_call_id":null,"tool_calls":[],"reasoning":null,"reasoning_details":null})"},
      {R"({"content":null,"role":"x","name":"","extra":1})",
       R"({"role":"x","content":[],"name":"","tool_call_id":null,"tool_calls":[],"reasoning":null,"reasoning_details":null})"},
      {R"({"role":"","content":{"text":"a"},"name":5,"tool_call_id":"c","reasoning":"r","reasoning_details":{"z":1,"a":[1.0,-2]}})",
       R"({"role":"","content":[],"name":null,"tool_call_id":"c","tool_calls":[],"reasoning":"r","reasoning_details":{"z":1,"a":[1.0,-2]}})"},
      {R"({"role":"user","content":[{"type":"IMAGE","text":"t"},{"type":"image","source":"QQ=="},{"type":"image","media_type":""},{}]})",
       R"({"role":"user","content":[{"type":"text","text":"t"},{"type":"image","source":"QQ==","media_type":"image/png"},{"type":"image","source":"","media_type":""},{"type":"text","text":""}],"name":null,"tool_call_id":null,"tool_calls":[],"reasoning":null,"reasoning_details":null})"},
      {R"({"role":"assistant","tool_calls":[{"id":7,"name":""},{"name":"n","arguments":null},{"id":"i","name":"m","arguments":"{\"a\":1}"}],"reasoning_details":null})",
       R"({"role":"assistant","content":[],"name":null,"tool_call_id":null,"tool_calls":[{"id":"","name":"","arguments":{}},{"id":"","name":"n","arguments":null},{"id":"i","name":"m","arguments":"{\"a\":1}"}],"reasoning":null,"reasoning_details":null})"},
      {R"({"role":"user","content":"é \"q\" \\ \u001b\t/ 中"})",
       "{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"\xC3\xA9 \\\"q\\\" \\\\ \\u001b\\t/ \xE4\xB8\xAD\"}],\"name\":null,\"tool_call_id\":null,\"tool_calls\":[],\"reasoning\":null,\"reasoning_details\":null}"},
      // Faults, in reading order.
      {R"("user")", "error: message must be an object"},
      {R"({"role":3})", "error: message.role required"},
      {R"({"role":"u","content":[{"type":"text"},5],"tool_calls":[5]})", "error: content part must be an object"},
      {R"({"role":"u","tool_calls":[{"name":"a"},5]})", "error: tool call must be an object"},
      {R"({"role":"u","tool_calls":[{"id":"a","name":1}]})", "error: tool call name required"},
  };
  // The faults show the reading order. Content parts are read before tool_calls, so the bad part
  // is reported first. A list is read up to its first bad element. A tool call's name must be a
  // string, unlike a message's name, which just becomes null.
  for (const auto& c : cases) EXPECT_EQ(message_round_trip(c.input), c.written) << c.input;
}

TEST(Wire, MessageListsFailOnTheFirstBadElement) {
  EXPECT_EQ(messages_from_value(parse("{}")).error(), "messages must be an array");
  // The second element has no role; the fault text does not say which element it was.
  EXPECT_EQ(messages_from_value(parse(R"([{"role":"a"},{}])")).error(), "message.role required");
  auto ok = messages_from_value(parse(R"([{"role":"a"},{"role":"b"}])"));
  ASSERT_TRUE(ok);
  // The list is written with a bare comma between messages and no spaces.
  EXPECT_EQ(messages_text(*ok),
            R"([{"role":"a","content":[],"name":null,"tool_call_id":null,"tool_calls":[],"reasoning":null,"reasoning_details":null},)"
            R"({"role":"b","content":[],"name":null,"tool_call_id":null,"tool_calls":[],"reasoning":null,"reasoning_details":null}])");
}

TEST(Wire, ToolResults) {
  struct Case {
    std::string_view input;
    std::string_view written;
  };
  // Rows: an empty object gives every default, with each optional field written as null. The
  // snake_case needs_followup is accepted on reading but written in camelCase. A success of 1 is
  // not a boolean and so reads as false. A needsFollowup of "yes" is present and so decides alone,
  // giving false even though needs_followup is true. Nested data, its nulls and its exponent pass
  // through unchanged.
  const Case cases[] = {
      {R"({})", R"({"success":false,"error":null,"data":null,"message":null,"terminal":false,"needsFollowup":false})"},
      {R"({"success":true,"error":"","data":false,"message":"m","terminal":true,"needs_followup":true})",
       R"({"success":true,"error":"","data":false,"message":"m","terminal":true,"needsFollowup":true})"},
      {R"({"success":1,"data":null,"needsFollowup":"yes","needs_followup":true})",
       R"({"success":false,"error":null,"data":null,"message":null,"terminal":false,"needsFollowup":false})"},
      {R"({"needsFollowup":true,"data":{"b":[1,{"a":null}],"a":2.5e-7}})",
       R"({"success":false,"error":null,"data":{"b":[1,{"a":null}],"a":2.5e-7},"message":null,"terminal":false,"needsFollowup":true})"},
  };
  for (const auto& c : cases) {
    auto r = tool_result_from_value(parse(c.input));
    ASSERT_TRUE(r) << c.input;
    std::string out;
    write_tool_result(out, *r);
    EXPECT_EQ(out, c.written) << c.input;
  }
  // A tool result is the one reader here that would read an empty array as a fault.
  EXPECT_EQ(tool_result_from_value(parse("[]")).error(), "tool result must be an object");
}

TEST(Wire, Chunks) {
  auto chunk = chunk_from_value(parse(
      R"({"content_delta":"","reasoning_delta":5,"finish_reason":"stop","reasoning_details":{"k":1},)"
      R"("tool_call_delta":{"name":"t"},"usage":{"prompt_tokens":12.0,"completion_tokens":-3,"total_tokens":9223372036854775808,"cached_prompt_tokens":7}})"));
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->content_delta, "");
  // A number in reasoning_delta is read as no value at all, not as a fault.
  EXPECT_FALSE(chunk->reasoning_delta);
  EXPECT_EQ(chunk->finish_reason, "stop");
  EXPECT_EQ(chunk->reasoning_details, parse(R"({"k":1})"));
  ASSERT_TRUE(chunk->tool_call_delta);
  EXPECT_EQ(chunk->tool_call_delta->id, "");
  EXPECT_EQ(chunk->tool_call_delta->arguments, Json::object());
  // Usage counts are read only as integers: 12.0 is a double and gives 0, -3 is kept,
  // 9223372036854775808 is one above INT64_MAX and gives 0, and the missing cache_creation_tokens
  // gives 0.
  EXPECT_EQ(chunk->usage, (agent::TokenUsage{0, -3, 0, 7, 0}));

  // A null usage and a null tool_call_delta are treated as absent, so the chunk equals a default
  // one.
  auto bare = chunk_from_value(parse(R"({"usage":null,"tool_call_delta":null})"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, agent::LLMStreamChunk{});

  struct Fault {
    std::string_view input;
    std::string_view error;
  };
  // In the third fault the tool call delta fails before usage is looked at, so its fault is the
  // one reported.
  const Fault faults[] = {
      {"[]", "chunk must be an object"},
      {R"({"usage":5})", "usage must be an object"},
      {R"({"tool_call_delta":{"id":"x"},"usage":5})", "tool call name required"},
  };
  for (const auto& f : faults) EXPECT_EQ(chunk_from_value(parse(f.input)).error(), f.error) << f.input;
  EXPECT_EQ(chunks_from_value(parse("{}")).error(), "chunks must be an array");
  EXPECT_EQ(chunks_from_value(parse(R"([{},3])")).error(), "chunk must be an object");
}

TEST(Wire, Usage) {
  std::string out;
  // The extreme values are written in full, and negative counts are not clamped.
  write_usage(out, agent::TokenUsage{1, -2, INT64_MAX, INT64_MIN, 0});
  EXPECT_EQ(out,
            R"({"prompt_tokens":1,"completion_tokens":-2,"total_tokens":9223372036854775807,)"
            R"("cached_prompt_tokens":-9223372036854775808,"cache_creation_tokens":0})");
}

} // namespace
} // namespace ostine::bridge
