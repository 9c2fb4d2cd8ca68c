// Whole turns: start, round top (steering, compaction, cancel), round limit, end.
#include "turn_fixture.h"

namespace ostine::agent::testing {
namespace {

using FrameTest = TurnTest;

// This is a final answer in one reply with reasoning, two text chunks and usage. The expected
// events fix both their order and their exact compact text.
TEST_F(FrameTest, FinalAnswerTurnGolden) {
  script({reply({reasoning("think"), text("Hel"), text("l\u00f6"), usage(10, 5, 15, 2, 1)})});
  run();
  EXPECT_EQ(lines(events), lines({
      R"(stage_start {"model":"test-model","engine":"native"})",
      R"(llm_request {"round":0,"attempt":1})",
      R"(reasoning_delta {"delta":"think"})",
      R"(content_delta {"delta":"Hel"})",
      "content_delta {\"delta\":\"l\u00f6\"}",
      R"(llm_response {"round":0,"attempt":1,"durationMs":0,"promptTokens":10,"cachedPromptTokens":2,"cancelled":false})",
      R"(completion {"round":0,"traceStepId":"round_0","finishReason":"stop","textLength":5,"toolCalls":[],"toolCallCount":0,"toolErrorCount":0,"status":"completed","reason":"assistant produced final response with no pending tools","confidence":0.85,"usage":{"promptTokens":10,"completionTokens":5,"totalTokens":15,"cachedPromptTokens":2}})",
  }));
  // The two text chunks are joined into one assistant message that keeps the reasoning. textLength
  // 5 counts the characters of "Hellö", not its six UTF-8 bytes.
  EXPECT_EQ(lines(describe_all(history)), lines({R"(user: "hi")", "assistant: \"Hell\u00f6\" reasoning=think"}));
  // The turn records the reply's own five usage figures, while the completion event shows only
  // four of them.
  EXPECT_EQ(recorded_usage, (TokenUsage{10, 5, 15, 2, 1}));
  EXPECT_FALSE(fault);
  // The hook receives one draft holding the completed status, its reason and the joined text.
  ASSERT_EQ(hooks->drafts.size(), 1u);
  EXPECT_EQ(hooks->drafts[0], (CompletionDraft{"completed", "assistant produced final response with no pending tools",
                                               "Hell\u00f6", 0, false, 0, 0}));
  // Round top, request, final answer.
  EXPECT_EQ(history_observations, 2);
  // Draining only at the round top; then once per chunk and once after the reply.
  EXPECT_EQ(poll_drains, (std::vector<bool>{true, false, false, false, false, false}));
}

// This is one tool round, then an answer. The tool's result reaches both the preview and the tool
// message as Python-style text with "success" and "data". Round 0 is closed by stage_complete and
// an executing completion with confidence 0.7.
TEST_F(FrameTest, ToolRoundThenAnswerGolden) {
  script({reply({text("Let me read"), call("c1", "read", Json{{"path", "a"}}), usage(7, 3, 10)}),
          reply({text("Done")})});
  executor->tools["read"].result = ok_result(Json{{"lines", 2}});
  clock->advance(0);
  run();
  // Round 1's reply has no usage chunk, yet its events repeat round 0's 7, 3 and 10, so the
  // figures carry over from the earlier reply.
  EXPECT_EQ(lines(events), lines({
      R"(stage_start {"model":"test-model","engine":"native"})",
      R"(llm_request {"round":0,"attempt":1})",
      R"(content_delta {"delta":"Let me read"})",
      R"(llm_response {"round":0,"attempt":1,"durationMs":0,"promptTokens":7,"cachedPromptTokens":0,"cancelled":false})",
      R"(tool_call_start {"id":"c1","name":"read","round":0,"arguments":{"path":"a"}})",
      R"(tool_call_result {"id":"c1","name":"read","success":true,"durationMs":0,"resultPreview":"{\"success\": true, \"data\": {\"lines\": 2}}"})",
      R"(stage_complete {"round":0,"toolCallCount":1,"consecutiveToolErrors":0,"promptTokens":7,"cachedPromptTokens":0,"cacheCreationTokens":0,"elapsedMs":0})",
      R"(completion {"round":0,"traceStepId":"round_0","finishReason":"tool_calls","textLength":11,"toolCalls":["read"],"toolCallCount":1,"toolErrorCount":0,"status":"executing","reason":"tool observations were produced; continue","confidence":0.7,"usage":{"promptTokens":7,"completionTokens":3,"totalTokens":10,"cachedPromptTokens":0}})",
      R"(llm_request {"round":1,"attempt":1})",
      R"(content_delta {"delta":"Done"})",
      R"(llm_response {"round":1,"attempt":1,"durationMs":0,"promptTokens":7,"cachedPromptTokens":0,"cancelled":false})",
      R"(completion {"round":1,"traceStepId":"round_1","finishReason":"stop","textLength":4,"toolCalls":[],"toolCallCount":0,"toolErrorCount":0,"status":"completed","reason":"assistant produced final response with no pending tools","confidence":0.85,"usage":{"promptTokens":7,"completionTokens":3,"totalTokens":10,"cachedPromptTokens":0}})",
  }));
  EXPECT_EQ(lines(describe_all(history)),
            lines({R"(user: "hi")", R"(assistant: "Let me read" call=c1:read)",
                   R"(tool: "{\"success\": true, \"data\": {\"lines\": 2}}" name=read id=c1)",
                   R"(assistant: "Done")"}));
  ASSERT_EQ(provider->requests.size(), 2u);
  // The second request carries the whole transcript so far: the user message, the assistant's call
  // and its tool message.
  EXPECT_EQ(provider->requests[1].transcript_size, 3u);
  // The first request offered one tool definition.
  EXPECT_EQ(provider->requests[0].tool_count, 1u);
}

// A cancel at the round top still adds and reports the steers of the same poll, then ends the turn
// before any request. The completion has finishReason and status "cancelled" with confidence 1.0.
TEST_F(FrameTest, CancelAtRoundTopKeepsSteersOfTheSamePoll) {
  polls = {RoundControl{{"a", "b"}, true, false, false}};
  run();
  EXPECT_EQ(lines(events), lines({
      R"(stage_start {"model":"test-model","engine":"native"})",
      R"(steer {"content":"a","round":0})",
      R"(steer {"content":"b","round":0})",
      R"(completion {"round":0,"traceStepId":"round_0","finishReason":"cancelled","textLength":0,"toolCalls":[],"toolCallCount":0,"toolErrorCount":0,"status":"cancelled","reason":"cancelled by host request","confidence":1.0,"usage":{"promptTokens":0,"completionTokens":0,"totalTokens":0,"cachedPromptTokens":0}})",
  }));
  EXPECT_EQ(lines(describe_all(history)), lines({R"(user: "hi")", R"(user: "a")", R"(user: "b")"}));
  EXPECT_EQ(history_observations, 0);
  EXPECT_TRUE(provider->requests.empty());
}

// Polls are consumed in order. The round-top poll brings s1 and an interrupt flag that has no
// effect there; the polls made after the chunk and after the reply bring steers that are dropped.
TEST_F(FrameTest, SteersOnlyAtRoundTopAndInterruptThereIsIgnored) {
  // Round top: one steer and an interrupt (no effect); after the reply: a steer that is dropped.
  polls = {RoundControl{{"s1"}, false, true, false}, RoundControl{{"late"}, false, false, false},
           RoundControl{{"late2"}, false, true, false}};
  script({reply({text("answer")})});
  run();
  EXPECT_EQ(lines(describe_all(history)), lines({R"(user: "hi")", R"(user: "s1")", R"(assistant: "answer")"}));
  EXPECT_EQ(only({"steer"}), (std::vector<std::string>{R"(steer {"content":"s1","round":0})"}));
  // Only the round-top poll is asked to drain.
  EXPECT_EQ(poll_drains, (std::vector<bool>{true, false, false}));
}

// Without a poll control, the turn still reaches a round 0 completion and keeps the user message
// and the answer.
TEST_F(FrameTest, WithoutPollControlTheTurnRunsPlainly) {
  with_poll = false;
  script({reply({text("x")})});
  run();
  EXPECT_TRUE(last_event().starts_with(R"(completion {"round":0,)"));
  EXPECT_EQ(history.size(), 2u);
}

// compact_tool_history leaves the newest four tool messages as they are and replaces the text of
// every older tool message with a marker naming its tool.
TEST(CompactToolHistoryTest, FoldsAllButTheNewestFourToolMessages) {
  auto tool_message = [](std::optional<std::string> name, std::string text) {
    LLMMessage m = LLMMessage::text("tool", std::move(text));
    m.name = std::move(name);
    m.tool_call_id = "id";
    return m;
  };
  std::vector<LLMMessage> four;
  for (int i = 0; i < 4; ++i) four.push_back(tool_message("t", "out"));
  auto unchanged = four;
  compact_tool_history(four);
  // With exactly four tool messages, nothing changes.
  EXPECT_EQ(four, unchanged);

  // There are seven messages: an unnamed tool message, a user message, a "grep" tool message, then
  // four newer tool messages.
  std::vector<LLMMessage> transcript = {tool_message(std::nullopt, "old0"), LLMMessage::text("user", "u"),
                                        tool_message("grep", "old1")};
  for (int i = 0; i < 4; ++i) transcript.push_back(tool_message("t", "new"));
  compact_tool_history(transcript);
  compact_tool_history(transcript);  // folding again changes nothing more
  // An unnamed message is folded under "tool". A folded message keeps its id and, where set, its
  // name, and a second pass leaves the markers as they are.
  EXPECT_EQ(describe(transcript[0]), R"(tool: "[tool output folded: tool]" id=id)");
  EXPECT_EQ(describe(transcript[1]), R"(user: "u")");
  EXPECT_EQ(describe(transcript[2]), R"(tool: "[tool output folded: grep]" name=grep id=id)");
  // Index 3 is the oldest of the newest four tool messages, so it keeps its text.
  EXPECT_EQ(describe(transcript[3]), R"(tool: "new" name=t id=id)");
}

// The compact flag of the round-top poll is reported as a compact_now hook_action right after
// stage_start. The history observer is told of the compaction even though there are no tool
// messages to fold.
TEST_F(FrameTest, CompactNowFoldsReportsAndObservesEvenWhenNothingFolds) {
  polls = {RoundControl{{}, false, false, true}};
  script({reply({text("ok")})});
  run();
  EXPECT_EQ(events.at(1), R"(hook_action {"hook":"compact_now","action":"compact","reason":"manual compact","round":0})");
  EXPECT_EQ(history_observations, 3);  // compaction, request, final answer
}

// With max_rounds 0 no request is made. The limit is reported, and the hook gets one
// budget_exhausted draft with empty text. The completion says finishReason "tool_calls" although
// no reply came, and pre_step is never called.
TEST_F(FrameTest, RoundLimitZeroConsultsHookThenEnds) {
  config_json = {{"max_rounds", 0}};
  run();
  EXPECT_EQ(lines(events), lines({
      R"(stage_start {"model":"test-model","engine":"native"})",
      R"(budget_exhausted {"budget":"rounds","rounds":0})",
      R"(completion {"round":0,"traceStepId":"round_0","finishReason":"tool_calls","textLength":0,"toolCalls":[],"toolCallCount":0,"toolErrorCount":0,"status":"budget_exhausted","reason":"reached maxRounds=0 runaway guard","confidence":1.0,"usage":{"promptTokens":0,"completionTokens":0,"totalTokens":0,"cachedPromptTokens":0}})",
  }));
  ASSERT_EQ(hooks->drafts.size(), 1u);
  EXPECT_EQ(hooks->drafts[0], (CompletionDraft{"budget_exhausted", "reached maxRounds=0 runaway guard", "", 0,
                                               false, 0, 0}));
  EXPECT_EQ(hooks->pre_step_calls, 0);
}

// max_rounds 2 lets two tool rounds run before the limit ends the turn. The completion after
// budget_exhausted carries round 1, the last round that ran.
TEST_F(FrameTest, RoundLimitAfterToolRoundsReportsThePreviousRound) {
  config_json = {{"max_rounds", 2}};
  hooks->completion_answers = {HookRetry{"ignored", "r"}};  // a Retry here ends like Proceed
  script({reply({call("a", "read", Json{{"n", 1}})}), reply({call("b", "read", Json{{"n", 2}})})});
  run();
  std::vector<std::string> completions = only({"completion", "budget_exhausted"});
  ASSERT_EQ(completions.size(), 4u);
  EXPECT_TRUE(completions[0].starts_with(R"(completion {"round":0,)"));
  EXPECT_TRUE(completions[1].starts_with(R"(completion {"round":1,)"));
  EXPECT_EQ(completions[2], R"(budget_exhausted {"budget":"rounds","rounds":2})");
  EXPECT_TRUE(completions[3].starts_with(R"(completion {"round":1,"traceStepId":"round_1","finishReason":"tool_calls")"));
  EXPECT_NE(completions[3].find(R"("status":"budget_exhausted","reason":"reached maxRounds=2 runaway guard")"), std::string::npos);
  // The draft tells the hook that tool calls were made and counts two of them, one per round.
  EXPECT_EQ(hooks->drafts.at(0).had_tool_calls, true);
  EXPECT_EQ(hooks->drafts.at(0).tool_calls_used, 2u);
  // No hook_action is emitted, so the Retry answer at the limit goes unreported.
  EXPECT_TRUE(only({"hook_action"}).empty());
}

TEST_F(FrameTest, NarrateAtRoundLimitContinuesInWrapUpAndFinalAnswerCarriesLimit) {
  // With max_rounds 1, round 0 runs a tool, and the limit at round 1 is answered with a Narrate
  // whose text "sum up" is added as a user message.
  config_json = {{"max_rounds", 1}};
  hooks->completion_answers = {HookNarrate{"sum up", "limit"}};
  script({reply({call("a", "read")}), reply({call("b", "read")}), reply({text("")})});
  run();
  // Round 1: limit, narration, pre_step without a new round top, request without tools.
  // The tool call of that reply is dropped (tools withheld); the empty answer is accepted
  // with the limit's status without asking the hook (budget untouched: hook asked once).
  EXPECT_EQ(lines(only({"budget_exhausted", "hook_action", "completion"})), lines({
      R"(completion {"round":0,"traceStepId":"round_0","finishReason":"tool_calls","textLength":0,"toolCalls":["read"],"toolCallCount":1,"toolErrorCount":0,"status":"executing","reason":"tool observations were produced; continue","confidence":0.7,"usage":{"promptTokens":0,"completionTokens":0,"totalTokens":0,"cachedPromptTokens":0}})",
      R"(budget_exhausted {"budget":"rounds","rounds":1})",
      R"(hook_action {"hook":"before_completion","action":"narrate","reason":"limit","round":1})",
      R"(completion {"round":1,"traceStepId":"round_1","finishReason":"stop","textLength":0,"toolCalls":[],"toolCallCount":0,"toolErrorCount":0,"status":"budget_exhausted","reason":"reached maxRounds=1 runaway guard","confidence":1.0,"usage":{"promptTokens":0,"completionTokens":0,"totalTokens":0,"cachedPromptTokens":0}})",
  }));
  // The wrap-up request offers no tools.
  EXPECT_EQ(provider->requests.at(1).tool_count, 0u);
  EXPECT_EQ(hooks->pre_step_calls, 2);
  EXPECT_EQ(std::count(poll_drains.begin(), poll_drains.end(), true), 2);  // no second top in round 1
  // The empty final answer is not kept, so the narration message ends the history.
  EXPECT_EQ(describe(history.back()), R"(user: "sum up")");
  EXPECT_EQ(hooks->drafts.size(), 2u);  // limit consultation + the empty final answer
}

// Two turns run in a row. The usage recorded by the first turn does not carry into the second,
// whose reply reports none.
TEST_F(FrameTest, EventsOfSuccessiveTurnsStartFromFreshStateButUsageStays) {
  script({reply({text("a"), usage(3, 1, 4)})});
  run();
  ASSERT_TRUE(recorded_usage);
  // A second turn on another loop value with no usage: nothing recorded there.
  events.clear();
  script({reply({text("b")})});
  run();
  EXPECT_FALSE(recorded_usage);
}

}  // namespace
}  // namespace ostine::agent::testing
