// Model attempts: deltas, tool-call deltas, usage and the token budget, host cancel during
// the stream, provider cut marks, idle limits and the soft and wrap stream timers.
#include "turn_fixture.h"

namespace ostine::agent::testing {
namespace {

using StreamTest = TurnTest;

// Exact text of the notice added to history after an idle cut; the tests below compare it whole.
const char* kNotice =
    "[system notice] The previous reply was cut off mid-reasoning because it ran on without issuing a tool "
    "call. Do not resume that train of thought and do not re-derive it. Issue the next concrete tool call "
    "now \u2014 write the file, run the command, or check the result.";

// Two tool-call deltas with the same id stay two calls, each with its own tool_call_start.
// reasoning_details from several chunks merge into one array: an array's items are spread and a
// lone object is appended. The reasoning text goes on an assistant message whose own text is
// empty.
TEST_F(StreamTest, ReplyPartsAreCollectedAsTheyCome) {
  LLMStreamChunk details_array;
  details_array.reasoning_details = Json::array({1, 2});
  LLMStreamChunk details_one;
  details_one.reasoning_details = Json{{"sig", "x"}};
  script({reply({reasoning("plan"), chunk(details_array), call("same", "read", Json{{"a", 1}}),
                 call("same", "read", Json{{"a", 2}}), chunk(details_one), finish("tool_calls")}),
          reply({text("fin")})});
  run();
  EXPECT_EQ(describe(history.at(1)),
            R"(assistant: "" call=same:read call=same:read reasoning=plan details=[1,2,{"sig":"x"}])");
  EXPECT_EQ(only({"tool_call_start"}).size(), 2u);
  // No text streamed: no content events; reasoning streamed as it came.
  EXPECT_EQ(lines(only({"content_delta", "reasoning_delta"})).substr(0, 34), "reasoning_delta {\"delta\":\"plan\"}\nc");
}

// Usage reports add into running totals, here 15 prompt and 3 completion, with the total matching
// 15 + 3. The budget of 1000 tokens is not reached.
TEST_F(StreamTest, UsageIsAccumulatedPerReportAndChargedToTheBudget) {
  config_json = {{"budget", {{"max_tokens", 1000}}}};
  script({reply({usage(10, 2, 100, 80, 3), usage(5, 1, 6), text("a")})});
  run();
  EXPECT_EQ(recorded_usage, (TokenUsage{15, 3, 18, 0, 0}));
  EXPECT_NE(last_event().find(R"("usage":{"promptTokens":15,"completionTokens":3,"totalTokens":18,"cachedPromptTokens":0})"),
            std::string::npos);
  EXPECT_EQ(context_observations, 3);  // round top and two usage reports
}

// An empty budget object sets every limit to 0, so the first usage report of one token exceeds it.
// The stream stops and later chunks are not read, the text so far is kept, and the completion
// comes before the attempt's llm_response.
TEST_F(StreamTest, TokenBudgetStopEndsWithTheAttemptsResponse) {
  config_json = {{"budget", Json::object()}};
  script({reply({text("partial"), usage(1, 0, 1), text("never")})});
  run();
  EXPECT_EQ(lines(events), lines({
      R"(stage_start {"model":"test-model","engine":"native"})",
      R"(llm_request {"round":0,"attempt":1})",
      R"(content_delta {"delta":"partial"})",
      R"(budget_exhausted {"budget":"tokens","used":1})",
      R"(completion {"round":0,"traceStepId":"round_0","finishReason":"stop","textLength":7,"toolCalls":[],"toolCallCount":0,"toolErrorCount":0,"status":"budget_exhausted","reason":"token budget exceeded","confidence":1.0,"usage":{"promptTokens":1,"completionTokens":0,"totalTokens":1,"cachedPromptTokens":0}})",
      R"(llm_response {"round":0,"attempt":1,"durationMs":0,"promptTokens":1,"cachedPromptTokens":0,"cancelled":false})",
  }));
  EXPECT_EQ(describe(history.back()), R"(assistant: "partial")");
}

// The third poll, after "two" has streamed, asks for cancel, so "three" is never read. The seven
// characters so far are kept as the reply, and durationMs is the 7 ms of scripted delay.
TEST_F(StreamTest, CancelDuringTheStreamKeepsThePartialText) {
  polls = {RoundControl{}, RoundControl{}, RoundControl{{}, true, false, false}};
  script({reply({text("one "), delay(7), text("two"), text("three")})});
  run();
  EXPECT_EQ(lines(only({"content_delta", "llm_response", "completion"})), lines({
      R"(content_delta {"delta":"one "})",
      R"(content_delta {"delta":"two"})",
      R"(llm_response {"round":0,"attempt":1,"durationMs":7,"promptTokens":0,"cachedPromptTokens":0,"cancelled":true})",
      R"(completion {"round":0,"traceStepId":"round_0","finishReason":"cancelled","textLength":7,"toolCalls":[],"toolCallCount":0,"toolErrorCount":0,"status":"cancelled","reason":"cancelled by host request","confidence":1.0,"usage":{"promptTokens":0,"completionTokens":0,"totalTokens":0,"cachedPromptTokens":0}})",
  }));
  EXPECT_EQ(describe(history.back()), R"(assistant: "one two")");
}

// The fourth poll comes after the whole reply: the call is still listed in the completion but is
// never executed.
TEST_F(StreamTest, CancelSeenAfterTheReplyKeepsToolCallsUnrun) {
  polls = {RoundControl{}, RoundControl{}, RoundControl{}, RoundControl{{"dropped"}, true, false, false}};
  script({reply({text("  "), call("c", "read")})});
  run();
  EXPECT_NE(last_event().find(R"("finishReason":"cancelled","textLength":2,"toolCalls":["read"])"), std::string::npos);
  EXPECT_EQ(history.size(), 1u);  // blank text and tool calls: nothing appended
  EXPECT_TRUE(executor->executed().empty());
}

// After the prefix, colon-separated fields give trigger, chars and staleChars. A missing or
// non-numeric field reads 0, and a leading + is accepted. A negative, or a number past the uint64
// range, reads 0, while the uint64 maximum is kept, and extra fields are ignored.
TEST_F(StreamTest, IdleCutMarksAreReadFieldByField) {
  const struct {
    const char* mark;
    const char* event;
  } cases[] = {
      {"__idle_stream_cut__:chars:1200:800", R"("trigger":"chars","chars":1200,"staleChars":800)"},
      {"__idle_stream_cut__:", R"("trigger":"","chars":0,"staleChars":0)"},
      {"__idle_stream_cut__:x:12abc", R"("trigger":"x","chars":0,"staleChars":0)"},
      {"__idle_stream_cut__:a:+5:-3:9", R"("trigger":"a","chars":5,"staleChars":0)"},
      {"__idle_stream_cut__:a:99999999999999999999:18446744073709551615",
       R"("trigger":"a","chars":0,"staleChars":18446744073709551615)"},
  };
  for (const auto& c : cases) {
    events.clear();
    LLMStreamChunk mark;
    mark.finish_reason = c.mark;
    // The mark chunk's own content is discarded, which the last check looks for.
    mark.content_delta = "dropped";
    script({reply({chunk(mark)}), reply({text("after")})});
    run();
    const auto actions = only({"hook_action"});
    ASSERT_EQ(actions.size(), 1u) << c.mark;
    EXPECT_EQ(actions[0], std::string(R"(hook_action {"hook":"stream","action":"idle_stream_cut",)") + c.event +
                              R"(,"round":0})");
    EXPECT_TRUE(only({"content_delta"}).empty() || only({"content_delta"})[0].find("dropped") == std::string::npos);
  }
}

// Once a chunk's finish_reason is a cut mark, its content, usage and tool call are ignored and the
// stream ends there, so "unread" never appears. The soft cut then runs a wrap-up round whose reply
// "sum" streams normally, and softTimeoutMs is null because none is configured.
TEST_F(StreamTest, ACutMarkDropsEverythingElseInItsChunk) {
  LLMStreamChunk mark;
  mark.finish_reason = "__soft_timeout_cut__";
  mark.content_delta = "dropped";
  mark.usage = TokenUsage{5, 5, 10, 0, 0};
  mark.tool_call_delta = ToolCall{"x", "read", Json::object()};
  script({reply({text("kept"), chunk(mark), text("unread")}), reply({text("sum")})});
  run();
  EXPECT_EQ(lines(only({"content_delta", "soft_timeout"})), lines({
      R"(content_delta {"delta":"kept"})",
      R"(soft_timeout {"round":0,"elapsedMs":0,"softTimeoutMs":null})",
      R"(content_delta {"delta":"sum"})",
  }));
  EXPECT_FALSE(recorded_usage);
  EXPECT_TRUE(executor->executed().empty());
  EXPECT_EQ(describe(history.at(1)), R"(assistant: "kept")");
}

// Cut marks must match exactly: a trailing space, extra characters or a short prefix make an
// ordinary finish reason, and the stream goes on to "b".
TEST_F(StreamTest, NearMissCutMarksAreOrdinaryFinishReasons) {
  script({reply({text("a"), finish("__soft_timeout_cut__ "), finish("__wrap_stream_cut__x"),
                 finish("__idle_stream_cut_"), text("b")})});
  run();
  EXPECT_EQ(describe(history.back()), R"(assistant: "ab")");
  EXPECT_TRUE(only({"hook_action", "soft_timeout"}).empty());
}

TEST_F(StreamTest, FirstIdleCutWithBlankTextGoesOnAndTheSecondEntersWrapUp) {
  // idle_stream_max_chars 0 means any streamed output reaches the limit.
  config_json = {{"idle_stream_max_chars", 0}, {"wrap_up_keeps_tools", true}};
  // Attempt 1: a usage-only chunk is cut at once; blank text on the first cut: the reply
  // goes on to the final answer, which the hook retries. Attempt 2: text is cut, second
  // cut: wrap-up with notice, keeps tools, restart. Attempt 3: answer.
  hooks->completion_answers = {HookRetry{"go on", ""}};
  script({reply({usage(1, 1, 2), text("never")}), reply({text("think")}), reply({call("c", "read")})});
  run();
  auto reported = only({"hook_action", "soft_timeout", "llm_request"});
  // Only the first seven reported lines are compared; the later wrap-up rounds are checked through
  // history and the last event.
  reported.resize(7);
  EXPECT_EQ(lines(reported), lines({
      R"(llm_request {"round":0,"attempt":1})",
      R"(hook_action {"hook":"stream","action":"idle_stream_cut","trigger":"chars","chars":0,"staleChars":0,"round":0})",
      R"(hook_action {"hook":"before_completion","action":"retry","reason":"before_completion retry","round":0})",
      R"(llm_request {"round":0,"attempt":1})",
      R"(hook_action {"hook":"stream","action":"idle_stream_cut","trigger":"chars","chars":5,"staleChars":5,"round":0})",
      R"(soft_timeout {"round":0,"elapsedMs":0,"softTimeoutMs":null})",
      R"(llm_request {"round":1,"attempt":1})",
  }));
  // One notice only, then the retry message, the partial text and the wrap-up notice.
  const auto described = describe_all(history);
  EXPECT_EQ(std::count_if(described.begin(), described.end(),
                          [](const std::string& d) { return d.find("was cut off mid-reasoning") != std::string::npos; }),
            1);
  EXPECT_EQ(described.at(1), std::string("user: \"") + kNotice + "\"");
  EXPECT_EQ(described.at(2), R"(user: "go on")");
  EXPECT_TRUE(described.at(3).starts_with("user: \"[system notice] The time budget for this task is nearly exhausted."));
  EXPECT_EQ(described.at(4), R"(assistant: "think")");
  // Later replies are all cut (every text counts); in wrap-up each cut is a wrap-up round,
  // and once those reach the limit the hook lets the loop drop the tools: the turn ends.
  EXPECT_EQ(hooks->drop_tools_calls, 1);
  EXPECT_TRUE(last_event().starts_with(R"(completion {"round":4,"traceStepId":"round_4","finishReason":"stop")")) << lines(events);
}

// Only gaps no longer than idle_reasoning_gap_ms add to active time, and the cut fires once the
// sum passes idle_stream_timeout_ms. chars 4 is the four reasoning characters streamed by then,
// and the fifth chunk is never read.
TEST_F(StreamTest, ActiveStreamTimeCountsOnlyShortGaps) {
  config_json = {{"idle_stream_timeout_ms", 100}, {"idle_reasoning_gap_ms", 60}};
  // Gaps 50 (counted), 70 (not), 40 (90 in all), 20 (110: cut).
  script({reply({delay(50), reasoning("a"), delay(70), reasoning("b"), delay(40), reasoning("c"), delay(20),
                 reasoning("d"), reasoning("never")}),
          reply({text("answer")})});
  run();
  EXPECT_EQ(only({"hook_action"}).at(0),
            R"(hook_action {"hook":"stream","action":"idle_stream_cut","trigger":"active_ms","chars":4,"staleChars":4,"round":0})");
  // Blank text on the first cut: the reply goes on as a final answer with the notice.
  EXPECT_EQ(only({"reasoning_delta"}).size(), 4u);
  // One request only: the cut reply is not restarted.
  EXPECT_EQ(provider->requests.size(), 1u);
}

// A no-progress cut comes once 7 characters pass the limit of 6. The partial text is kept as an
// assistant message after the notice, round 1 starts with a fresh request, and the call that came
// after the cut is never run.
TEST_F(StreamTest, IdleCutWithTextRestartsTheRoundAndDropsItsToolCalls) {
  config_json = {{"reasoning_without_progress_chars", 6}};
  script({reply({text("abc"), text("defg"), call("x", "read")}), reply({text("done")})});
  run();
  EXPECT_EQ(only({"hook_action"}).at(0),
            R"(hook_action {"hook":"stream","action":"idle_stream_cut","trigger":"no_progress","chars":7,"staleChars":7,"round":0})");
  EXPECT_EQ(only({"llm_request"}).at(1), R"(llm_request {"round":1,"attempt":1})");
  EXPECT_EQ(lines(describe_all(history)),
            lines({R"(user: "hi")", std::string("user: \"") + kNotice + "\"", R"(assistant: "abcdefg")",
                   R"(assistant: "done")"}));
  EXPECT_TRUE(executor->executed().empty());
}

// The idle limits stop applying to a reply once it has streamed a tool call, so 5000 characters
// after the call are not cut and both calls run. A cut, if any, may only come in round 2, whose
// reply has no call.
TEST_F(StreamTest, IdleLimitsStopAfterTheFirstToolCallDelta) {
  config_json = {{"idle_stream_max_chars", 3}};
  script({reply({call("c", "read"), text(std::string(5000, 'x'))}), reply({call("d", "read", Json{{"n", 1}})}),
          reply({text("ok")})});
  run();
  EXPECT_TRUE(only({"hook_action"}).empty() || only({"hook_action"})[0].find("\"round\":2") != std::string::npos);
  EXPECT_EQ(executor->executed().size(), 2u);
}

// With the allowance raised to 50 ms, the checks at 0 and 45 ms pass. The first check made at 55
// ms cuts after "c" has streamed, so the call and "never" are dropped, and the event reports 55
// elapsed against the configured 30.
TEST_F(StreamTest, SoftTimerCutsAtTheFirstCheckPastItsAllowance) {
  config_json = {{"soft_timeout_ms", 30}};  // below 50: the timer still gets 50 ms
  script({reply({text("a"), delay(45), text("b"), delay(10), text("c"), call("x", "read"), text("never")}),
          reply({text("summary")})});
  run();
  EXPECT_EQ(lines(only({"content_delta", "soft_timeout", "llm_request", "llm_response"})), lines({
      R"(llm_request {"round":0,"attempt":1})",
      R"(content_delta {"delta":"a"})",
      R"(content_delta {"delta":"b"})",
      R"(content_delta {"delta":"c"})",
      R"(llm_response {"round":0,"attempt":1,"durationMs":55,"promptTokens":0,"cachedPromptTokens":0,"cancelled":false})",
      R"(soft_timeout {"round":0,"elapsedMs":55,"softTimeoutMs":30})",
      R"(llm_request {"round":1,"attempt":1})",
      R"(content_delta {"delta":"summary"})",
      R"(llm_response {"round":1,"attempt":1,"durationMs":0,"promptTokens":0,"cachedPromptTokens":0,"cancelled":false})",
  }));
  EXPECT_EQ(provider->requests.at(1).tool_count, 0u);  // wrap-up without kept tools
  EXPECT_TRUE(executor->executed().empty());           // the cut reply's call never runs
  EXPECT_EQ(describe(history.at(1)), R"(assistant: "abc")");
  // The wrap-up notice follows the cut reply, and the final text answer ends the turn in round 1.
  EXPECT_TRUE(describe(history.at(2)).starts_with("user: \"[system notice] The time budget for this task is exhausted."));
  EXPECT_TRUE(hooks->drafts.empty());  // answer with text in wrap-up: accepted without the hook
}

// With soft_timeout_ms 0 the turn is in wrap-up before round 0's request, so the soft_timeout line
// comes first. The attempt opens only after 60 ms and is cut before any content, so "never" is not
// streamed and round 1 sends a new request.
TEST_F(StreamTest, WrapTimerCutsAStreamThatOpenedTooLate) {
  config_json = {{"soft_timeout_ms", 0}, {"wrap_up_keeps_tools", true}, {"wrap_up_tool_timeout_ms", 10}};
  Attempt slow = reply({text("never")});
  slow.open_delay_ms = 60;
  script({slow, reply({text("ok")})});
  run();
  EXPECT_EQ(lines(only({"soft_timeout", "llm_request", "llm_response", "content_delta"})), lines({
      R"(soft_timeout {"round":0,"elapsedMs":0,"softTimeoutMs":0})",
      R"(llm_request {"round":0,"attempt":1})",
      R"(llm_response {"round":0,"attempt":1,"durationMs":60,"promptTokens":0,"cachedPromptTokens":0,"cancelled":false})",
      R"(llm_request {"round":1,"attempt":1})",
      R"(content_delta {"delta":"ok"})",
      R"(llm_response {"round":1,"attempt":1,"durationMs":0,"promptTokens":0,"cachedPromptTokens":0,"cancelled":false})",
  }));
  EXPECT_EQ(provider->requests.at(0).tool_count, 1u);  // wrap-up keeps tools
}

}  // namespace
}  // namespace ostine::agent::testing
