/*
 * Tests the readers that turn a callback's JSON answer text into engine values (LLM errors, stream
 * handshakes and frames, tool results, retry decisions, hook actions, pre-step outcomes, round
 * controls), and the writers of the request texts sent to callbacks. Each test feeds literal
 * answers, including empty text, the object that stands for a raised exception, wrong types and
 * out-of-range numbers, and checks which value or fallback the reader picks.
 */
#include "answers.h"

#include <gtest/gtest.h>

#include "json_reader.h"

namespace ostine::bridge {
namespace {

using agent::LLMError;
using agent::LLMErrorKind;

// Dereferences the parse result unchecked, so it is only for texts known to be valid JSON.
Json parse(std::string_view text) { return *parse_json(text); }

// The error object that stands for a raised exception.
constexpr std::string_view kRaised = R"({"ok": false, "error": "ValueError: boom"})";
// The parser's message for empty text, which several readers embed in their own error messages.
constexpr std::string_view kEof = "EOF while parsing a value at line 1 column 0";

TEST(Answers, LlmErrorFromAnAnswer) {
  struct Case {
    std::string_view answer;
    LLMError expected;
  };
  // By these cases error_kind outranks kind, a null error_kind gives Unknown, kind matching is
  // case-sensitive, status codes out of range (70000, -1) or written as floats (429.0) are
  // dropped, a fractional retry_after_ms is dropped, and a non-string error keeps the default
  // message while an empty string replaces it.
  const Case cases[] = {
      {R"({"error_kind":"rate_limit","kind":"auth","status_code":429,"retry_after_ms":1500,"provider":"p","proxy":"x","error":""})",
       {LLMErrorKind::RateLimit, "", 429, 1500, "p", "x"}},
      {R"({"error_kind":null,"kind":"auth"})", {LLMErrorKind::Unknown, "dflt", {}, {}, {}, {}}},
      {R"({"kind":"auth","status_code":70000,"retry_after_ms":1500.5})", {LLMErrorKind::Auth, "dflt", {}, {}, {}, {}}},
      {R"({"kind":"AUTH","status_code":-1})", {LLMErrorKind::Unknown, "dflt", {}, {}, {}, {}}},
      {R"({"kind":"server","status_code":429.0,"error":5})", {LLMErrorKind::Server, "dflt", {}, {}, {}, {}}},
      {R"([1])", {LLMErrorKind::Unknown, "dflt", {}, {}, {}, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(callback_llm_error(parse(c.answer), "dflt"), c.expected) << c.answer;
}

TEST(Answers, StreamHandshake) {
  // Returns a default LLMError when the handshake succeeds, so an unexpected success shows up as a
  // mismatch.
  auto failure = [](std::string_view answer) {
    auto r = read_stream_start("prov", answer);
    return std::holds_alternative<LLMError>(r) ? std::get<LLMError>(r) : LLMError{};
  };
  // An empty stream_id is still accepted, and extra members are ignored.
  EXPECT_EQ(std::get<std::string>(read_stream_start("prov", R"({"stream_id":"","x":1})")), "");
  EXPECT_EQ(failure(R"({"stream_id":5})").message, "prov: callback omitted stream_id");
  EXPECT_EQ(failure(R"({"ok":true})").message, "prov: callback omitted stream_id");
  // ok:false outranks a stream_id that is present.
  EXPECT_EQ(failure(R"({"ok":false,"stream_id":"s"})").message, "provider callback failed");
  EXPECT_EQ(failure(""), (LLMError{LLMErrorKind::Unknown, std::string("prov: invalid callback response: ") + std::string(kEof)}));
  // A raised exception's text becomes the message as it stands, without the provider prefix.
  EXPECT_EQ(failure(kRaised), (LLMError{LLMErrorKind::Unknown, "ValueError: boom"}));
}

TEST(Answers, StreamFrames) {
  // Flags a frame that is not an error and returns a default error for it, so the comparisons that
  // follow still fail visibly.
  auto error_of = [](std::string_view frame) {
    auto item = read_stream_frame("prov", frame);
    EXPECT_TRUE(std::holds_alternative<LLMError>(item)) << frame;
    return std::holds_alternative<LLMError>(item) ? std::get<LLMError>(item) : LLMError{};
  };
  auto chunk = read_stream_frame("prov", R"({"kind":"chunk","chunk":{"content_delta":"hi"}})");
  ASSERT_TRUE(std::holds_alternative<agent::LLMStreamChunk>(chunk));
  EXPECT_EQ(std::get<agent::LLMStreamChunk>(chunk).content_delta, "hi");
  EXPECT_TRUE(std::holds_alternative<agent::StreamEnd>(read_stream_frame("prov", R"({"kind":"done"})")));

  // Neither error frame carries text, and both get the message "provider stream failed"; the
  // numeric fields are kept when integral.
  EXPECT_EQ(error_of(R"({"kind":"error","error_kind":"rate_limit","status_code":429,"retry_after_ms":2000})"),
            (LLMError{LLMErrorKind::RateLimit, "provider stream failed", 429, 2000, {}, {}}));
  EXPECT_EQ(error_of(R"({"kind":"error"})"), (LLMError{LLMErrorKind::Unknown, "provider stream failed"}));
  EXPECT_EQ(error_of(R"({"kind":"chunk"})").message, "prov: invalid callback chunk: chunk must be an object");
  EXPECT_EQ(error_of(R"({"kind":"chunk","chunk":{"usage":1}})").message,
            "prov: invalid callback chunk: usage must be an object");
  // An unknown string kind is quoted with its escapes in Some(...); a non-string kind, a
  // non-object frame, or an object with no kind at all gives None.
  EXPECT_EQ(error_of(R"({"kind":"delta"})").message, R"(prov: unknown stream frame Some("delta"))");
  EXPECT_EQ(error_of(R"({"kind":"a\"b\\c\n"})").message, R"(prov: unknown stream frame Some("a\"b\\c\n"))");
  EXPECT_EQ(error_of(R"({"kind":3})").message, "prov: unknown stream frame None");
  EXPECT_EQ(error_of("[]").message, "prov: unknown stream frame None");
  EXPECT_EQ(error_of(kRaised).message, "prov: unknown stream frame None");
  // Empty text fails to parse, which is reported apart from unknown frames.
  EXPECT_EQ(error_of("").message, std::string("prov: invalid stream frame: ") + std::string(kEof));
}

TEST(Answers, ExecTool) {
  auto error_of = [](std::string_view answer) {
    auto r = read_exec_answer(answer);
    return std::holds_alternative<agent::ToolExecError>(r) ? std::get<agent::ToolExecError>(r).text : "<result>";
  };
  // ok:false passes the error text through, even when empty; only a missing text gets "tool
  // executor failed".
  EXPECT_EQ(error_of(R"({"ok":false,"error":"__approval_abort__: no"})"), "__approval_abort__: no");
  EXPECT_EQ(error_of(R"({"ok":false,"error":""})"), "");
  EXPECT_EQ(error_of(R"({"ok":false})"), "tool executor failed");
  EXPECT_EQ(error_of(R"({"result":null})"), "tool result must be an object");
  EXPECT_EQ(error_of("7"), "tool result must be an object");
  EXPECT_EQ(error_of(""), kEof);
  EXPECT_EQ(error_of(kRaised), "ValueError: boom");

  // The answer may be the result itself or, with ok:true, wrapped under "result".
  auto whole = read_exec_answer(R"({"success":true,"message":"m"})");
  ASSERT_TRUE(std::holds_alternative<agent::ToolResult>(whole));
  EXPECT_TRUE(std::get<agent::ToolResult>(whole).success);
  auto inner = read_exec_answer(R"({"ok":true,"result":{"success":true,"data":[1]}})");
  ASSERT_TRUE(std::holds_alternative<agent::ToolResult>(inner));
  EXPECT_EQ(std::get<agent::ToolResult>(inner).data, parse("[1]"));
}

TEST(Answers, OnRequestError) {
  LLMError failed{LLMErrorKind::Server, "upstream down"};
  auto decide = [&](std::string_view answer) { return read_request_error_answer(answer, failed); };
  using agent::GiveUp;
  using agent::RetryRequest;
  // A float delay_ms (1500.0) is dropped to 0, while the integer 1500 is kept; a non-array rewrite
  // is ignored.
  EXPECT_EQ(std::get<RetryRequest>(decide(R"({"kind":"retry","delay_ms":1500.0})")), (RetryRequest{0, "", {}}));
  EXPECT_EQ(std::get<RetryRequest>(decide(R"({"kind":"retry","delay_ms":1500,"reason":"r","rewrite":5})")),
            (RetryRequest{1500, "r", {}}));
  // One invalid message drops the whole rewrite, while an empty array still yields an empty
  // rewrite.
  EXPECT_FALSE(std::get<RetryRequest>(decide(R"({"kind":"retry","rewrite":[{"role":"u"},{}]})")).rewrite);
  auto rewritten = std::get<RetryRequest>(decide(R"({"kind":"retry","rewrite":[]})"));
  ASSERT_TRUE(rewritten.rewrite);
  EXPECT_TRUE(rewritten.rewrite->empty());
  // Any answer whose kind is not exactly "retry" gives up; a string reason, even empty, is used,
  // otherwise the failed request's message.
  EXPECT_EQ(std::get<GiveUp>(decide(R"({"kind":"RETRY"})")).reason, "upstream down");
  EXPECT_EQ(std::get<GiveUp>(decide(R"({"reason":""})")).reason, "");
  EXPECT_EQ(std::get<GiveUp>(decide(kRaised)).reason, "upstream down");
  EXPECT_EQ(std::get<GiveUp>(decide("")).reason, "upstream down");
}

TEST(Answers, PostToolResult) {
  agent::ToolResult given{true, {}, Json::object({{"k", 1}}), "kept", false, false};
  auto after = [&](std::string_view answer) { return read_post_tool_answer(answer, given); };
  // A non-object result or empty text keeps the given result, while "{}" is read as a whole result
  // and yields the default.
  EXPECT_EQ(after(R"({"result":5})"), given);
  EXPECT_EQ(after(""), given);
  EXPECT_EQ(after("{}"), agent::ToolResult{});
  EXPECT_EQ(after(kRaised), (agent::ToolResult{false, "ValueError: boom", {}, {}, false, false}));
  // The progress marker goes into object data, or makes the data; a list gets none.
  EXPECT_EQ(after(R"({"madeProgress":true,"result":{"success":true,"data":[1]}})").data, parse("[1]"));
  EXPECT_EQ(after(R"({"madeProgress":true,"result":{"success":true}})").data, parse(R"({"_nativeMadeProgress":true})"));
  EXPECT_EQ(after(R"({"madeProgress":true,"result":{"data":{"_nativeMadeProgress":false,"z":0}}})").data,
            parse(R"({"_nativeMadeProgress":true,"z":0})"));
  // The marker needs a literal true; 1 leaves the given result untouched.
  EXPECT_EQ(after(R"({"madeProgress":1,"result":5})"), given);
  // With a non-object result the given result is kept and the marker merged into its object data
  // beside "k".
  EXPECT_EQ(after(R"({"madeProgress":true,"result":5})").data, parse(R"({"k":1,"_nativeMadeProgress":true})"));
}

TEST(Answers, BeforeCompletion) {
  using agent::HookNarrate;
  using agent::HookProceed;
  using agent::HookRetry;
  // The kind match is case-sensitive, and "Retry" (with empty, null and raised answers) falls back
  // to proceed.
  EXPECT_EQ(read_before_completion_answer(R"({"kind":"narrate"})"), agent::HookAction(HookNarrate{"", ""}));
  EXPECT_EQ(read_before_completion_answer(R"({"kind":"retry","message":"m","reason":"r"})"),
            agent::HookAction(HookRetry{"m", "r"}));
  const std::string_view proceeds[] = {"", "null", R"({"kind":"Retry"})", kRaised};
  for (std::string_view answer : proceeds) {
    EXPECT_EQ(read_before_completion_answer(answer), agent::HookAction(HookProceed{})) << answer;
  }
}

TEST(Answers, PreStep) {
  using agent::PreStepDecision;
  using agent::PreStepFailed;
  using agent::PreStepRejected;
  // Empty, null, non-object and empty-object answers all give the default decision.
  const std::string_view defaults[] = {"", "null", "5", "{}"};
  for (std::string_view answer : defaults) {
    EXPECT_EQ(read_pre_step_answer(answer), agent::PreStepOutcome(PreStepDecision{})) << answer;
  }
  EXPECT_EQ(std::get<PreStepFailed>(read_pre_step_answer(kRaised)).message, "ValueError: boom");
  // ok:false outranks kind "reject" and gives a generic failure message.
  EXPECT_EQ(std::get<PreStepFailed>(read_pre_step_answer(R"({"ok":false,"kind":"reject"})")).message,
            "pre_step callback failed");
  EXPECT_EQ(std::get<PreStepRejected>(read_pre_step_answer(R"({"kind":"reject"})")).reason,
            "rejected by pre_step hook");

  // Exercises the per-field fallbacks: appends take append_reason and append_action, an invalid
  // rewrite message drops the rewrite, 4294967296 is out of range for appended_count, a negative
  // pre_tokens is kept, 9223372036854775808 exceeds a signed 64-bit post_tokens, and only one of
  // the three notes survives.
  auto d = std::get<PreStepDecision>(read_pre_step_answer(
      R"({"appends":[{"role":"user","content":"a"}],"append_reason":"why","append_action":"inject",)"
      R"("rewrite":[{"role":3}],"reason":"r","action":"","appended_count":4294967296,"pre_tokens":-5,)"
      R"("post_tokens":9223372036854775808,"tool_choice":"auto","tool_choice_honored":false,)"
      R"("notes":[{"reason":"x"},5,{"action":"a","probability":1,"value":2}]})"));
  ASSERT_EQ(d.appends.size(), 1u);
  EXPECT_EQ(d.appends[0].reason, "why");
  EXPECT_EQ(d.appends[0].action, "inject");
  EXPECT_FALSE(d.rewrite);
  EXPECT_EQ(d.reason, "r");
  EXPECT_EQ(d.action, "");
  EXPECT_EQ(d.appended_count, 0u);
  EXPECT_EQ(d.pre_tokens, -5);
  EXPECT_FALSE(d.post_tokens);
  EXPECT_EQ(d.tool_choice, "auto");
  EXPECT_EQ(d.tool_choice_honored, false);
  ASSERT_EQ(d.notes.size(), 1u);
  // The integer probability 1 compares equal to 1.0.
  EXPECT_EQ(d.notes[0], (agent::DecisionNote{"a", "", {}, 1.0}));
}

TEST(Answers, PollControl) {
  // Only string steers are kept, the empty one included; 1 is not taken as true for interrupt.
  auto c = read_poll_answer(R"({"steers":["a",1,"",null],"cancel":true,"interrupt":1,"compact_now":true})");
  EXPECT_EQ(c, (agent::RoundControl{{"a", ""}, true, false, false}));
  // A raised exception or empty text gives the default control.
  EXPECT_EQ(read_poll_answer(kRaised), agent::RoundControl{});
  EXPECT_EQ(read_poll_answer(""), agent::RoundControl{});
}

TEST(Answers, RequestTexts) {
  agent::LLMError error{LLMErrorKind::RateLimit, "slow", 429, {}, "p", {}};
  // Optional fields that are absent are written as null rather than left out, and the transcript
  // and round index follow the error object.
  EXPECT_EQ(request_error_request_text(error, {}, 3),
            R"({"error":{"message":"slow","kind":"rate_limit","status_code":429,"provider":"p","retry_after_ms":null,"proxy":null},"transcript":[],"round_index":3})");
  EXPECT_EQ(before_completion_request_text({"completed", "why", "ans", 2, true, 3, 1}),
            R"({"status":"completed","reason":"why","content":"ans","round_index":2,"had_tool_calls":true,"tool_calls_used":3,"tool_successes":1})");
  // tools_enabled depends on whether any tools are passed, and a missing tool_choice is written as
  // null.
  EXPECT_EQ(stream_request_text({}, {{Json::object()}, "auto"}), R"({"messages":[],"tools_enabled":true,"tool_choice":"auto"})");
  EXPECT_EQ(stream_request_text({}, {}), R"({"messages":[],"tools_enabled":false,"tool_choice":null})");
  agent::LoopContext ctx{1, 2, 3, -4, 5, 6, 7, 8, 9, 10};
  // The round index is passed separately and written first, followed by the context fields in
  // declaration order.
  EXPECT_EQ(context_text(ctx, 7),
            R"({"round_index":7,"tool_calls_used":1,"tool_successes":2,"consecutive_tool_errors":3,"last_prompt_tokens":-4,)"
            R"("last_prompt_transcript_len":5,"last_cached_prompt_tokens":6,"last_cache_creation_tokens":7,)"
            R"("accumulated_prompt_tokens":8,"accumulated_completion_tokens":9,"reasoning_since_progress":10})");
  agent::ToolCall call{"c1", "read", parse(R"({"p":"/x"})")};
  // A result with only success set writes null for the absent texts and data, and false for both
  // flags.
  EXPECT_EQ(post_tool_result_request_text(call, agent::ToolResult{true}),
            R"({"result":{"success":true,"error":null,"data":null,"message":null,"terminal":false,"needsFollowup":false},"call":{"id":"c1","name":"read","arguments":{"p":"/x"}}})");
}

} // namespace
} // namespace ostine::bridge
