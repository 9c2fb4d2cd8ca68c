// Conversation records, the completion record, configuration reading and the budget.
#include <gtest/gtest.h>

#include "budget.h"
#include "types.h"

namespace ostine::agent {
namespace {

// result_content writes success, error, data and message in that order with Python-style spacing.
// terminal and needs_followup stay out, and empty error and message strings are left out like
// absent ones. success is still written next to an error when both are set.
TEST(ToolResultTest, ContentListsSuccessErrorDataMessageOnly) {
  ToolResult done;
  done.success = true;
  done.data = Json::object({{"rows", 3}});
  done.message = "done";
  done.terminal = true;
  done.needs_followup = true;
  EXPECT_EQ(done.result_content(), R"({"success": true, "data": {"rows": 3}, "message": "done"})");

  ToolResult boom;
  boom.error = "boom";
  EXPECT_EQ(boom.result_content(), R"({"success": false, "error": "boom"})");

  ToolResult empty_texts;
  empty_texts.error = "";
  empty_texts.message = "";
  EXPECT_EQ(empty_texts.result_content(), R"({"success": false})");

  ToolResult unicode;
  unicode.success = true;
  unicode.error = "caf\u00e9";
  // Parsed key order (z before a) and raw non-ASCII text are kept in the output.
  unicode.data = Json::parse(R"({"z":1,"a":[null,"\u4e2d"]})");
  EXPECT_EQ(unicode.result_content(),
            "{\"success\": true, \"error\": \"caf\u00e9\", \"data\": {\"z\": 1, \"a\": [null, \"\u4e2d\"]}}");
}

// text() makes one TextPart even for empty text and leaves the optional fields unset. tool() puts
// the result_content in the text, the call's name in name, and its id in tool_call_id, even when
// the id is empty.
TEST(LLMMessageTest, TextAndToolConstructors) {
  LLMMessage empty = LLMMessage::text("user", "");
  ASSERT_EQ(empty.content.size(), 1u);
  EXPECT_EQ(std::get<TextPart>(empty.content[0]).text, "");
  EXPECT_FALSE(empty.name || empty.tool_call_id || empty.reasoning || empty.reasoning_details);

  ToolResult result;
  result.success = true;
  LLMMessage tool = LLMMessage::tool(ToolCall{"", "read", Json::object()}, result);
  EXPECT_EQ(tool.role, "tool");
  EXPECT_EQ(std::get<TextPart>(tool.content.at(0)).text, R"({"success": true})");
  EXPECT_EQ(tool.name, "read");
  EXPECT_EQ(tool.tool_call_id, "");  // present and empty
  EXPECT_TRUE(tool.tool_calls.empty());
}

// traceStepId is built from the round (7 gives round_7), and textLength counts characters (héllo
// is 6 bytes but 5). toolCalls lists names in call order with repeats kept, and totalTokens is
// prompt plus completion, 10 + 5 = 15.
TEST(CompletionEventTest, RecordKeysCountsAndUsage) {
  LoopContext context;
  context.accumulated_prompt_tokens = 10;
  context.accumulated_completion_tokens = 5;
  context.last_cached_prompt_tokens = 2;
  std::vector<ToolCall> calls = {{"1", "read", {}}, {"2", "read", {}}, {"3", "write", {}}};
  LoopEvent event = completion_event(7, "tool_calls", "h\u00e9llo", 0.7, calls, 1, "executing",
                                     "tool observations were produced; continue", context);
  EXPECT_EQ(event.kind, "completion");
  EXPECT_EQ(to_compact_json(event.data),
            R"({"round":7,"traceStepId":"round_7","finishReason":"tool_calls","textLength":5,)"
            R"("toolCalls":["read","read","write"],"toolCallCount":3,"toolErrorCount":1,)"
            R"("status":"executing","reason":"tool observations were produced; continue",)"
            R"("confidence":0.7,"usage":{"promptTokens":10,"completionTokens":5,"totalTokens":15,)"
            R"("cachedPromptTokens":2}})");
}

// count_chars counts code points, so a 3-byte CJK character and a 4-byte emoji count one each.
// is_blank also treats the no-break and ideographic spaces as blank.
TEST(TextMeasureTest, CharactersBlanksAndPreview) {
  EXPECT_EQ(count_chars("h\u00e9llo"), 5u);
  EXPECT_EQ(count_chars("\u4e2d\U0001F600"), 2u);
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\n\u00a0\u3000"));
  EXPECT_FALSE(is_blank(" x "));
  const std::string exactly(300, 'a');
  EXPECT_EQ(preview_text(exactly, 300), exactly);
  // 300 characters fit exactly; one more keeps the first 300 and adds an ellipsis in place of the
  // rest.
  EXPECT_EQ(preview_text(exactly + "\u00e9", 300), exactly + "\u2026");
  // Cuts between characters, never inside one.
  EXPECT_EQ(preview_text("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9\u2026");
}

// Input that is not an object gives the defaults. Within an object, each key that has the wrong
// kind or is out of range falls back to its own default without affecting the others.
TEST(LoopConfigTest, LenientReadingPerKey) {
  const LoopConfig defaults;
  EXPECT_EQ(LoopConfig::from_json(Json::array()), defaults);
  EXPECT_EQ(LoopConfig::from_json(Json("x")), defaults);
  EXPECT_EQ(defaults.tool_timeout_ms, 300000u);
  EXPECT_FALSE(defaults.budget);

  const struct {
    const char* json;
    // max_rounds keeps only the low 32 bits (2^32 gives 0, 2^32 + 1 gives 1) and falls back to 32
    // for doubles and negatives. A null or negative tool_timeout_ms leaves it unset, while 0 stays
    // 0, and a non-bool parallel_tools keeps its default. Inside budget, a field that overflows
    // int64, is a double or is a string falls back, but an integer weight is taken as 1.0.
    std::function<bool(const LoopConfig&)> check;
  } cases[] = {
      {R"({"max_rounds":4294967296})", [](const LoopConfig& c) { return c.max_rounds == 0; }},
      {R"({"max_rounds":4294967297})", [](const LoopConfig& c) { return c.max_rounds == 1; }},
      {R"({"max_rounds":5.0})", [](const LoopConfig& c) { return c.max_rounds == 32; }},
      {R"({"max_rounds":-1})", [](const LoopConfig& c) { return c.max_rounds == 32; }},
      {R"({"tool_timeout_ms":null})", [](const LoopConfig& c) { return !c.tool_timeout_ms; }},
      {R"({"tool_timeout_ms":-5})", [](const LoopConfig& c) { return !c.tool_timeout_ms; }},
      {R"({"tool_timeout_ms":0})", [](const LoopConfig& c) { return c.tool_timeout_ms == 0u; }},
      {R"({"soft_timeout_ms":1.5})", [](const LoopConfig& c) { return !c.soft_timeout_ms; }},
      {R"({"soft_timeout_ms":18446744073709551615})",
       [](const LoopConfig& c) { return c.soft_timeout_ms == 18446744073709551615ull; }},
      {R"({"idle_reasoning_gap_ms":"7"})", [](const LoopConfig& c) { return c.idle_reasoning_gap_ms == 300000; }},
      {R"({"parallel_tools":0,"tool_dedup":false})",
       [](const LoopConfig& c) { return c.parallel_tools && !c.tool_dedup; }},
      {R"({"steer_mode":""})", [](const LoopConfig& c) { return c.steer_mode.empty(); }},
      {R"({"budget":null})", [](const LoopConfig& c) { return !c.budget; }},
      {R"({"budget":{}})",
       [](const LoopConfig& c) { return c.budget == BudgetLimits{0, 0, 0, 0.1}; }},
      {R"({"budget":{"max_tokens":-5,"max_steps":9223372036854775808,"max_tool_calls":2.0,"cached_token_weight":"0.5"}})",
       [](const LoopConfig& c) { return c.budget == BudgetLimits{-5, 0, 0, 0.1}; }},
      {R"({"budget":{"cached_token_weight":1}})",
       [](const LoopConfig& c) { return c.budget->cached_token_weight == 1.0; }},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.check(LoopConfig::from_json(Json::parse(c.json)))) << c.json;
}

// The charge is the uncached tokens plus cached times weight, floored at 0: 100 with 80 cached at
// 0.1 is 20 + 8 = 28, and 10 with 80 cached floors to 0. Negative cached tokens leave the full
// 100.
TEST(BudgetTest, ChargesTotalWithWeightedCachedTokensNeverNegative) {
  const struct {
    std::int64_t tokens, cached;
    double weight;
    std::int64_t charged;
  } cases[] = {
      {100, 80, 0.1, 28}, {100, 80, 0.0, 20}, {100, 0, 0.7, 100},
      {10, 80, 0.1, 0},   {-5, 0, 0.1, 0},    {100, -3, 0.1, 100},
      {100, INT64_MAX, -1e300, 0},  // a negative weight's share saturates low, never wraps
  };
  for (const auto& c : cases) {
    BudgetLimits limits{1'000'000, 0, 0, c.weight};
    BudgetCharge charge = consume_budget({}, limits, c.tokens, c.cached, false, false);
    EXPECT_EQ(charge.usage.tokens, c.charged) << c.tokens << "/" << c.cached;
    EXPECT_FALSE(charge.exceeded);
  }
}

// Limits of 0 are enforced, not treated as unlimited: one token exceeds them and zero does not.
// Each flag adds one to its counter, and a negative step limit counts as exceeded with no step
// taken.
TEST(BudgetTest, ZeroIsARealLimitAndCountersOnlyCountWhenAsked) {
  BudgetLimits limits;  // all limits 0
  EXPECT_TRUE(consume_budget({}, limits, 1, 0, false, false).exceeded);
  EXPECT_FALSE(consume_budget({}, limits, 0, 0, false, false).exceeded);
  BudgetCharge step = consume_budget({5, 1, 2}, BudgetLimits{100, 100, 100, 0.1}, 0, 0, true, true);
  EXPECT_EQ(step.usage, (BudgetUsage{5, 2, 3}));
  BudgetLimits negative_steps{100, -1, 0, 0.1};
  EXPECT_TRUE(consume_budget({}, negative_steps, 1, 0, false, false).exceeded);
  // Huge figures saturate instead of overflowing.
  BudgetCharge huge = consume_budget({INT64_MAX - 1, 0, 0}, BudgetLimits{INT64_MAX, 0, 0, 1e300},
                                     INT64_MAX, INT64_MAX, false, false);
  EXPECT_EQ(huge.usage.tokens, INT64_MAX);
}

}  // namespace
}  // namespace ostine::agent
