"""How every kind of callback failure becomes a value: exceptions of every
kind, answers that are not str, answers that are not JSON, and None in place
of a callable. None of them may escape run_turn."""
import json
import sys
import unittest

import tavrix_agent_runtime_native as native
from harness import Handshake, Turn, content, none_callables, tool_call


class StrFails(Exception):
    def __str__(self):
        raise RuntimeError("no str")


class Custom(BaseException):
    pass


def raiser(exc):
    def f(*_args):
        raise exc
    return f


def returner(value):
    return lambda *_args: value


# (what the callable does, the text its failure becomes)
EXCEPTIONS = [
    (ValueError("bad input"), "ValueError: bad input"),
    (KeyboardInterrupt(), "KeyboardInterrupt: "),
    (SystemExit(3), "SystemExit: 3"),
    (GeneratorExit("g"), "GeneratorExit: g"),
    (Custom("c"), "Custom: c"),
    (StrFails(), "StrFails: <exception str() failed>"),
    (ValueError("lone \ud800 surrogate é"), "ValueError: lone \ufffd surrogate é"),
]


def request_error_of(turn):
    """The error that on_request_error was shown for the first failed request."""
    return turn.calls("on_request_error")[0]["error"]


class ExceptionTextTest(unittest.TestCase):
    def test_every_exception_becomes_the_error_object(self):
        # A raising stream_llm answers the error object; its `error` reaches
        # on_request_error as the failure message, the kind stays unknown.
        for exc, text in EXCEPTIONS:
            with self.subTest(exc=type(exc).__name__):
                turn = Turn()
                turn.stream_llm = raiser(exc)
                turn.run()
                self.assertEqual(request_error_of(turn), {
                    "message": text, "kind": "unknown", "status_code": None, "provider": None,
                    "retry_after_ms": None, "proxy": None})
                self.assertIsNone(sys.exc_info()[0])

    def test_exec_tool_failures_become_tool_errors(self):
        cases = [
            (raiser(KeyboardInterrupt("stop")), "KeyboardInterrupt: stop"),
            (raiser(SystemExit()), "SystemExit: "),
            (returner(None), "EOF while parsing a value at line 1 column 0"),
            (returner(b'{"success": true}'), "EOF while parsing a value at line 1 column 0"),
            (returner("not json"), "invalid literal at line 1 column 2"),
            (returner('{"ok": false}'), "tool executor failed"),
            (returner('{"result": null}'), "tool result must be an object"),
            (returner("\ud800"), "EOF while parsing a value at line 1 column 0"),
        ]
        for fn, text in cases:
            with self.subTest(text=text):
                turn = Turn([[tool_call("c1", "t")], [content("ok")]], tools={"t": None})
                turn.exec_tool = fn
                turn.run()
                self.assertEqual(turn.event("tool_error"), {"id": "c1", "name": "t", "error": text})
                self.assertEqual(turn.event("completion")["status"], "completed")

    def test_non_str_answers_count_as_the_empty_text(self):
        # stream_llm answering anything but a str: the hand-shake reads the empty text.
        for value in (None, 0, b"x", {"stream_id": "s"}, ["s"], "\udc00"):
            with self.subTest(value=value):
                turn = Turn(hooks={"on_request_error": lambda req: {}})
                turn.stream_llm = returner(value)
                turn.run()
                self.assertEqual(request_error_of(turn)["message"],
                                 "scripted: invalid callback response: EOF while parsing a value at line 1 column 0")


class TextCrossingTest(unittest.TestCase):
    def test_texts_of_every_width_cross_unchanged(self):
        # Every character width a str can have, in short and long texts, with
        # escapes on both sides of sixteen-byte boundaries.
        samples = ["", "plain ascii only", "x" * 15 + '"' + "y" * 20 + "\x01\\", "Latin-1: é ü ÿ " * 3,
                   "BMP: 中文 — ✓ " * 5, "astral: 🚀 𝄞 " * 5, "mix é中🚀\n\t\x1f\x7f/" * 9,
                   "\u0080\u00ff\u0100\uffff\U00010000\U0010ffff"]
        # A character of each width at every offset within a sixteen-byte block.
        samples += ["".join("a" * k + ch for k in range(18)) + "z" * 16 for ch in ("é", "中", "🚀")]
        turn = Turn([[tool_call("c%d" % i, "echo", {"s": s}) for i, s in enumerate(samples)], [content("done")]],
                    tools={"echo": lambda args: {"success": True, "message": args["s"]}},
                    config={"tool_dedup": False})
        turn.run()
        sent = turn.requests["exec_tool"]
        self.assertEqual(sent, [json.dumps({"id": "c%d" % i, "name": "echo", "arguments": {"s": s}},
                                           separators=(",", ":"), ensure_ascii=False)
                                for i, s in enumerate(samples)])
        tool_texts = [m["content"][0]["text"] for m in turn.result["history"] if m["role"] == "tool"]
        self.assertEqual([json.loads(t).get("message", "") for t in tool_texts], samples)


