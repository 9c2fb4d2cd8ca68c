// Tool rounds: batching, duplicates, time-outs, result processing, markers, stops.
#include "turn_fixture.h"

namespace ostine::agent::testing {
namespace {

using ToolRoundTest = TurnTest;

// Turns each event line into "kind:id" by taking the text before the first space as the kind and
// the characters between `"id":"` and the next quote as the id. For example, `tool_call_start
// {"id":"a",...}` becomes "tool_call_start:a". Every event passed in is expected to carry an id
// field.
std::vector<std::string> ids_in(const std::vector<std::string>& events) {
  std::vector<std::string> out;
  for (const std::string& e : events) {
    const auto kind_end = e.find(' ');
    const auto id_start = e.find("\"id\":\"") + 6;
    out.push_back(e.substr(0, kind_end) + ":" + e.substr(id_start, e.find('"', id_start) - id_start));
  }
  return out;
}

TEST_F(ToolRoundTest, SafeCallsRunTogetherAndUnsafeOnesAlone) {
  // The four "safe" calls may share a batch, and each is set to wait for 2 peers. The "unsafe"
  // tool keeps the default behaviour, so it is not concurrency-safe and needs a batch of its own.
  executor->tools["safe"] = ToolBehaviour{.peers = 2, .safe = true};
  executor->tools["unsafe"] = ToolBehaviour{};
  // The unsafe call c splits the run of safe calls. a and b form one batch, then c runs alone. d
  // follows c, so it starts a new batch with no partner.
  script({reply({call("a", "safe", Json{{"n", 1}}), call("b", "safe", Json{{"n", 2}}), call("c", "unsafe"),
                 call("d", "safe", Json{{"n", 4}})}),
          reply({text("ok")})});
  run();
  // a and b met each other (a batch); c and d each ran alone afterwards.
  const auto executed = executor->executed();
  ASSERT_EQ(executed.size(), 4u);
  // Only the last two positions are checked, because a and b ran together and may finish in either
  // order.
  EXPECT_EQ(std::vector<std::string>(executed.begin() + 2, executed.end()), (std::vector<std::string>{"c", "d"}));
  // In this mode every start is emitted before any result, and results come out in call order no
  // matter which worker finished first.
  EXPECT_EQ(ids_in(only({"tool_call_start", "tool_call_result"})),
            (std::vector<std::string>{"tool_call_start:a", "tool_call_start:b", "tool_call_start:c",
                                      "tool_call_start:d", "tool_call_result:a", "tool_call_result:b",
                                      "tool_call_result:c", "tool_call_result:d"}));
  // d waited for a peer that never came: it reports that failure, a and b succeeded.
  EXPECT_EQ(only({"tool_call_result"}).at(0).find("\"success\":true") != std::string::npos, true);
  // The expected count is fixed at 6. Per the inline note, one question goes to choosing the mode
  // and the rest to forming batches.
  EXPECT_EQ(executor->safe_questions, 1 + 3 + 1 + 1);  // mode choice, then batches
}

TEST_F(ToolRoundTest, SequentialModeInterleavesStartsAndResults) {
  // Each case pairs a config with the number of concurrency-safety questions the executor should
  // receive.
  const struct {
    Json config;
    int safe_questions;
  } cases[] = {{Json::object(), 3}, {Json{{"parallel_tools", false}}, 0}};
  for (const auto& c : cases) {
    // Events and the executor are reset so that neither counts nor recorded calls carry over from
    // the previous case.
    events.clear();
    executor = std::make_shared<ScriptedExecutor>();
    config_json = c.config;
    executor->tools["safe"] = ToolBehaviour{.safe = true};
    // With the default config, c calls the unknown tool "z", so no call is safe and each becomes a
    // batch of one. With parallel_tools false, c calls the safe tool, yet the events still
    // interleave and no safety question is asked.
    script({reply({call("a", "x"), call("b", "y"), call("c", c.config.empty() ? "z" : "safe")})});
    run();
    EXPECT_EQ(ids_in(only({"tool_call_start", "tool_call_result"})),
              (std::vector<std::string>{"tool_call_start:a", "tool_call_result:a", "tool_call_start:b",
                                        "tool_call_result:b", "tool_call_start:c", "tool_call_result:c"}));
    EXPECT_EQ(executor->safe_questions, c.safe_questions);
  }
}

TEST(CanonicalJsonTest, KeyOrderAndWhitespaceDoNotMatterButKindsAndArrayOrderDo) {
  // Parses the text, canonicalizes it and prints it compactly, so two inputs give the same key
  // only if they are the same JSON value under these rules.
  auto key = [](const char* text) { return to_compact_json(canonicalize_json(Json::parse(text))); };
  // Object keys are sorted at every depth, including objects inside arrays, while the order of
  // array elements stays as written.
  EXPECT_EQ(key(R"({"b":1,"a":{"y":[{"q":1,"p":2}],"x":null}})"), R"({"a":{"x":null,"y":[{"p":2,"q":1}]},"b":1})");
  EXPECT_EQ(key(R"({ "a" : 1 })"), key(R"({"a":1})"));
  EXPECT_NE(key("[1,2]"), key("[2,1]"));
  // The integer 1 and the float 1.0 give different keys, so the number kind is part of the
  // identity.
  EXPECT_NE(key(R"({"a":1})"), key(R"({"a":1.0})"));
  // Keys sort bytewise: "a" comes before "ab", which comes before "b".
  EXPECT_EQ(key(R"({"ab":1,"a":2,"b":3})"), R"({"a":2,"ab":1,"b":3})");
}

TEST_F(ToolRoundTest, RepeatedIdenticalCallsAreAnsweredWithoutRunning) {
  executor->tools["s"] = ToolBehaviour{.safe = true};
  executor->tools["exempt"] = ToolBehaviour{.exempt = true};
  // Call 2 differs from call 1 only in key order, so it is a duplicate. Call 3 uses 1.0, so it is
  // distinct and runs. Calls 4, 5 and 7 target the exempt tool and all run. Call 6 repeats call 1
  // in the next round and is suppressed, because duplicates are tracked across the whole turn.
  script({reply({call("1", "s", Json::parse(R"({"a":1,"b":[{"x":1,"y":2}]})")),
                 call("2", "s", Json::parse(R"({"b":[{"y":2,"x":1}],"a":1})")),
                 call("3", "s", Json::parse(R"({"a":1.0,"b":[{"x":1,"y":2}]})")), call("4", "exempt"),
                 call("5", "exempt")}),
          reply({call("6", "s", Json::parse(R"({"a":1,"b":[{"x":1,"y":2}]})")), call("7", "exempt")}),
          reply({text("done")})});
  run();
  EXPECT_EQ(executor->executed().size(), 5u);  // 1, 3, 4, 5, 7
  const auto results = only({"tool_call_result"});
  // Each of the seven calls gets a result event, including the suppressed ones.
  ASSERT_EQ(results.size(), 7u);
  EXPECT_TRUE(results[1].starts_with(
      R"(tool_call_result {"id":"2","name":"s","success":false,"durationMs":0,"resultPreview":"{\"success\": false, \"error\": \"duplicate_call\")"));
  // The preview ends in an ellipsis, so the event carries a shortened copy of the duplicate
  // message.
  EXPECT_TRUE(results[1].ends_with("reply to the user directly with your\u2026\",\"error\":\"duplicate_call\"}"));
  // The history holds the user message, the assistant message, then the tool messages, so index 3
  // is call 2. The tool message keeps the full duplicate text that the preview cut off.
  EXPECT_EQ(describe(history.at(3)),
            R"(tool: "{\"success\": false, \"error\": \"duplicate_call\", \"data\": {\"duplicate\": true, \"message\": \"You already called `s` with identical arguments in this turn; the result will not change. Continue from the existing tool result: use different arguments or a different tool, or reply to the user directly with your conclusion )" "\u2014" R"( do not repeat the same call.\"}}" name=s id=2)");
  EXPECT_NE(results[5].find(R"("id":"6","name":"s","success":false)"), std::string::npos);
  EXPECT_NE(results[6].find(R"("id":"7","name":"exempt","success":true)"), std::string::npos);
}

TEST_F(ToolRoundTest, DedupOffNeverAsksAndNeverSuppresses) {
  config_json = {{"tool_dedup", false}};
  executor->tools["t"] = ToolBehaviour{.exempt = true};
  // Two identical calls with no arguments: with dedup off, both reach the executor.
  script({reply({call("1", "x"), call("2", "x")})});
  run();
  EXPECT_EQ(executor->executed().size(), 2u);
}

TEST_F(ToolRoundTest, TimedOutCallIsAbandonedButAwaitedBeforeTheTurnReturns) {
  // Each call may run for 20ms before it is reported as timed out.
  config_json = {{"tool_timeout_ms", 20}};
  executor->tools["hang"] = ToolBehaviour{.wait_for_release = true};
  // ask_user sleeps 40ms, twice the limit, yet the test expects it to succeed, so the 20ms bound
  // does not cut it off.
  executor->tools["ask_user"] = ToolBehaviour{.real_delay = std::chrono::milliseconds(40)};
  // The hanging tool is released only on a completion event, so it is still blocked while the tool
  // results are produced.
  on_event = [this](const std::string& e) {
    if (e.starts_with("completion")) executor->release();  // only after the turn's events
  };
  // h2 has the same name and arguments as h, so it is answered as a duplicate even though h timed
  // out.
  script({reply({call("h", "hang"), call("q", "ask_user")}), reply({call("h2", "hang")}), reply({text("ok")})});
  run();
  const auto results = only({"tool_call_result"});
  ASSERT_EQ(results.size(), 3u);
  // The timeout result reports a durationMs of 0 and names the configured limit of 20ms in its
  // message.
  EXPECT_EQ(results[0],
            R"(tool_call_result {"id":"h","name":"hang","success":false,"durationMs":0,"resultPreview":"{\"success\": false, \"error\": \"tool_timeout\", \"data\": {\"timeout\": true, \"timeoutMs\": 20, \"message\": \"`hang` produced no result within 20ms and was cancelled. Do not claim it succeeded; retry with different arguments, use a different tool, or continue without it.\"}}","error":"tool_timeout"})");
  EXPECT_NE(results[1].find(R"("id":"q","name":"ask_user","success":true)"), std::string::npos);
  // The same call again is a duplicate, whatever became of the first one.
  EXPECT_NE(results[2].find(R"("error":"duplicate_call")"), std::string::npos);
  // Two executions finish: h and q. h2 never ran, and h had returned by the time run() completed,
  // so the turn waited for the abandoned call.
  EXPECT_EQ(executor->finished(), 2);  // the abandoned call had returned before run() did
}

TEST_F(ToolRoundTest, HardCapBoundsEveryCallOnceReached) {
  // The per-tool timeout is turned off, so only the 5ms wrap-up hard cap can bound a call.
  config_json = {{"wrap_up_hard_cap_ms", 5}, {"tool_timeout_ms", nullptr}};
  executor->tools["hang"] = ToolBehaviour{.wait_for_release = true};
  // Releasing on the result event lets the hanging call return once it has been reported.
  on_event = [this](const std::string& e) {
    if (e.starts_with("tool_call_result")) executor->release();
  };
  // The 10ms delay in the reply takes the turn past the 5ms cap before the call starts. The
  // expected message shows the call was then limited to 1ms.
  script({reply({delay(10), call("h", "hang")})});
  run();
  EXPECT_NE(only({"tool_call_result"}).at(0).find(R"(produced no result within 1ms)"), std::string::npos);
}

TEST_F(ToolRoundTest, ImagesAreLiftedIntoOneUserMessageOfAtMostFour) {
  // An image result: the _image marker carries base64 data, next to a path and a size.
  ToolResult with_image = ok_result(Json::parse(R"({"_image":{"b64":"QUJD"},"path":"/a.png","size":3})"));
  executor->tools["img"] = ToolBehaviour{.result = with_image};
  // An image with an empty media_type and no path: its label in the user message is the tool name
  // "typed".
  ToolResult typed = ok_result(Json::parse(R"({"_image":{"b64":"WFla","media_type":""},"pixels":"raw"})"));
  executor->tools["typed"] = ToolBehaviour{.result = typed};
  // An empty b64 means no image is lifted from this result, and its data keeps only "keep".
  ToolResult bad = ok_result(Json::parse(R"({"_image":{"b64":""},"keep":1})"));
  executor->tools["bad"] = ToolBehaviour{.result = bad};
  // The distinct n arguments keep the four img calls from being treated as duplicates.
  script({reply({call("1", "img", Json{{"n", 1}}), call("2", "typed"), call("3", "bad"), call("4", "img", Json{{"n", 4}}),
                 call("5", "img", Json{{"n", 5}}), call("6", "img", Json{{"n", 6}})}),
          reply({text("seen")})});
  run();
  // Removing a marker moves the data's last member into its place.
  EXPECT_EQ(describe(history.at(2)),
            R"(tool: "{\"success\": true, \"data\": {\"size\": 3, \"path\": \"/a.png\", \"pixels\": \"attached\"}}" name=img id=1)");
  EXPECT_EQ(describe(history.at(3)),
            R"(tool: "{\"success\": true, \"data\": {\"pixels\": \"attached\"}}" name=typed id=2)");
  EXPECT_EQ(describe(history.at(4)), R"(tool: "{\"success\": true, \"data\": {\"keep\": 1}}" name=bad id=3)");
  // History has the user message, the assistant message and six tool messages, so index 8 is the
  // lifted message. It holds four images, from calls 1, 2, 4 and 5; call 6's image is left out.
  // The path /a.png is shown with image/png, while the empty media type of "typed" is shown as
  // empty.
  EXPECT_EQ(describe(history.at(8)),
            "user: \"Pixels from the files just read. The tool JSON is an ASCII preview; look at these images for the "
            "actual contents.\" \"\\n/a.png:\" [image image/png QUJD] \"\\ntyped:\" [image  WFla] \"\\n/a.png:\" "
            "[image image/png QUJD] \"\\n/a.png:\" [image image/png QUJD]");
}

TEST_F(ToolRoundTest, HookResultProgressMarkersAndReportKeys) {
  // Result events also carry the full result text under "result".
  config_json = {{"persist_tool_results", true}};
  executor->tools["long"] = ToolBehaviour{.result = ok_result(Json{{"text", std::string(1000, 'x')}})};
  executor->tools["marked"] = ToolBehaviour{
      .result = ok_result(Json::parse(R"({"_sandbox":{"id":1},"_nativeMadeProgress":false,"_approval":{"by":"u"}})"))};
  executor->tools["failing"] = ToolBehaviour{.exec_error = "no such file"};
  // The hook runs after the failing call and gives its result a progress marker of true.
  hooks->post_tool = [](const ToolCall& call, ToolResult result) {
    if (call.name == "failing") result.data = Json{{"_nativeMadeProgress", true}};
    return result;
  };
  // Round 0 streams 4 reasoning characters without progress; the hook sends the model back.
  hooks->completion_answers = {HookRetry{"act", "r"}};
  // Round 0 has only reasoning and is retried. Round 1 runs the three tools, and round 2 answers.
  script({reply({reasoning("abcd")}), reply({call("1", "marked"), call("2", "failing"), call("3", "long")}),
          reply({text("x")})});
  run();
  const auto results = only({"tool_call_result"});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].substr(results[0].find(R"(,"result")")),
            R"(,"result":"{\"success\": true, \"data\": {\"_sandbox\": {\"id\": 1}, \"_approval\": {\"by\": \"u\"}}}","sandbox":{"id":1},"approval":{"by":"u"}})");
  EXPECT_EQ(only({"tool_error"}), (std::vector<std::string>{R"(tool_error {"id":"2","name":"failing","error":"no such file"})"}));
  // The failing call's data becomes empty once its marker is removed.
  EXPECT_NE(results[1].find(R"("success":false,"durationMs":0,"resultPreview":"{\"success\": false, \"error\": \"no such file\", \"data\": {}}","result":)"),
            std::string::npos);
  const std::string content = R"({"success": true, "data": {"text": ")" + std::string(1000, 'x') + R"("}})";
  Json expected = Json::object();
  expected["id"] = "3";
  expected["name"] = "long";
  expected["success"] = true;
  expected["durationMs"] = 0;
  // The content is longer than 300 characters, so the preview is its first 300 characters followed
  // by an ellipsis.
  expected["resultPreview"] = content.substr(0, 300) + "\u2026";
  expected["result"] = content;
  EXPECT_EQ(results[2], "tool_call_result " + to_compact_json(expected));
  // The context observer sees the counters before each result's progress is applied:
  // "marked" (progress false) keeps the 4 characters, "failing" resets them by its marker.
  ASSERT_EQ(contexts.size(), 6u);
  EXPECT_EQ(contexts[2].reasoning_since_progress, 4u);
  EXPECT_EQ(contexts[3].reasoning_since_progress, 4u);
  EXPECT_EQ(contexts[4].reasoning_since_progress, 0u);
  EXPECT_EQ(contexts[4].tool_calls_used, 2u);
  EXPECT_EQ(contexts[4].consecutive_tool_errors, 0u);
  EXPECT_EQ(contexts[4].tool_successes, 2u);
}

// One stop scenario, covering the scripted attempts, tool behaviours, host polls, hook answers and
// the expected events, tool texts and final completion tail.
struct StopCase {
  const char* name;
  Json config;
  std::vector<Attempt> attempts;
  std::map<std::string, ToolBehaviour> tools;
  std::deque<RoundControl> polls;
  std::deque<HookAction> completion_answers;
  std::vector<std::string> tool_events;  // tool_call_start / tool_call_result / tool_error, ids only
  std::vector<std::string> history;      // tool messages' texts after the assistant message
  std::string completion;                // the part of the last completion from "status"
};

// gtest prints the case by its name rather than dumping the struct's bytes.
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class ToolStopTest : public TurnTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ToolStopTest, StopsAndDrainsAsTheStopSays) {
  const StopCase& c = GetParam();
  config_json = c.config;
  executor->tools = c.tools;
  polls = c.polls;
  hooks->completion_answers = c.completion_answers;
  script(c.attempts);
  run();
  EXPECT_EQ(ids_in(only({"tool_call_start", "tool_call_result", "tool_error"})), c.tool_events);
  std::vector<std::string> tool_texts;
  for (const LLMMessage& m : history)
    if (m.role == "tool") tool_texts.push_back(std::get<TextPart>(m.content.at(0)).text);
  EXPECT_EQ(tool_texts, c.history);
  const std::string last = only({"completion"}).back();
  // Only the completion's tail from "status" onward is compared, which includes the reason,
  // confidence and usage.
  EXPECT_EQ(last.substr(last.find("\"status\"")), c.completion);
}

// The usage block that ends each completion event. It is all zeros in these scripted turns.
const std::string kUsage0 = R"(,"usage":{"promptTokens":0,"completionTokens":0,"totalTokens":0,"cachedPromptTokens":0}})";
// The placeholder given to calls that were skipped after a terminal tool ended the turn.
const char* kTerminalSkip = R"({"success": false, "error": "[not executed: an earlier tool ended the turn. Do not claim this call produced a result.]"})";

// Cases cover the following. A terminal tool run sequentially skips later calls as tool_error. A
// terminal tool in a batch still reports its batch peers, while later batches get barrier
// placeholders. An interrupt, cancel or approval abort polled after a call skips the rest. An
// approval prefix with no text after it is an ordinary error. Error limits stop the turn, or let
// it continue when the hook narrates. A limit of 0 stops the turn after the first success.
INSTANTIATE_TEST_SUITE_P(
    Stops, ToolStopTest,
    ::testing::Values(
        StopCase{"TerminalSequential",
                 {},
                 {reply({call("a", "end"), call("b", "x", Json{{"n", 1}}), call("c", "x", Json{{"n", 2}})})},
                 {{"end", ToolBehaviour{.result = ToolResult{true, std::nullopt, Json{{"terminal_status", ""}}, "bye", true, false}}}},
                 {},
                 {},
                 {"tool_call_start:a", "tool_call_result:a", "tool_error:b", "tool_error:c"},
                 {R"({"success": true, "data": {"terminal_status": ""}, "message": "bye"})", kTerminalSkip, kTerminalSkip},
                 R"("status":"","reason":"terminal tool ended turn","confidence":1.0)" + kUsage0},
        StopCase{"TerminalInABatchReportsTheOthersThatRan",
                 {},
                 {reply({call("a", "end"), call("b", "s", Json{{"n", 1}}), call("c", "s", Json{{"n", 2}})})},
                 {{"end", ToolBehaviour{.result = ToolResult{true, std::nullopt, std::nullopt, std::nullopt, true, false}, .safe = true}},
                  {"s", ToolBehaviour{.result = fail_result("bad"), .safe = true}}},
                 {},
                 {},
                 {"tool_call_start:a", "tool_call_start:b", "tool_call_start:c", "tool_call_result:a",
                  "tool_call_result:b", "tool_call_result:c"},
                 {R"({"success": true})", R"({"success": false, "error": "bad"})", R"({"success": false, "error": "bad"})"},
                 R"("status":"completed","reason":"terminal tool ended turn","confidence":1.0)" + kUsage0},
        StopCase{"BarrierPlaceholdersAfterATerminalBatch",
                 {},
                 {reply({call("a", "end"), call("b", "u"), call("c", "s")})},
                 {{"end", ToolBehaviour{.result = ToolResult{true, std::nullopt, std::nullopt, std::nullopt, true, false}, .safe = true}},
                  {"s", ToolBehaviour{.safe = true}}},
                 {},
                 {},
                 {"tool_call_start:a", "tool_call_result:a", "tool_error:b", "tool_error:c"},
                 {R"({"success": true})",
                  R"({"success": false, "error": "[not executed: an earlier barrier stopped this tool call.]"})",
                  R"({"success": false, "error": "[not executed: an earlier barrier stopped this tool call.]"})"},
                 R"("status":"completed","reason":"terminal tool ended turn","confidence":1.0)" + kUsage0},
        StopCase{"InterruptAfterABatchStopsTheLaterBatches",
                 {},
                 {reply({call("a", "s"), call("b", "u")}), reply({text("ok")})},
                 {{"s", ToolBehaviour{.safe = true}}},
                 {RoundControl{}, RoundControl{}, RoundControl{}, RoundControl{}, RoundControl{{}, false, true, false}},
                 {},
                 {"tool_call_start:a", "tool_call_result:a", "tool_call_result:b"},
                 {R"({"success": true})",
                  R"({"success": false, "error": "[not executed: an earlier barrier stopped this tool call.]"})"},
                 R"("status":"completed","reason":"assistant produced final response with no pending tools","confidence":0.85)" + kUsage0},
        StopCase{"ApprovalAbort",
                 {},
                 {reply({call("a", "guard"), call("b", "x")})},
                 {{"guard", ToolBehaviour{.exec_error = "__approval_abort__:user said no"}}},
                 {},
                 {},
                 {"tool_call_start:a", "tool_error:a", "tool_call_result:a", "tool_error:b"},
                 {R"({"success": false, "error": "user said no"})",
                  R"({"success": false, "error": "[not executed: the turn was stopped by an approval abort. Do not claim this call produced a result.]"})"},
                 R"("status":"failed","reason":"approval aborted: user said no","confidence":1.0)" + kUsage0},
        StopCase{"ShortApprovalPrefixIsAnOrdinaryError",
                 {},
                 {reply({call("a", "guard")}), reply({text("ok")})},
                 {{"guard", ToolBehaviour{.exec_error = "__approval_abort__"}}},
                 {},
                 {},
                 {"tool_call_start:a", "tool_error:a", "tool_call_result:a"},
                 {R"({"success": false, "error": "__approval_abort__"})"},
                 R"("status":"completed","reason":"assistant produced final response with no pending tools","confidence":0.85)" + kUsage0},
        StopCase{"CancelAfterACall",
                 {},
                 {reply({call("a", "x"), call("b", "y")})},
                 {},
                 {RoundControl{}, RoundControl{}, RoundControl{}, RoundControl{}, RoundControl{{}, true, false, false}},
                 {},
                 {"tool_call_start:a", "tool_call_result:a", "tool_error:b"},
                 {R"({"success": true})",
                  R"({"success": false, "error": "[not executed: the turn was cancelled before this call ran. Do not claim this call produced a result.]"})"},
                 R"("status":"cancelled","reason":"cancelled by host request","confidence":1.0)" + kUsage0},
        StopCase{"InterruptSkipsTheRestOfTheRoundOnly",
                 {},
                 {reply({call("a", "x"), call("b", "y")}), reply({text("ok")})},
                 {},
                 {RoundControl{}, RoundControl{}, RoundControl{}, RoundControl{}, RoundControl{{"x"}, false, true, false}},
                 {},
                 {"tool_call_start:a", "tool_call_result:a", "tool_error:b"},
                 {R"({"success": true})",
                  R"({"success": false, "error": "[not executed: the user sent a mid-turn message and this call was skipped so the model can respond to it. Do not claim this call produced a result.]"})"},
                 R"("status":"completed","reason":"assistant produced final response with no pending tools","confidence":0.85)" + kUsage0},
        StopCase{"TooManyToolErrorsWithText",
                 Json{{"max_tool_errors", 3}},
                 {reply({text("trying"), call("1", "f", Json{{"n", 1}}), call("2", "f", Json{{"n", 2}}),
                         call("3", "f", Json{{"n", 3}}), call("4", "f", Json{{"n", 4}})})},
                 {{"f", ToolBehaviour{.result = fail_result("e")}}},
                 {},
                 {},
                 {"tool_call_start:1", "tool_call_result:1", "tool_call_start:2", "tool_call_result:2",
                  "tool_call_start:3", "tool_call_result:3"},
                 {R"({"success": false, "error": "e"})", R"({"success": false, "error": "e"})", R"({"success": false, "error": "e"})"},
                 R"("status":"failed","reason":"too many consecutive tool errors","confidence":0.9)" + kUsage0},
        StopCase{"TooManyToolErrorsNarrated",
                 Json{{"max_tool_errors", 2}},
                 {reply({call("1", "f", Json{{"n", 1}}), call("2", "f", Json{{"n", 2}}), call("3", "f", Json{{"n", 3}})}),
                  reply({text("summary")})},
                 {{"f", ToolBehaviour{.result = fail_result("e")}}},
                 {},
                 {HookNarrate{"explain", "errors"}},
                 {"tool_call_start:1", "tool_call_result:1", "tool_call_start:2", "tool_call_result:2", "tool_error:3"},
                 {R"({"success": false, "error": "e"})", R"({"success": false, "error": "e"})",
                  R"({"success": false, "error": "[not executed: the turn stopped after too many consecutive tool errors. Do not claim this call produced a result.]"})"},
                 R"("status":"completed","reason":"assistant produced final response with no pending tools","confidence":0.85)" + kUsage0},
        StopCase{"ZeroToolErrorsAllowedStopsAfterASuccess",
                 Json{{"max_tool_errors", 0}},
                 {reply({text("t"), call("1", "x"), call("2", "y")})},
                 {},
                 {},
                 {},
                 {"tool_call_start:1", "tool_call_result:1"},
                 {R"({"success": true})"},
                 R"("status":"failed","reason":"too many consecutive tool errors","confidence":0.9)" + kUsage0}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

TEST_F(ToolRoundTest, NarratedToolErrorStopContinuesInWrapUpWithTheErrorCountReset) {
  // A single failed call reaches the error limit.
  config_json = {{"max_tool_errors", 1}};
  executor->tools["f"] = ToolBehaviour{.result = fail_result("e")};
  hooks->completion_answers = {HookNarrate{"explain", "errors"}};
  script({reply({call("1", "f")}), reply({text("summary")})});
  run();
  // The narrate answer keeps the turn going. The stage report shows the error count reset to 0,
  // and round 1 completes normally from the model's text.
  EXPECT_EQ(lines(only({"hook_action", "stage_complete", "completion"})), lines({
      R"(hook_action {"hook":"before_completion","action":"narrate","reason":"errors","round":0})",
      R"(stage_complete {"round":0,"toolCallCount":1,"consecutiveToolErrors":0,"promptTokens":0,"cachedPromptTokens":0,"cacheCreationTokens":0,"elapsedMs":0})",
      R"(completion {"round":0,"traceStepId":"round_0","finishReason":"tool_calls","textLength":0,"toolCalls":["f"],"toolCallCount":1,"toolErrorCount":0,"status":"executing","reason":"tool observations were produced; continue","confidence":0.7)" + kUsage0,
      R"(completion {"round":1,"traceStepId":"round_1","finishReason":"stop","textLength":7,"toolCalls":[],"toolCallCount":0,"toolErrorCount":0,"status":"completed","reason":"assistant produced final response with no pending tools","confidence":0.85)" + kUsage0,
  }));
  // The hook saw one draft with status "failed", built at the error stop in round 0.
  EXPECT_EQ(hooks->drafts.at(0), (CompletionDraft{"failed", "terminal with no natural-language content", "", 0, true, 1, 0}));
  EXPECT_EQ(hooks->drafts.size(), 1u);  // wrap-up: the answer with text skips the hook
  // The wrap-up request offers the model no tools.
  EXPECT_EQ(provider->requests.at(1).tool_count, 0u);
  // The narration text "explain" is added as a user message right after the tool message.
  EXPECT_EQ(describe(history.at(3)), R"(user: "explain")");
}

}  // namespace
}  // namespace ostine::agent::testing

namespace ostine::agent::testing {
namespace {

// A tool that pauses its own deadline (as one waiting for the user would) is not timed
// out while paused; once resumed past its deadline it is.
TEST_F(ToolRoundTest, APausedClockHoldsTheDeadlineUntilResumed) {
  // The executor pauses its own call's timeout clock, sleeps past the deadline, resumes the clock,
  // then blocks until the test releases it.
  struct PausingExecutor final : ToolExecutor {
    std::atomic<bool> resumed{false};
    std::atomic<bool> saw_registry{false};
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    ToolExecOutcome execute(const ToolCall& call) override {
      auto registry = current_tool_timeout_registry();
      // The registry is looked up for the current call. If it is missing, the call fails with "no
      // registry" and saw_registry stays false.
      if (!registry || !registry->find(call.id)) return ToolExecError{"no registry"};
      saw_registry = true;
      auto clock = registry->find(call.id);
      clock->pause();
      // 2500ms is longer than the 2000ms deadline, so the call would time out here if the pause
      // did not hold the clock.
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      resumed = true;
      clock->resume();
      std::unique_lock lock(mutex);
      // Blocking after resume keeps the call running, so the timeout, not a normal return,
      // produces the result.
      cv.wait(lock, [&] { return released; });
      return ok_result();
    }
    // Not exempt from dedup and not concurrency-safe: the single call runs on its own.
    bool dedup_exempt(const ToolCall&) override { return false; }
    bool concurrency_safe(const ToolCall&) override { return false; }
  };
  auto pausing = std::make_shared<PausingExecutor>();
  auto provider = std::make_shared<ScriptedProvider>(*clock, std::vector<Attempt>{reply({call("p", "wait")}), reply({text("ok")})});
  LoopConfig config;
  // The worker has the whole deadline to start and pause its clock: generous, so that
  // a slow machine cannot see the call time out before the pause.
  config.tool_timeout_ms = 2000;
  bool result_after_resume = false;
  auto loop = CoreLoop(config, provider, pausing).with_clock(clock_holder);
  auto ran = loop.run_emitting({LLMMessage::text("user", "hi")}, [&](LoopEvent e) {
    if (e.kind != "tool_call_result") return;
    // Records whether the timeout result arrived only after resume, which shows the pause held the
    // deadline.
    result_after_resume = pausing->resumed;
    EXPECT_EQ(e.data.value("error", ""), "tool_timeout");
    std::lock_guard lock(pausing->mutex);
    // Releasing under the mutex before notifying lets the blocked execute return, so the turn can
    // finish.
    pausing->released = true;
    pausing->cv.notify_all();
  });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(pausing->saw_registry);
  EXPECT_TRUE(result_after_resume);
}

}  // namespace
}  // namespace ostine::agent::testing

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ostine::agent::testing {
namespace {

// Workers do not survive fork(): a child process that runs a turn gets workers of its own.
TEST_F(ToolRoundTest, AForkedChildRunsToolsOnWorkersOfItsOwn) {
  script({reply({call("a", "read")}), reply({text("ok")})});
  // This run starts the parent's workers before fork, so the child inherits a pool whose threads
  // did not survive.
  run();  // the parent's pool now has workers
  ASSERT_EQ(executor->executed().size(), 1u);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    alarm(20);  // a hang ends the child instead of the test run
    ManualClock child_clock;
    auto provider = std::make_shared<ScriptedProvider>(
        child_clock, std::vector<Attempt>{reply({call("b", "read", Json{{"n", 2}})}), reply({text("ok")})});
    auto child_executor = std::make_shared<ScriptedExecutor>();
    auto loop = CoreLoop(LoopConfig{}, provider, child_executor);
    auto ran = loop.run_emitting({LLMMessage::text("user", "hi")}, nullptr);
    // _exit skips atexit handlers and stdio flushing in the child. The exit status tells the
    // parent whether the turn ran with exactly one execution.
    _exit(ran && child_executor->executed().size() == 1 ? 0 : 1);
  }
  int status = 0;
  // Reaping the child returns its status. Exit 0 means the child's turn ran its tool on new
  // workers.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A process that cannot start a single worker gets a faulted turn, not one that waits
// for ever on tool calls that nobody runs.
TEST_F(ToolRoundTest, NoWorkerThreadMeansAFaultNotAHang) {
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    alarm(20);  // a hang ends the child instead of the test run
    // An unprivileged user allowed one task: this one. Thread creation then fails.
    const rlimit one{1, 1};
    // The group is dropped before the user, because after setuid the process could no longer
    // change its group. Exit code 2 marks a host where this is not allowed.
    if (setgid(65534) != 0 || setuid(65534) != 0 || setrlimit(RLIMIT_NPROC, &one) != 0) _exit(2);
    ManualClock child_clock;
    auto provider = std::make_shared<ScriptedProvider>(
        child_clock, std::vector<Attempt>{reply({call("a", "read")}), reply({text("ok")})});
    auto child_executor = std::make_shared<ScriptedExecutor>();
    auto loop = CoreLoop(LoopConfig{}, provider, child_executor);
    auto ran = loop.run_emitting({LLMMessage::text("user", "hi")}, nullptr);
    // Success here means the turn failed with an Internal fault and no tool ran.
    _exit(!ran && ran.error().kind == EngineFault::Kind::Internal && child_executor->executed().empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Exit code 2 means the privilege drop failed, so the test is skipped rather than failed.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot drop privileges here";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace ostine::agent::testing

namespace ostine::agent::testing {
namespace {

// Turns on different threads share the worker pool and stay independent.
TEST(ConcurrentTurnsTest, TurnsOnSeveralThreadsEachGetTheirOwnResults) {
  // Each turn has 5 rounds of 6 safe calls followed by a text reply.
  constexpr int kTurns = 4;
  std::vector<std::thread> threads;
  std::vector<std::vector<LLMMessage>> histories(kTurns);
  std::vector<char> faulted(kTurns, 1);  // not vector<bool>: each thread writes its own element
  for (int t = 0; t < kTurns; ++t) {
    threads.emplace_back([t, &histories, &faulted] {
      ManualClock clock;
      std::vector<Attempt> attempts;
      for (int round = 0; round < 5; ++round) {
        std::vector<Step> steps;
        for (int c = 0; c < 6; ++c)
          steps.push_back(call(std::to_string(t) + "-" + std::to_string(round) + "-" + std::to_string(c), "s",
                               Json{{"t", t}, {"r", round}, {"c", c}}));
        attempts.push_back(reply(std::move(steps)));
      }
      attempts.push_back(reply({text("turn " + std::to_string(t))}));
      auto provider = std::make_shared<ScriptedProvider>(clock, std::move(attempts));
      auto executor = std::make_shared<ScriptedExecutor>();
      // The 1ms real delay keeps calls from several turns on the shared workers at the same time.
      executor->tools["s"] = ToolBehaviour{.real_delay = std::chrono::milliseconds(1), .safe = true};
      auto loop = CoreLoop(LoopConfig{}, provider, executor);
      // A turn counts as faulted when run_emitting returns no value.
      faulted[t] = !loop.run_emitting({LLMMessage::text("user", "go")}, nullptr).has_value();
      histories[t] = loop.history();
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kTurns; ++t) {
    EXPECT_FALSE(faulted[t]);
    // 37 messages: the user message, then for each of 5 rounds one assistant message and 6 tool
    // messages, then the final assistant text.
    ASSERT_EQ(histories[t].size(), 1u + 5 * 7 + 1);
    EXPECT_EQ(describe(histories[t].back()), "assistant: \"turn " + std::to_string(t) + "\"");
    // History index 2 is the first tool message of round 0, so it must carry this thread's own
    // first call id.
    EXPECT_EQ(*histories[t][2].tool_call_id, std::to_string(t) + "-0-0");
  }
}

}  // namespace
}  // namespace ostine::agent::testing
