// Whatever the roles hand back is a value: no crash, no hang, nothing lost.
#include "turn_fixture.h"

namespace ostine::agent::testing {
namespace {

using BadInputTest = TurnTest;

// Two calls share the empty id but differ in arguments, and two share id "x" with the same name
// and arguments. Each call gets its own tool message, in call order. Only the exact repeat of the
// third call fails.
TEST_F(BadInputTest, EmptyAndRepeatedIdsEachGetATheirToolMessage) {
  script({reply({call("", "read", Json{{"n", 1}}), call("", "read", Json{{"n", 2}}), call("x", "read", Json{{"n", 3}}),
                 call("x", "read", Json{{"n", 3}})}),
          reply({text("ok")})});
  run();
  std::vector<std::string> tool_messages;
  // Only the first 20 characters are compared. That covers the whole success text but just the
  // start of the failure text, which is written with the Python-style ", " and ": " separators of
  // tool messages.
  for (const LLMMessage& m : history)
    if (m.role == "tool") tool_messages.push_back(*m.tool_call_id + ":" + std::get<TextPart>(m.content[0]).text.substr(0, 20));
  EXPECT_EQ(tool_messages, (std::vector<std::string>{":{\"success\": true}", ":{\"success\": true}",
                                                     "x:{\"success\": true}", "x:{\"success\": false, \""}));
}

// Chunks after the finish chunk are still read, so the kept answer ends with the tail, its stray
// bytes unchanged.
TEST_F(BadInputTest, HugeTextsNegativeAndExtremeUsageDeltasAfterFinish) {
  config_json = {{"budget", {{"max_tokens", INT64_MAX}}}};
  const std::string huge(1 << 20, 'y');
  script({reply({text(huge), finish("stop"), text("\xff\xfe tail"), usage(-5, -3, -8, -2, -1),
                 usage(INT64_MAX, INT64_MAX, INT64_MAX, INT64_MIN, 0), usage(INT64_MAX, INT64_MAX, -1, 0, 0)})});
  run();
  EXPECT_FALSE(fault);
  EXPECT_EQ(std::get<TextPart>(history.back().content[0]).text, huge + "\xff\xfe tail");
  // Two INT64_MAX prompt deltas would wrap a plain int64 sum, but the recorded figure stops at
  // INT64_MAX.
  EXPECT_EQ(recorded_usage->prompt_tokens, INT64_MAX);  // saturated, never wrapped
  EXPECT_EQ(recorded_usage->total_tokens, INT64_MAX);
  // With max_tokens at INT64_MAX, a saturated charge equals the limit without passing it, so no
  // budget_exhausted event is emitted.
  EXPECT_TRUE(only({"budget_exhausted"}).empty());  // the charge saturates at the limit
  // 1048583 is the 1048576 'y's plus seven for the tail, with each of its two stray bytes counting
  // as one.
  EXPECT_NE(last_event().find(R"("textLength":1048583)"), std::string::npos);
  // The completion's total agrees with the returned usage: saturated, not wrapped.
  EXPECT_NE(last_event().find(R"("totalTokens":9223372036854775807,)"), std::string::npos);
}

// A null stream pointer is taken as a reply that ends at once. With an empty transcript and no
// emit callback, the turn still succeeds and adds nothing to the history.
TEST_F(BadInputTest, ANullStreamIsAnEmptyReply) {
  class NullProvider final : public LLMProvider {
   public:
    StreamStart stream_with_options(const std::vector<LLMMessage>&, const StreamOptions&) override {
      return std::unique_ptr<LLMStream>();
    }
    std::string model() const override { return ""; }
  };
  auto loop = CoreLoop(LoopConfig{}, std::make_shared<NullProvider>(), executor);
  EXPECT_TRUE(loop.run_emitting({}, nullptr));  // no emit at all is fine too
  EXPECT_TRUE(loop.history().empty());
}

// The executor's exception becomes a tool_error for its call, and the turn goes on. The hook's
// exception, thrown for round 1's answer, ends the turn with its what() text as the error.
TEST_F(BadInputTest, ExceptionsFromRolesBecomeFaultsOrToolErrors) {
  struct ThrowingHooks final : LoopHooks {
    RequestErrorDecision on_request_error(const LLMError&, const std::vector<LLMMessage>&, std::uint32_t) override {
      return GiveUp{""};
    }
    ToolResult post_tool_result(const ToolCall&, ToolResult r) override { return r; }
    HookAction before_completion(const CompletionDraft&) override { throw std::runtime_error("hook exploded"); }
    PreStepOutcome pre_step(const std::vector<LLMMessage>&) override { return PreStepDecision{}; }
    bool wrap_up_may_drop_tools() override { return true; }
  };
  hooks = nullptr;
  struct ThrowingExecutor final : ToolExecutor {
    ToolExecOutcome execute(const ToolCall&) override { throw std::runtime_error("tool exploded"); }
    bool dedup_exempt(const ToolCall&) override { return false; }
    bool concurrency_safe(const ToolCall&) override { return false; }
  };
  ManualClock clock;
  auto provider = std::make_shared<ScriptedProvider>(clock, std::vector<Attempt>{reply({call("a", "t")}), reply({text("x")})});
  auto loop = CoreLoop(LoopConfig{}, provider, std::make_shared<ThrowingExecutor>())
                  .with_hooks(std::make_shared<ThrowingHooks>());
  std::vector<std::string> seen;
  auto ran = loop.run_emitting({LLMMessage::text("user", "hi")}, [&](LoopEvent e) {
    seen.push_back(e.kind + " " + to_compact_json(e.data));
  });
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message, "hook exploded");
  EXPECT_EQ(seen.at(4), R"(tool_error {"id":"a","name":"t","error":"tool job failed: tool exploded"})");
  // This is the user message, the assistant's call and its tool message; the answer whose hook
  // threw is not added.
  EXPECT_EQ(loop.history().size(), 3u);  // the transcript as it stood when the turn aborted
}

}  // namespace
}  // namespace ostine::agent::testing

namespace ostine::agent::testing {
namespace {

TEST_F(BadInputTest, ThrowingHostCallablesDoNotChangeTheTurn) {
  ManualClock clock;
  auto provider = std::make_shared<ScriptedProvider>(clock, std::vector<Attempt>{reply({call("a", "t")}), reply({text("x")})});
  int emitted = 0;
  auto loop = CoreLoop(LoopConfig{}, provider, executor)
                  .with_poll_control([](bool) -> RoundControl { throw std::runtime_error("poll"); })
                  .with_history_observer([](const std::vector<LLMMessage>&) { throw std::runtime_error("history"); })
                  .with_context_observer([](const LoopContext&, std::uint32_t) { throw 7; });
  auto ran = loop.run_emitting({LLMMessage::text("user", "hi")}, [&](LoopEvent) {
    ++emitted;
    throw std::runtime_error("emit");
  });
  EXPECT_TRUE(ran);
  // Each emit is still made after the previous one threw. There are seven events for the tool
  // round (stage_start through completion) and four for the answer round (llm_request,
  // content_delta, llm_response, completion).
  EXPECT_EQ(emitted, 11);
  EXPECT_EQ(lines(describe_all(loop.history())),
            lines({R"(user: "hi")", R"(assistant: "" call=a:t)", R"(tool: "{\"success\": true}" name=t id=a)",
                   R"(assistant: "x")"}));
}

}  // namespace
}  // namespace ostine::agent::testing