class ProviderMappingTest(unittest.TestCase):
    def give_up_message(self, replies):
        turn = Turn(replies, hooks={"on_request_error": lambda req: {}})
        turn.run()
        return turn, request_error_of(turn)

    def test_handshake_answers(self):
        cases = [
            ('{"stream_id": 5}', "scripted: callback omitted stream_id", "unknown"),
            ('{"ok": true}', "scripted: callback omitted stream_id", "unknown"),
            ('{"ok": false, "stream_id": "s", "error_kind": "auth", "error": "denied"}', "denied", "auth"),
            ('{"ok": false}', "provider callback failed", "unknown"),
            ("[]", "scripted: callback omitted stream_id", "unknown"),
        ]
        for value, message, kind in cases:
            with self.subTest(value=value):
                _, error = self.give_up_message([Handshake(value)])
                self.assertEqual((error["message"], error["kind"]), (message, kind))

    def test_empty_stream_id_is_used_as_it_is(self):
        turn = Turn([Handshake('{"stream_id": ""}')])
        turn.run()
        self.assertEqual(turn.requests["next_stream_chunk"], [""])

    def test_frames(self):
        error_frame = {"kind": "error", "error_kind": "rate_limit", "status_code": 429, "retry_after_ms": 2000,
                       "provider": "up", "proxy": "px"}
        cases = [
            ([error_frame], {"message": "provider stream failed", "kind": "rate_limit", "status_code": 429,
                             "provider": "up", "retry_after_ms": 2000, "proxy": "px"}),
            ([{"kind": "error", "error": "e"}], "e"),
            ([{"kind": "chunk"}], "scripted: invalid callback chunk: chunk must be an object"),
            ([{"kind": "delta"}], 'scripted: unknown stream frame Some("delta")'),
            ([{"kind": 3}], "scripted: unknown stream frame None"),
            ([raiser(ValueError("x"))], "scripted: unknown stream frame None"),
            (["{"], "scripted: invalid stream frame: EOF while parsing an object at line 1 column 1"),
        ]
        for frames, expected in cases:
            with self.subTest(frames=frames):
                turn, error = self.give_up_message([[content("a")] + frames + [content("never read")]])
                if isinstance(expected, str):
                    self.assertEqual(error["message"], expected)
                else:
                    self.assertEqual(error, expected)
                # Python is never asked again for a stream after its failure.
                self.assertEqual(turn.requests["next_stream_chunk"], ["s1", "s1"])

    def test_request_text(self):
        turn = Turn([[content("hi")]], tool_defs={"not": "an array"},
                    messages=[{"role": "user", "content": "q"}])
        turn.run()
        self.assertEqual(turn.requests["stream_llm"][0],
                         '{"messages":[{"role":"user","content":[{"type":"text","text":"q"}],"name":null,'
                         '"tool_call_id":null,"tool_calls":[],"reasoning":null,"reasoning_details":null}],'
                         '"tools_enabled":false,"tool_choice":null}')


