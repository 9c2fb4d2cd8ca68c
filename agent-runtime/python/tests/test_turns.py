"""Whole turns driven by Python callables, checked as golden transcripts: the
events received through `emit` (one per line, durations masked) and the
JSON text that run_turn returns."""
import json
import threading
import unittest

from harness import DONE, Turn, content, finish, reasoning, tool_call, usage

USER_GO = ('{"role":"user","content":[{"type":"text","text":"go"}],"name":null,"tool_call_id":null,'
           '"tool_calls":[],"reasoning":null,"reasoning_details":null}')


def golden(text):
    return "\n".join(line.strip() for line in text.strip().splitlines())


class GoldenTurnTest(unittest.TestCase):
    maxDiff = None

    def test_tool_round_then_final_answer(self):
        turn = Turn(
            [[reasoning("think"), content("Hel"), content("lo"), tool_call("c1", "read", {"p": "a", "z": [1.5, None]}),
              usage(100, 20, cached=80), finish("tool_calls"), DONE, content("never read")],
             [content("Done é 中"), usage(150, 5, creation=3), finish("stop")]],
            tools={"read": lambda args: {"success": True, "data": {"text": "x\n\"y\""}, "message": "ok"}},
            messages=[{"role": "user", "content": "go"}])
        result = turn.run()
        self.assertEqual(turn.transcript(), golden(r'''
            stage_start {"model":"model-x","engine":"native"}
            llm_request {"round":0,"attempt":1}
            reasoning_delta {"delta":"think"}
            content_delta {"delta":"Hel"}
            content_delta {"delta":"lo"}
            llm_response {"round":0,"attempt":1,"durationMs":_,"promptTokens":100,"cachedPromptTokens":80,"cancelled":false}
            tool_call_start {"id":"c1","name":"read","round":0,"arguments":{"p":"a","z":[1.5,null]}}
            tool_call_result {"id":"c1","name":"read","success":true,"durationMs":_,"resultPreview":"{\"success\": true, \"data\": {\"text\": \"x\\n\\\"y\\\"\"}, \"message\": \"ok\"}"}
            stage_complete {"round":0,"toolCallCount":1,"consecutiveToolErrors":0,"promptTokens":100,"cachedPromptTokens":80,"cacheCreationTokens":0,"elapsedMs":_}
            completion {"round":0,"traceStepId":"round_0","finishReason":"tool_calls","textLength":5,"toolCalls":["read"],"toolCallCount":1,"toolErrorCount":0,"status":"executing","reason":"tool observations were produced; continue","confidence":0.7,"usage":{"promptTokens":100,"completionTokens":20,"totalTokens":120,"cachedPromptTokens":80}}
            llm_request {"round":1,"attempt":1}
            content_delta {"delta":"Done é 中"}
            llm_response {"round":1,"attempt":1,"durationMs":_,"promptTokens":150,"cachedPromptTokens":0,"cancelled":false}
            completion {"round":1,"traceStepId":"round_1","finishReason":"stop","textLength":8,"toolCalls":[],"toolCallCount":0,"toolErrorCount":0,"status":"completed","reason":"assistant produced final response with no pending tools","confidence":0.85,"usage":{"promptTokens":250,"completionTokens":25,"totalTokens":275,"cachedPromptTokens":0}}
        '''))
        self.assertEqual(turn.result_text, (
            '{"prompt_tokens":250,"completion_tokens":25,"total_tokens":275,"cached_prompt_tokens":0,'
            '"cache_creation_tokens":3,"history":[' + USER_GO + ','
            '{"role":"assistant","content":[{"type":"text","text":"Hello"}],"name":null,"tool_call_id":null,'
            '"tool_calls":[{"id":"c1","name":"read","arguments":{"p":"a","z":[1.5,null]}}],"reasoning":"think",'
            '"reasoning_details":null},'
            '{"role":"tool","content":[{"type":"text","text":"{\\"success\\": true, \\"data\\": {\\"text\\": '
            '\\"x\\\\n\\\\\\"y\\\\\\"\\"}, \\"message\\": \\"ok\\"}"}],"name":"read","tool_call_id":"c1",'
            '"tool_calls":[],"reasoning":null,"reasoning_details":null},'
            '{"role":"assistant","content":[{"type":"text","text":"Done é 中"}],"name":null,"tool_call_id":null,'
            '"tool_calls":[],"reasoning":null,"reasoning_details":null}]}'))
        # The stream is read up to "done" only.
        self.assertEqual(turn.requests["next_stream_chunk"].count("s1"), 7)
        # The host saw the whole transcript before the last request, and the counters.
        self.assertEqual(turn.calls("sync_history")[-1], result["history"])
        self.assertEqual(turn.requests["stream_llm"][1],
                         '{"messages":' + json.dumps(result["history"][:3], ensure_ascii=False,
                                                     separators=(",", ":")) +
                         ',"tools_enabled":true,"tool_choice":null}')
        self.assertEqual(list(turn.calls("sync_context")[0]), [
            "round_index", "tool_calls_used", "tool_successes", "consecutive_tool_errors", "last_prompt_tokens",
            "last_prompt_transcript_len", "last_cached_prompt_tokens", "last_cache_creation_tokens",
            "accumulated_prompt_tokens", "accumulated_completion_tokens", "reasoning_since_progress"])
        self.assertEqual(turn.calls("exec_tool"), [{"id": "c1", "name": "read", "arguments": {"p": "a", "z": [1.5, None]}}])

    def test_failed_stream_retried_by_the_hook(self):
        turn = Turn([[content("par"), {"kind": "error", "error_kind": "server", "error": "boom", "status_code": 503}],
                     [content("full")]],
                    hooks={"on_request_error": lambda req: {"kind": "retry", "delay_ms": 0, "reason": "again"}})
        result = turn.run()
        self.assertEqual(turn.transcript(), golden('''
            stage_start {"model":"model-x","engine":"native"}
            llm_request {"round":0,"attempt":1}
            content_delta {"delta":"par"}
            llm_response {"round":0,"attempt":1,"durationMs":_,"error":"boom","errorKind":"server"}
            hook_action {"hook":"on_request_error","action":"retry","reason":"again","delayMs":0,"compacted":false,"round":0}
            stream_restart {"reason":"retry","round":0,"attempt":1}
            llm_request {"round":0,"attempt":2}
            content_delta {"delta":"full"}
            llm_response {"round":0,"attempt":2,"durationMs":_,"promptTokens":0,"cachedPromptTokens":0,"cancelled":false}
            completion {"round":0,"traceStepId":"round_0","finishReason":"stop","textLength":4,"toolCalls":[],"toolCallCount":0,"toolErrorCount":0,"status":"completed","reason":"assistant produced final response with no pending tools","confidence":0.85,"usage":{"promptTokens":0,"completionTokens":0,"totalTokens":0,"cachedPromptTokens":0}}
        '''))
        self.assertEqual(list(result), ["history"])
        self.assertEqual(turn.calls("on_request_error")[0]["error"], {
            "message": "boom", "kind": "server", "status_code": 503, "provider": None, "retry_after_ms": None,
            "proxy": None})

    def test_request_given_up(self):
        turn = Turn([[{"kind": "error", "error_kind": "rate_limit", "error": "slow", "retry_after_ms": 5,
                       "provider": "up"}]])
        self.assertEqual(turn.run(), {"history": []})
        self.assertEqual(turn.transcript(), golden('''
            stage_start {"model":"model-x","engine":"native"}
            llm_request {"round":0,"attempt":1}
            llm_response {"round":0,"attempt":1,"durationMs":_,"error":"slow","errorKind":"rate_limit"}
            error {"message":"slow","round":0,"phase":"llm_stream","kind":"rate_limit","provider":"up","statusCode":null,"retryAfterMs":5,"proxy":null,"attempts":1}
            completion {"round":0,"traceStepId":"round_0","finishReason":"stop","textLength":0,"toolCalls":[],"toolCallCount":0,"toolErrorCount":0,"status":"failed","reason":"slow","confidence":0.9,"usage":{"promptTokens":0,"completionTokens":0,"totalTokens":0,"cachedPromptTokens":0}}
        '''))

    def test_tools_that_succeed_fail_raise_and_time_out(self):
        release = threading.Event()

        def slow(_args):
            # Returns only once the next request is under way, so the time-out always comes first.
            release.wait(30)
            return {"success": True}

        def boom(_args):
            raise OSError("disk")

        turn = Turn([[tool_call("a", "ok"), tool_call("b", "bad"), tool_call("c", "boom"), tool_call("d", "slow")],
                     [content("end")]],
                    tools={"ok": lambda args: {"ok": True, "result": {"success": True, "data": {"n": 1}}},
                           "bad": lambda args: {"ok": False, "error": "no such file"},
                           "boom": boom, "slow": slow},
                    # Generous, so that only the blocked tool can ever reach it.
                    config={"tool_timeout_ms": 2000, "max_tool_errors": 10})
        original = turn.stream_llm

        def stream_llm(req):
            if "stream_llm" in turn.requests:
                release.set()
            return original(req)

        turn.stream_llm = stream_llm
        turn.run()
        release.set()
        self.assertEqual(turn.transcript(), golden(r'''
            stage_start {"model":"model-x","engine":"native"}
            llm_request {"round":0,"attempt":1}
            llm_response {"round":0,"attempt":1,"durationMs":_,"promptTokens":0,"cachedPromptTokens":0,"cancelled":false}
            tool_call_start {"id":"a","name":"ok","round":0,"arguments":{}}
            tool_call_result {"id":"a","name":"ok","success":true,"durationMs":_,"resultPreview":"{\"success\": true, \"data\": {\"n\": 1}}"}
            tool_call_start {"id":"b","name":"bad","round":0,"arguments":{}}
            tool_error {"id":"b","name":"bad","error":"no such file"}
            tool_call_result {"id":"b","name":"bad","success":false,"durationMs":_,"resultPreview":"{\"success\": false, \"error\": \"no such file\"}","error":"no such file"}
            tool_call_start {"id":"c","name":"boom","round":0,"arguments":{}}
            tool_error {"id":"c","name":"boom","error":"OSError: disk"}
            tool_call_result {"id":"c","name":"boom","success":false,"durationMs":_,"resultPreview":"{\"success\": false, \"error\": \"OSError: disk\"}","error":"OSError: disk"}
            tool_call_start {"id":"d","name":"slow","round":0,"arguments":{}}
            tool_call_result {"id":"d","name":"slow","success":false,"durationMs":_,"resultPreview":"{\"success\": false, \"error\": \"tool_timeout\", \"data\": {\"timeout\": true, \"timeoutMs\": 2000, \"message\": \"`slow` produced no result within 2000ms and was cancelled. Do not claim it succeeded; retry with different arguments, use a different tool, or continue without it.\"}}","error":"tool_timeout"}
            stage_complete {"round":0,"toolCallCount":4,"consecutiveToolErrors":3,"promptTokens":0,"cachedPromptTokens":0,"cacheCreationTokens":0,"elapsedMs":_}
            completion {"round":0,"traceStepId":"round_0","finishReason":"tool_calls","textLength":0,"toolCalls":["ok","bad","boom","slow"],"toolCallCount":4,"toolErrorCount":3,"status":"executing","reason":"tool observations were produced; continue","confidence":0.7,"usage":{"promptTokens":0,"completionTokens":0,"totalTokens":0,"cachedPromptTokens":0}}
            llm_request {"round":1,"attempt":1}
            content_delta {"delta":"end"}
            llm_response {"round":1,"attempt":1,"durationMs":_,"promptTokens":0,"cachedPromptTokens":0,"cancelled":false}
            completion {"round":1,"traceStepId":"round_1","finishReason":"stop","textLength":3,"toolCalls":[],"toolCallCount":0,"toolErrorCount":3,"status":"completed","reason":"assistant produced final response with no pending tools","confidence":0.85,"usage":{"promptTokens":0,"completionTokens":0,"totalTokens":0,"cachedPromptTokens":0}}
        '''))
        # post_tool_result saw each result in wire form with its call.
        self.assertEqual(turn.calls("post_tool_result")[1], {
            "result": {"success": False, "error": "no such file", "data": None, "message": None, "terminal": False,
                       "needsFollowup": True},
            "call": {"id": "b", "name": "bad", "arguments": {}}})

    def test_hooks_in_each_of_their_forms(self):
        answers = {"before_completion": [{"kind": "retry", "message": "more", "reason": "short"},
                                         {"kind": "narrate", "message": "wrap", "reason": "enough"}]}

        def before_completion(req):
            return answers["before_completion"].pop(0) if answers["before_completion"] else {}

        turn = Turn(
            [[content("draft")], [tool_call("t1", "t")], [content("final")]],
            tools={"t": lambda args: {"success": True, "data": {"k": 1}}},
            hooks={
                "pre_step": lambda req: {
                    "appends": [{"role": "user", "content": "note"}], "append_reason": "why",
                    "append_action": "inject",
                    "notes": [{"action": "score", "reason": "r", "value": "v", "probability": 0.5}, {"x": 1}],
                    "tool_choice": "auto", "tool_choice_honored": True} if len(req) == 0 else {},
                "before_completion": before_completion,
                "post_tool_result": lambda req: {"madeProgress": True,
                                                 "result": dict(req["result"], message="checked")},
            })
        result = turn.run()
        self.assertEqual(turn.transcript(), golden(r'''
            stage_start {"model":"model-x","engine":"native"}
            hook_action {"hook":"pre_step","action":"inject","reason":"why","round":0}
            hook_action {"hook":"pre_step","action":"score","reason":"r","value":"v","probability":0.5,"round":0}
            hook_action {"hook":"pre_step","action":"tool_choice","value":"auto","honored":true,"round":0}
            llm_request {"round":0,"attempt":1}
            content_delta {"delta":"draft"}
            llm_response {"round":0,"attempt":1,"durationMs":_,"promptTokens":0,"cachedPromptTokens":0,"cancelled":false}
            hook_action {"hook":"before_completion","action":"retry","reason":"short","round":0}
            stage_complete {"round":0,"disciplineRetry":true,"reason":"short","elapsedMs":_}
            llm_request {"round":0,"attempt":1}
            llm_response {"round":0,"attempt":1,"durationMs":_,"promptTokens":0,"cachedPromptTokens":0,"cancelled":false}
            tool_call_start {"id":"t1","name":"t","round":0,"arguments":{}}
            tool_call_result {"id":"t1","name":"t","success":true,"durationMs":_,"resultPreview":"{\"success\": true, \"data\": {\"k\": 1}, \"message\": \"checked\"}"}
            stage_complete {"round":0,"toolCallCount":1,"consecutiveToolErrors":0,"promptTokens":0,"cachedPromptTokens":0,"cacheCreationTokens":0,"elapsedMs":_}
            completion {"round":0,"traceStepId":"round_0","finishReason":"tool_calls","textLength":0,"toolCalls":["t"],"toolCallCount":1,"toolErrorCount":0,"status":"executing","reason":"tool observations were produced; continue","confidence":0.7,"usage":{"promptTokens":0,"completionTokens":0,"totalTokens":0,"cachedPromptTokens":0}}
            llm_request {"round":1,"attempt":1}
            content_delta {"delta":"final"}
            llm_response {"round":1,"attempt":1,"durationMs":_,"promptTokens":0,"cachedPromptTokens":0,"cancelled":false}
            hook_action {"hook":"before_completion","action":"narrate","reason":"enough","round":1}
            llm_request {"round":1,"attempt":1}
            llm_response {"round":1,"attempt":1,"durationMs":_,"promptTokens":0,"cachedPromptTokens":0,"cancelled":false}
            completion {"round":1,"traceStepId":"round_1","finishReason":"stop","textLength":0,"toolCalls":[],"toolCallCount":0,"toolErrorCount":0,"status":"failed","reason":"no tool calls and no final response","confidence":0.75,"usage":{"promptTokens":0,"completionTokens":0,"totalTokens":0,"cachedPromptTokens":0}}
        '''))
        texts = [(m["role"], m["content"][0]["text"] if m["content"] else None) for m in result["history"]]
        self.assertEqual(texts, [
            ("user", "note"), ("assistant", "draft"), ("user", "more"), ("assistant", ""),
            ("tool", '{"success": true, "data": {"k": 1}, "message": "checked"}'),
            ("user", "wrap")])  # a narrated draft is dropped, an empty final answer is not appended
        # The tool choice went with the first request only.
        self.assertEqual([json.loads(r)["tool_choice"] for r in turn.requests["stream_llm"]],
                         ["auto", None, None, None])

    def test_rewrites_and_rejection(self):
        # pre_step replaces the transcript; on_request_error retries with a
        # compacted transcript; a rejecting pre_step ends the turn.
        rewritten = [{"role": "user", "content": "short"}]
        errors = [{"kind": "error", "error": "too long", "error_kind": "context_overflow"}]
        turn = Turn([errors, [content("ok")]],
                    messages=[{"role": "user", "content": "long " * 50}],
                    hooks={"pre_step": lambda req: {"rewrite": rewritten, "action": "compact", "reason": "big",
                                                    "pre_tokens": 900, "post_tokens": -1, "appended_count": 1},
                           "on_request_error": lambda req: {"kind": "retry", "delay_ms": 0,
                                                            "rewrite": [{"role": "user", "content": "shorter"}]}})
        result = turn.run()
        hook_events = [json.loads(d) for k, d in turn.events if k == "hook_action"]
        self.assertEqual(hook_events[:2], [
            {"hook": "pre_step", "action": "compact", "reason": "big", "pre_tokens": 900, "post_tokens": -1,
             "round": 0},
            {"hook": "pre_step", "action": "append", "reason": None, "round": 0}])
        self.assertEqual(hook_events[2], {"hook": "on_request_error", "action": "retry", "reason": "too long",
                                          "delayMs": 0, "compacted": True, "round": 0})
        self.assertEqual(turn.calls("on_request_error")[0]["error"]["kind"], "context_overflow")
        self.assertEqual([json.loads(r)["messages"][0]["content"][0]["text"] for r in turn.requests["stream_llm"]],
                         ["short", "shorter"])
        self.assertEqual([m["content"][0]["text"] for m in result["history"]], ["shorter", "ok"])

        rejected = Turn([[content("never")]], hooks={"pre_step": lambda req: {"kind": "reject"}})
        rejected.run()
        final = rejected.event("completion")
        self.assertEqual((final["status"], final["reason"]), ("failed", "rejected by pre_step hook"))
        self.assertNotIn("stream_llm", rejected.requests)

    def test_steering_then_cancel(self):
        polls = [{"steers": ["s1", 2, "s2"], "interrupt": True}, {"steers": ["dropped"]}, {"cancel": True}]
        turn = Turn([[content("x")]], hooks={"poll_control": lambda req: polls.pop(0) if polls else {}})
        result = turn.run()
        self.assertEqual(turn.transcript(), golden('''
            stage_start {"model":"model-x","engine":"native"}
            steer {"content":"s1","round":0}
            steer {"content":"s2","round":0}
            llm_request {"round":0,"attempt":1}
            content_delta {"delta":"x"}
            llm_response {"round":0,"attempt":1,"durationMs":_,"promptTokens":0,"cachedPromptTokens":0,"cancelled":false}
            completion {"round":0,"traceStepId":"round_0","finishReason":"cancelled","textLength":1,"toolCalls":[],"toolCallCount":0,"toolErrorCount":0,"status":"cancelled","reason":"cancelled by host request","confidence":1.0,"usage":{"promptTokens":0,"completionTokens":0,"totalTokens":0,"cachedPromptTokens":0}}
        '''))
        self.assertEqual(turn.calls("poll_control")[:2], [{"drain": True}, {"drain": False}])
        self.assertEqual([m["content"][0]["text"] for m in result["history"]], ["s1", "s2", "x"])

    def test_token_budget_stops_the_stream(self):
        turn = Turn([[content("a"), usage(10, 5), content("b")]], config={"budget": {"max_tokens": 10}})
        turn.run()
        self.assertEqual(turn.transcript(), golden('''
            stage_start {"model":"model-x","engine":"native"}
            llm_request {"round":0,"attempt":1}
            content_delta {"delta":"a"}
            budget_exhausted {"budget":"tokens","used":15}
            completion {"round":0,"traceStepId":"round_0","finishReason":"stop","textLength":1,"toolCalls":[],"toolCallCount":0,"toolErrorCount":0,"status":"budget_exhausted","reason":"token budget exceeded","confidence":1.0,"usage":{"promptTokens":10,"completionTokens":5,"totalTokens":15,"cachedPromptTokens":0}}
            llm_response {"round":0,"attempt":1,"durationMs":_,"promptTokens":10,"cachedPromptTokens":0,"cancelled":false}
        '''))
        self.assertTrue(turn.result_text.startswith(
            '{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"cached_prompt_tokens":0,'
            '"cache_creation_tokens":0,"history":['))

    def test_approval_abort(self):
        turn = Turn([[tool_call("a", "t"), tool_call("b", "t2")], [content("never")]],
                    tools={"t": lambda args: {"ok": False, "error": "__approval_abort__:denied"},
                           "t2": lambda args: {"success": True}})
        result = turn.run()
        self.assertEqual(turn.transcript(), golden(r'''
            stage_start {"model":"model-x","engine":"native"}
            llm_request {"round":0,"attempt":1}
            llm_response {"round":0,"attempt":1,"durationMs":_,"promptTokens":0,"cachedPromptTokens":0,"cancelled":false}
            tool_call_start {"id":"a","name":"t","round":0,"arguments":{}}
            tool_error {"id":"a","name":"t","error":"denied"}
            tool_call_result {"id":"a","name":"t","success":false,"durationMs":_,"resultPreview":"{\"success\": false, \"error\": \"denied\"}","error":"denied"}
            tool_error {"id":"b","name":"t2","error":"[not executed: the turn was stopped by an approval abort. Do not claim this call produced a result.]"}
            completion {"round":0,"traceStepId":"round_0","finishReason":"tool_calls","textLength":0,"toolCalls":["t","t2"],"toolCallCount":2,"toolErrorCount":1,"status":"failed","reason":"approval aborted: denied","confidence":1.0,"usage":{"promptTokens":0,"completionTokens":0,"totalTokens":0,"cachedPromptTokens":0}}
        '''))
        self.assertEqual(len(turn.requests["exec_tool"]), 1)
        self.assertEqual([m["role"] for m in result["history"]], ["assistant", "tool", "tool"])


class ConfigurationTest(unittest.TestCase):
    def test_config_that_is_not_an_object_gives_defaults(self):
        # Default round limit 32: a model that always asks for a tool stops at round 32.
        for config in ("[]", '"x"', "null"):
            with self.subTest(config=config):
                turn = Turn([[tool_call("c%d" % i, "t", {"i": i})] for i in range(40)],
                            tools={"t": lambda args: {"success": True}}, config=config)
                turn.run()
                self.assertEqual(turn.event("budget_exhausted"), {"budget": "rounds", "rounds": 32})
                self.assertEqual(turn.event("completion")["round"], 31)

    def test_round_limit_from_config(self):
        turn = Turn([[tool_call("c1", "t")]] * 3, tools={"t": lambda args: {"success": True}},
                    config={"max_rounds": 4294967297})
        turn.run()
        self.assertEqual(turn.event("budget_exhausted"), {"budget": "rounds", "rounds": 1})


if __name__ == "__main__":
    unittest.main()
