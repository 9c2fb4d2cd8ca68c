// Final answers: classification, the before-completion hook's answers and its budget.
#include "turn_fixture.h"

namespace ostine::agent::testing {
namespace {

using FinalAnswerTest = TurnTest;

// This is the closing tail of a completion event for a turn whose replies reported no usage: all
// four counters are zero.
const std::string kUsage0 = R"(,"usage":{"promptTokens":0,"completionTokens":0,"totalTokens":0,"cachedPromptTokens":0}})";

// A text of only white space counts as no final response: status failed, confidence 0.75, and
// textLength counts its three characters. It is handed to the hook as a draft but is not added to
// the history.
TEST_F(FinalAnswerTest, WhiteSpaceAnswerFailsAndIsNotKept) {
  script({reply({text(" \n\t")})});
  run();
  EXPECT_EQ(last_event(),
            R"(completion {"round":0,"traceStepId":"round_0","finishReason":"stop","textLength":3,"toolCalls":[],"toolCallCount":0,"toolErrorCount":0,"status":"failed","reason":"no tool calls and no final response","confidence":0.75)" + kUsage0);
  EXPECT_EQ(history.size(), 1u);
  EXPECT_EQ(hooks->drafts.at(0).status, "failed");
}

// A Retry answer keeps the draft and adds the feedback as a user message. It then runs round 0
// again from its top, so the second request is again attempt 1 of round 0.
TEST_F(FinalAnswerTest, RetryKeepsTheDraftAndFeedbackAndRepeatsTheRound) {
  hooks->completion_answers = {HookRetry{"be precise", ""}};
  script({reply({reasoning("r"), text("draft")}), reply({text("final")})});
  run();
  EXPECT_EQ(lines(only({"hook_action", "stage_complete", "llm_request", "completion"})), lines({
      R"(llm_request {"round":0,"attempt":1})",
      R"(hook_action {"hook":"before_completion","action":"retry","reason":"before_completion retry","round":0})",
      R"(stage_complete {"round":0,"disciplineRetry":true,"reason":"before_completion retry","elapsedMs":0})",
      R"(llm_request {"round":0,"attempt":1})",
      R"(completion {"round":0,"traceStepId":"round_0","finishReason":"stop","textLength":5,"toolCalls":[],"toolCallCount":0,"toolErrorCount":0,"status":"completed","reason":"assistant produced final response with no pending tools","confidence":0.85)" + kUsage0,
  }));
  // The draft is kept without its reasoning; the round top ran again (second drain).
  EXPECT_EQ(lines(describe_all(history)),
            lines({R"(user: "hi")", R"(assistant: "draft")", R"(user: "be precise")", R"(assistant: "final")"}));
  // Two drains and two pre_step calls show that the round top ran a second time.
  EXPECT_EQ(std::count(poll_drains.begin(), poll_drains.end(), true), 2);
  EXPECT_EQ(hooks->pre_step_calls, 2);
}

// A Narrate answer drops the draft and adds its empty text as a user message, and the following
// request is made in wrap-up.
TEST_F(FinalAnswerTest, NarrateDropsTheDraftAndEntersWrapUp) {
  hooks->completion_answers = {HookNarrate{"", ""}};
  script({reply({text("draft")}), reply({call("c", "read")})});
  run();
  EXPECT_EQ(only({"hook_action"}), (std::vector<std::string>{
      R"(hook_action {"hook":"before_completion","action":"narrate","reason":"","round":0})"}));
  EXPECT_EQ(lines(describe_all(history)), lines({R"(user: "hi")", R"(user: "")"}));
  // Wrap-up without kept tools: no tools offered and the reply's call is dropped; its
  // empty text is still handed to the hook.
  EXPECT_EQ(provider->requests.at(1).tool_count, 0u);
  EXPECT_TRUE(executor->executed().empty());
  EXPECT_EQ(hooks->drafts.size(), 2u);
  EXPECT_TRUE(only({"soft_timeout"}).empty());
}

// 32 Retry answers use up the redo budget. The 33rd draft is then accepted without asking the
// hook, after a budget_exhausted hook_action.
TEST_F(FinalAnswerTest, InterventionBudgetRunsOutAfter32) {
  for (int i = 0; i < 32; ++i) hooks->completion_answers.push_back(HookRetry{"again", "r"});
  std::vector<Attempt> attempts;
  for (int i = 0; i < 33; ++i) attempts.push_back(reply({text("try")}));
  script(attempts);
  run();
  EXPECT_EQ(hooks->drafts.size(), 32u);
  EXPECT_EQ(only({"llm_request"}).size(), 33u);
  const auto tail = std::vector<std::string>(events.end() - 2, events.end());
  EXPECT_EQ(tail[0], R"(hook_action {"hook":"before_completion","action":"budget_exhausted","reason":"completion redo budget (32) exhausted; accepting draft","round":0})");
  EXPECT_TRUE(tail[1].find(R"("status":"completed")") != std::string::npos);
}

// A Narrate as the 32nd answer still uses up the budget. The 33rd reply again yields a
// budget_exhausted hook_action just before the last event, and the hook saw 32 drafts.
TEST_F(FinalAnswerTest, BudgetEventAlsoWhenWrapUpWouldSkipTheHook) {
  for (int i = 0; i < 31; ++i) hooks->completion_answers.push_back(HookRetry{"again", "r"});
  hooks->completion_answers.push_back(HookNarrate{"wrap", "n"});
  std::vector<Attempt> attempts;
  for (int i = 0; i < 33; ++i) attempts.push_back(reply({text("try")}));
  script(attempts);
  run();
  EXPECT_EQ(hooks->drafts.size(), 32u);
  EXPECT_TRUE(events.at(events.size() - 2).starts_with(R"(hook_action {"hook":"before_completion","action":"budget_exhausted")"));
}

}  // namespace
}  // namespace ostine::agent::testing