class HookFailureTest(unittest.TestCase):
    def test_yes_no_answers(self):
        # Two identical calls: the second is suppressed unless exempt.
        cases = [(returner(True), 2), (returner(1), 1), (returner(None), 1), (returner("yes"), 1),
                 (raiser(ValueError()), 1), (returner(FakeNumpyBool(True)), 2),
                 (returner(FakeNumpyBool(False)), 1), (None, 1)]
        for fn, executions in cases:
            with self.subTest(fn=fn, executions=executions):
                turn = Turn([[tool_call("a", "t"), tool_call("b", "t")], [content("end")]],
                            tools={"t": lambda args: {"success": True}})
                turn.tool_dedup_exempt = fn
                turn.run()
                self.assertEqual(len(turn.requests["exec_tool"]), executions)

    def test_wrap_up_may_drop_tools_answers(self):
        # In wrap-up with tools kept and no free wrap-up rounds, the hook decides
        # whether the request carries tools; only a bool counts, failure is yes.
        cases = [(returner(True), False), (returner(False), True), (returner(None), False),
                 (returner(0), False), (raiser(SystemExit()), False), (returner(FakeNumpyBool(False)), True),
                 (None, False)]
        for fn, tools_enabled in cases:
            with self.subTest(fn=fn):
                turn = Turn([[content("x")]], tools={"t": None},
                            config={"soft_timeout_ms": 0, "wrap_up_keeps_tools": True,
                                    "wrap_up_max_tool_rounds": 0})
                turn.wrap_up_may_drop_tools = fn
                turn.run()
                self.assertEqual(turn.kinds()[1], "soft_timeout")
                self.assertEqual(turn.calls("stream_llm")[0]["tools_enabled"], tools_enabled)

    def test_failing_hooks_take_their_neutral_answers(self):
        for failure in (raiser(KeyboardInterrupt()), returner(None), returner("{not json")):
            with self.subTest(failure=failure):
                turn = Turn([[tool_call("c1", "t")], [content("done")]],
                            tools={"t": lambda args: {"success": True, "message": "m"}})
                for name in ("before_completion", "poll_control", "on_request_error", "sync_history",
                             "sync_context"):
                    setattr(turn, name, failure)
                turn.run()
                self.assertEqual(turn.event("completion")["status"], "completed")
                self.assertEqual(turn.result["history"][-1]["content"][0]["text"], "done")

    def test_post_tool_result_failures(self):
        kept = '{"success": true, "message": "m"}'
        cases = [
            (raiser(ValueError("v")), '{"success": false, "error": "ValueError: v"}', False),
            (returner(None), kept, True),
            (returner('{"result": 5}'), kept, True),
            (returner("{}"), '{"success": false}', False),
        ]
        for fn, text, success in cases:
            with self.subTest(text=text):
                turn = Turn([[tool_call("c1", "t")], [content("done")]],
                            tools={"t": lambda args: {"success": True, "message": "m"}})
                turn.post_tool_result = fn
                turn.run()
                self.assertEqual(turn.event("tool_call_result")["success"], success)
                tool_message = [m for m in turn.result["history"] if m["role"] == "tool"][0]
                self.assertEqual(tool_message["content"][0]["text"], text)

    def test_pre_step_failures(self):
        raising = Turn([[content("never")]])
        raising.pre_step = raiser(SystemExit("bye"))
        raising.run()
        final = raising.event("completion")
        self.assertEqual((final["status"], final["reason"]), ("failed", "SystemExit: bye"))
        self.assertNotIn("stream_llm", raising.requests)

        unparsable = Turn([[content("yes")]])
        unparsable.pre_step = returner(42)
        unparsable.run()
        self.assertEqual(unparsable.event("completion")["status"], "completed")

    def test_emit_failures_change_nothing(self):
        reference = Turn([[tool_call("c1", "t")], [content("done")]], tools={"t": lambda a: {"success": True}})
        reference.run()

        seen = []

        def raising_emit(kind, data):
            seen.append((kind, data))
            raise KeyboardInterrupt

        turn = Turn([[tool_call("c1", "t")], [content("done")]], tools={"t": lambda a: {"success": True}})
        turn.run(emit=raising_emit)
        strip = lambda events: [(k, d) for k, d in events if "durationMs" not in d and "elapsedMs" not in d]
        self.assertEqual(strip(seen), strip(reference.events))
        self.assertEqual(turn.result, reference.result)

    def test_every_callable_none(self):
        # pre_step cannot be called, which fails the step: the turn ends at
        # once, every event vanishes and nothing is raised.
        turn = Turn(messages=[{"role": "user", "content": "q"}])
        result = json.loads(native.run_turn(**dict(turn.arguments(), **none_callables())))
        self.assertEqual(result, {"history": [
            {"role": "user", "content": [{"type": "text", "text": "q"}], "name": None, "tool_call_id": None,
             "tool_calls": [], "reasoning": None, "reasoning_details": None}]})


class FakeNumpyBool:
    """Stands in for a NumPy boolean scalar: recognised by its type's name."""

    def __init__(self, value):
        self.value = value

    def __bool__(self):
        return self.value


FakeNumpyBool.__module__ = "numpy"
FakeNumpyBool.__name__ = "bool_"


if __name__ == "__main__":
    unittest.main()
