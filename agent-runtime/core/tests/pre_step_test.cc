// The pre-step hook: stopping the turn, rewrites, appends, notes and the tool choice.
#include "turn_fixture.h"

namespace ostine::agent::testing {
namespace {

using PreStepTest = TurnTest;

// Going by the expected lines, the rewrite is reported first with its token counts. The appends
// come next: one line for each HookAppend, using its own action and reason or else append_action
// and append_reason, plus one line for each of appended_count. Each note follows, and the tool
// choice comes last.
TEST_F(PreStepTest, DecisionIsAppliedAndReportedInOrder) {
  PreStepDecision d;
  d.rewrite = std::vector<LLMMessage>{LLMMessage::text("user", "R")};
  d.action = "compact";
  d.pre_tokens = 100;
  d.append_action = "ctx";
  d.appends = {HookAppend{LLMMessage::text("user", "A1"), "r1", "inject"},
               HookAppend{LLMMessage::text("user", "A2"), std::nullopt, std::nullopt}};
  d.appended_count = 2;
  // An empty note reason is written as an empty string, while an absent value or probability is
  // written as null.
  d.notes = {DecisionNote{"n1", "", std::nullopt, 0.5}, DecisionNote{"n2", "why", "v", std::nullopt}};
  d.tool_choice = "auto";
  hooks->pre_step_answers = {d};
  script({reply({text("ok")})});
  run();
  EXPECT_EQ(lines(only({"hook_action"})), lines({
      R"(hook_action {"hook":"pre_step","action":"compact","reason":null,"round":0,"pre_tokens":100,"post_tokens":null})",
      R"(hook_action {"hook":"pre_step","action":"inject","reason":"r1","round":0})",
      R"(hook_action {"hook":"pre_step","action":"ctx","reason":null,"round":0})",
      R"(hook_action {"hook":"pre_step","action":"ctx","reason":null,"round":0})",
      R"(hook_action {"hook":"pre_step","action":"ctx","reason":null,"round":0})",
      R"(hook_action {"hook":"pre_step","action":"n1","reason":"","value":null,"probability":0.5,"round":0})",
      R"(hook_action {"hook":"pre_step","action":"n2","reason":"why","value":"v","probability":null,"round":0})",
      R"(hook_action {"hook":"pre_step","action":"tool_choice","value":"auto","honored":true,"round":0})",
  }));
  EXPECT_EQ(lines(describe_all(history)),
            lines({R"(user: "R")", R"(user: "A1")", R"(user: "A2")", R"(assistant: "ok")"}));
  // Three entries: the rewrite's R replaced the initial user message, followed by A1 and A2.
  EXPECT_EQ(provider->requests.at(0).transcript_size, 3u);
  EXPECT_EQ(provider->requests.at(0).tool_choice, "auto");
  // Rewrites and appends are not observed on their own; the request sees them.
  EXPECT_EQ(history_observations, 2);
}

// The rewrite line falls back to the decision's own action and reason, and the appended_count line
// falls back to append_reason. The second decision applies at round 1.
TEST_F(PreStepTest, FallbackActionsAndReasons) {
  PreStepDecision d;  // action "append" by default
  d.reason = "own";
  d.append_reason = "appended-why";
  d.appended_count = 1;
  d.appends = {HookAppend{LLMMessage::text("user", "x"), std::nullopt, std::nullopt}};
  d.rewrite = std::vector<LLMMessage>{};
  d.tool_choice = "required";
  // Reported as honored:false, yet the first request below still carries the value.
  d.tool_choice_honored = false;
  PreStepDecision plain;
  plain.reason = "r";
  plain.appends = {HookAppend{LLMMessage::text("user", "y"), std::nullopt, std::nullopt}};
  hooks->pre_step_answers = {d, plain};
  script({reply({call("c", "read")}), reply({text("fin")})});
  run();
  EXPECT_EQ(lines(only({"hook_action"})), lines({
      R"(hook_action {"hook":"pre_step","action":"append","reason":"own","round":0,"pre_tokens":null,"post_tokens":null})",
      R"(hook_action {"hook":"pre_step","action":"append","reason":"appended-why","round":0})",
      R"(hook_action {"hook":"pre_step","action":"append","reason":"appended-why","round":0})",
      R"(hook_action {"hook":"pre_step","action":"tool_choice","value":"required","honored":false,"round":0})",
      R"(hook_action {"hook":"pre_step","action":"append","reason":"r","round":1})",
  }));
  // The rewrite emptied the transcript; the next decision cleared the tool choice.
  EXPECT_EQ(describe(history.at(0)), R"(user: "x")");
  EXPECT_EQ(provider->requests.at(0).tool_choice, "required");
  EXPECT_EQ(provider->requests.at(1).tool_choice, std::nullopt);
}

// Both outcomes end the turn before any request, as a failed completion whose reason is the
// outcome's text at confidence 1.0. The steer polled at the round top is still reported and kept
// in history.
TEST_F(PreStepTest, FailedOrRejectedEndsTheTurnFailed) {
  const struct {
    PreStepOutcome outcome;
    const char* reason;
  } cases[] = {{PreStepFailed{"hook broke"}, "hook broke"}, {PreStepRejected{"not now"}, "not now"}};
  for (const auto& c : cases) {
    // The fixture's state carries over between cases, so the events, answers, polls and counters
    // are reset each time.
    TurnTest::events.clear();
    hooks->pre_step_answers = {c.outcome};
    polls = {RoundControl{{"steer"}, false, false, false}};
    history_observations = 0;
    // An empty script means any request would have nothing to answer; the last check confirms none
    // was made.
    script({});
    run();
    EXPECT_EQ(lines(events), lines({
        R"(stage_start {"model":"test-model","engine":"native"})",
        R"(steer {"content":"steer","round":0})",
        std::string(R"(completion {"round":0,"traceStepId":"round_0","finishReason":"stop","textLength":0,"toolCalls":[],"toolCallCount":0,"toolErrorCount":0,"status":"failed","reason":")") +
            c.reason + R"(","confidence":1.0,"usage":{"promptTokens":0,"completionTokens":0,"totalTokens":0,"cachedPromptTokens":0}})",
    }));
    EXPECT_EQ(lines(describe_all(history)), lines({R"(user: "hi")", R"(user: "steer")"}));
    EXPECT_EQ(history_observations, 0);
    EXPECT_TRUE(provider->requests.empty());
  }
}

}  // namespace
}  // namespace ostine::agent::testing
