// Soft time-out and wrap-up: the notice, the tools of each request, time-outs in wrap-up.
#include "turn_fixture.h"

namespace ostine::agent::testing {
namespace {

using WrapUpTest = TurnTest;

TEST_F(WrapUpTest, ZeroSoftTimeoutEntersWrapUpBeforeTheFirstRequest) {
  // A zero budget counts as spent at round 0, so the notice comes before the first request.
  config_json = {{"soft_timeout_ms", 0}};
  script({reply({text("summary")})});
  run();
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 3), (std::vector<std::string>{
      R"(stage_start {"model":"test-model","engine":"native"})",
      R"(soft_timeout {"round":0,"elapsedMs":0,"softTimeoutMs":0})",
      R"(llm_request {"round":0,"attempt":1})",
  }));
  EXPECT_EQ(hooks->pre_step_calls, 1);
  // The wrap-up request offers no tools, and the notice sits at `history[1]`, right after the user
  // message.
  EXPECT_EQ(provider->requests.at(0).tool_count, 0u);
  EXPECT_EQ(history.at(1), LLMMessage::text("user",
      "[system notice] The time budget for this task is exhausted. Do NOT call any more tools. Summarize what "
      "you have done so far and produce the final answer now."));
  EXPECT_EQ(history_observations, 3);  // notice, request, final answer
  // No completion draft reaches `before_completion` during this wrap-up.
  EXPECT_TRUE(hooks->drafts.empty());
}

TEST_F(WrapUpTest, SoftTimeOutSpentDuringAToolRoundFiresAtTheNextRoundTop) {
  config_json = {{"soft_timeout_ms", 100}};
  hooks->post_tool = [this](const ToolCall&, ToolResult result) {
    clock->advance(80);  // the tool round takes its time; running calls are not cut
    return result;
  };
  // The stream's 30 ms delay plus the hook's 80 ms make 110 ms. That is past the 100 ms budget, so
  // the time-out is reported at the top of round 1.
  script({reply({delay(30), call("a", "read")}), reply({text("sum")})});
  run();
  EXPECT_EQ(only({"soft_timeout"}), (std::vector<std::string>{R"(soft_timeout {"round":1,"elapsedMs":110,"softTimeoutMs":100})"}));
  EXPECT_EQ(executor->executed().size(), 1u);
  // The request made after the notice carries no tools.
  EXPECT_EQ(provider->requests.at(1).tool_count, 0u);
}

TEST_F(WrapUpTest, KeptToolsAreWithheldOnlyWhenTheHookAgrees) {
  config_json = {{"soft_timeout_ms", 0}, {"wrap_up_keeps_tools", true}, {"wrap_up_max_tool_rounds", 0}, {"max_rounds", 1}};
  // The answers are consumed one for each wrap-up request: false, false, then true. Only the third
  // request drops the tool.
  hooks->drop_tools_answers = {false, false, true};
  script({reply({call("a", "read", Json{{"n", 1}})}), reply({call("b", "read", Json{{"n", 2}})}),
          reply({call("c", "read", Json{{"n", 3}})}), reply({text("done")})});
  run();
  // The round limit no longer applies in wrap-up: three rounds past max_rounds 1.
  EXPECT_EQ(hooks->drop_tools_calls, 3);
  ASSERT_EQ(provider->requests.size(), 3u);
  EXPECT_EQ(provider->requests[0].tool_count, 1u);
  EXPECT_EQ(provider->requests[1].tool_count, 1u);
  EXPECT_EQ(provider->requests[2].tool_count, 0u);
  EXPECT_EQ(executor->executed().size(), 2u);  // the third reply's call is dropped
  EXPECT_TRUE(only({"budget_exhausted"}).empty());
  // When tools are kept, the notice reads "nearly exhausted" instead of "exhausted".
  EXPECT_TRUE(std::get<TextPart>(history.at(1).content[0]).text.starts_with("[system notice] The time budget for this task is nearly exhausted."));
}

TEST_F(WrapUpTest, CutMarksInWrapUp) {
  config_json = {{"soft_timeout_ms", 0}, {"wrap_up_keeps_tools", true}};
  // A soft mark in wrap-up restarts the round without a second notice; a wrap mark with
  // tool calls is a complete reply whose calls run; a wrap mark without calls restarts.
  script({reply({text("part"), finish("__soft_timeout_cut__")}),
          reply({call("a", "read"), finish("__wrap_stream_cut__")}),
          reply({text("more"), finish("__wrap_stream_cut__")}), reply({text("end")})});
  run();
  EXPECT_EQ(only({"soft_timeout"}).size(), 1u);
  EXPECT_EQ(executor->executed(), (std::vector<std::string>{"a"}));
  // Each restart and each tool round counts as a new round, so there are four rounds, each with
  // one attempt.
  EXPECT_EQ(lines(only({"llm_request"})), lines({R"(llm_request {"round":0,"attempt":1})", R"(llm_request {"round":1,"attempt":1})",
                                                 R"(llm_request {"round":2,"attempt":1})", R"(llm_request {"round":3,"attempt":1})"}));
  const auto described = describe_all(history);
  // History is: user, notice, "part", the call to a, its result, then "more" at index 5.
  EXPECT_EQ(described.at(2), R"(assistant: "part")");
  EXPECT_EQ(described.at(5), R"(assistant: "more")");
}

TEST_F(WrapUpTest, NarrateBeforeTheSoftBudgetMeansNoSoftTimeOutEver) {
  config_json = {{"soft_timeout_ms", 100}};
  // The narrate answer on the first completion disables the soft time-out, so the later 500 ms
  // delay triggers nothing.
  hooks->completion_answers = {HookNarrate{"wrap", "n"}};
  script({reply({text("a")}), reply({delay(500), text("b")})});
  run();
  EXPECT_TRUE(only({"soft_timeout"}).empty());
  EXPECT_EQ(describe(history.back()), R"(assistant: "b")");
}

TEST_F(WrapUpTest, WrapUpToolTimeOutShortensTheRoundTimeOut) {
  config_json = {{"soft_timeout_ms", 0}, {"wrap_up_keeps_tools", true}, {"wrap_up_tool_timeout_ms", 5}};
  executor->tools["hang"] = ToolBehaviour{.wait_for_release = true};
  on_event = [this](const std::string& e) {
    // The hung call is released once its time-out result has been emitted, so the worker can
    // return and the turn can end.
    if (e.starts_with("tool_call_result")) executor->release();
  };
  script({reply({call("h", "hang")}), reply({text("ok")})});
  run();
  EXPECT_NE(only({"tool_call_result"}).at(0).find("produced no result within 5ms"), std::string::npos);
}

}  // namespace
}  // namespace ostine::agent::testing
