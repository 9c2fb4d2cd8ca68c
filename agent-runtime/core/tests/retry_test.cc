// Failed requests and streams: the hook's retry or give-up, the retry wait and cancel.
#include "turn_fixture.h"

namespace ostine::agent::testing {
namespace {

using RetryTest = TurnTest;

// The error event carries each field set on the request error plus the attempt count, and
// durationMs is the scripted open delay. The completion fails with the give-up reason at
// confidence 0.9.
TEST_F(RetryTest, GiveUpAfterAFailedRequestGolden) {
  Attempt failing = request_fails("rate limited", LLMErrorKind::RateLimit);
  failing.request_error->status_code = 429;
  failing.request_error->retry_after_ms = 1500;
  failing.request_error->provider = "acme";
  failing.request_error->proxy = "p:1";
  failing.open_delay_ms = 12;
  script({failing});
  hooks->request_error_answers = {GiveUp{"stop trying"}};
  run();
  EXPECT_EQ(lines(events), lines({
      R"(stage_start {"model":"test-model","engine":"native"})",
      R"(llm_request {"round":0,"attempt":1})",
      R"(llm_response {"round":0,"attempt":1,"durationMs":12,"error":"rate limited","errorKind":"rate_limit"})",
      R"(error {"message":"rate limited","round":0,"phase":"llm_stream","kind":"rate_limit","provider":"acme","statusCode":429,"retryAfterMs":1500,"proxy":"p:1","attempts":1})",
      R"(completion {"round":0,"traceStepId":"round_0","finishReason":"stop","textLength":0,"toolCalls":[],"toolCallCount":0,"toolErrorCount":0,"status":"failed","reason":"stop trying","confidence":0.9,"usage":{"promptTokens":0,"completionTokens":0,"totalTokens":0,"cachedPromptTokens":0}})",
  }));
  // Only the user message stays, and the error hook was asked once, for round 0.
  EXPECT_EQ(history.size(), 1u);
  EXPECT_EQ(hooks->error_rounds, (std::vector<std::uint32_t>{0}));
}

// A stream error cuts the reply at once, so the text after it is never read. The retry reruns the
// same round as attempt 2, with a stream_restart in between.
TEST_F(RetryTest, RetryAfterAStreamFailureRestartsTheStream) {
  PreStepDecision choice;
  choice.tool_choice = "auto";
  hooks->pre_step_answers = {choice};
  hooks->request_error_answers = {RetryRequest{0, "", std::nullopt}};
  script({reply({text("part"), stream_error("reset", LLMErrorKind::Transport), text("never")}),
          reply({text("whole")})});
  run();
  EXPECT_EQ(lines(only({"llm_request", "llm_response", "hook_action", "stream_restart", "error"})), lines({
      R"(hook_action {"hook":"pre_step","action":"tool_choice","value":"auto","honored":true,"round":0})",
      R"(llm_request {"round":0,"attempt":1})",
      R"(llm_response {"round":0,"attempt":1,"durationMs":0,"error":"reset","errorKind":"transport"})",
      R"(hook_action {"hook":"on_request_error","action":"retry","reason":"reset","delayMs":0,"compacted":false,"round":0})",
      R"(stream_restart {"reason":"retry","round":0,"attempt":1})",
      R"(llm_request {"round":0,"attempt":2})",
      R"(llm_response {"round":0,"attempt":2,"durationMs":0,"promptTokens":0,"cachedPromptTokens":0,"cancelled":false})",
  }));
  EXPECT_EQ(describe(history.back()), R"(assistant: "whole")");
  // The pre-step hook runs once per round, not once per attempt, yet its tool choice still reaches
  // the retried request.
  EXPECT_EQ(hooks->pre_step_calls, 1);
  EXPECT_EQ(provider->requests.at(1).tool_choice, "auto");
  // A zero delay passes no clock time.
  EXPECT_EQ(clock->waited_ms(), 0u);
  // Round top, first chunk, the zero-delay wait (it still polls once), second chunk,
  // after the reply.
  EXPECT_EQ(poll_drains, (std::vector<bool>{true, false, false, false, false}));
}

// On give-up, streamed text is kept as an assistant message (history grows to 2, textLength 4),
// while reasoning alone adds nothing. An empty give-up reason is replaced by the stream error
// text.
TEST_F(RetryTest, GiveUpKeepsStreamedTextButNotReasoning) {
  const struct {
    Step streamed;
    std::size_t history_size;
    const char* completion;
  } cases[] = {
      {text("half"), 2, R"("finishReason":"stop","textLength":4,)"},
      {reasoning("thinking"), 1, R"("finishReason":"stop","textLength":0,)"},
  };
  for (const auto& c : cases) {
    events.clear();
    script({reply({c.streamed, stream_error("boom")})});
    hooks->request_error_answers = {GiveUp{""}};
    run();
    EXPECT_EQ(history.size(), c.history_size);
    EXPECT_NE(last_event().find(c.completion), std::string::npos) << last_event();
    EXPECT_NE(last_event().find(R"("status":"failed","reason":"llm stream error: boom","confidence":0.9)"),
              std::string::npos);
  }
}

// A rewrite in the retry answer, even an empty one, is reported as compacted:true and replaces the
// transcript. The second request therefore carries no messages, and the history holds only the
// reply.
TEST_F(RetryTest, RetryWithAnEmptyRewriteEmptiesTheTranscript) {
  hooks->request_error_answers = {RetryRequest{0, "compacting", std::vector<LLMMessage>{}}};
  script({request_fails("too long", LLMErrorKind::ContextOverflow), reply({text("short")})});
  run();
  EXPECT_EQ(only({"hook_action"}).at(0),
            R"(hook_action {"hook":"on_request_error","action":"retry","reason":"compacting","delayMs":0,"compacted":true,"round":0})");
  EXPECT_TRUE(only({"stream_restart"}).empty());  // a failed request streamed nothing
  EXPECT_EQ(provider->requests.at(1).transcript_size, 0u);
  EXPECT_EQ(lines(describe_all(history)), lines({R"(assistant: "short")"}));
}

// The 10000 ms wait is cut short after 100 ms when a poll inside it asks for cancel. No second
// request is made, the turn ends cancelled, and the message polled on the way is not added to
// history.
TEST_F(RetryTest, CancelDuringALongRetryWaitEndsWithinASlice) {
  hooks->request_error_answers = {RetryRequest{10000, "later", std::nullopt}};
  polls = {RoundControl{}, RoundControl{}, RoundControl{{"dropped"}, false, true, false},
           RoundControl{{}, true, false, false}};
  script({request_fails("down")});
  run();
  EXPECT_EQ(clock->waited_ms(), 100u);
  EXPECT_EQ(lines(only({"llm_request", "llm_response", "completion"})), lines({
      R"(llm_request {"round":0,"attempt":1})",
      R"(llm_response {"round":0,"attempt":1,"durationMs":0,"error":"down","errorKind":"transport"})",
      R"(completion {"round":0,"traceStepId":"round_0","finishReason":"cancelled","textLength":0,"toolCalls":[],"toolCallCount":0,"toolErrorCount":0,"status":"cancelled","reason":"cancelled by host request","confidence":1.0,"usage":{"promptTokens":0,"completionTokens":0,"totalTokens":0,"cachedPromptTokens":0}})",
  }));
  EXPECT_EQ(history.size(), 1u);
}

// Each failure in the round gets its own wait, and the slices end exactly at the deadline rather
// than overshooting it. The reply arrives on attempt 3 of round 0.
TEST_F(RetryTest, RetryWaitRunsToItsDeadlineInSlices) {
  hooks->request_error_answers = {RetryRequest{120, "", std::nullopt}, RetryRequest{1, "", std::nullopt}};
  script({request_fails("a"), request_fails("b"), reply({text("ok")})});
  run();
  EXPECT_EQ(clock->waited_ms(), 121u);  // 50 + 50 + 20, then 1
  EXPECT_EQ(only({"llm_request"}).back(), R"(llm_request {"round":0,"attempt":3})");
}

}  // namespace
}  // namespace ostine::agent::testing
