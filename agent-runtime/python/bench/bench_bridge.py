"""Benchmarks of the module (a program, not a test).

  PYTHONPATH=build/agent-runtime/python python3 agent-runtime/python/bench/bench_bridge.py

or `cmake --build build --target bench_bridge`.

1. run_turn against a plain-Python asyncio loop written here that makes the
   same callback calls with the same texts: (a) one reply streamed as N chunks
   with an `emit` per delta; (b) R rounds of M tool calls each (exec_tool on
   worker threads in both). Reported per chunk and per tool call.
2. The history text `sync_history` receives before every request, for a
   transcript of text, tool calls, 4 KiB tool outputs and non-ASCII text:
   the module's writer and the making of the str (timed inside the
   interpreter by the benchmark-only extension `_bridge_bench`, built next to
   the module) against json.dumps(..., separators=(",", ":"),
   ensure_ascii=False) and, when it is importable, orjson.dumps (which gives
   bytes, not a str), at several sizes to show it is linear. The samples of
   the three are taken in turn, so that a busy machine slows all of them alike.
Every figure is the median of several runs.
"""
import argparse
import asyncio
import json
import statistics
import time

import tavrix_agent_runtime_native as native

dumps = lambda v: json.dumps(v, separators=(",", ":"), ensure_ascii=False)


class Callbacks:
    """The same scripted world for both loops: replies are precomputed frame texts."""

    def __init__(self, replies, tool_answer='{"success":true,"message":"ok"}'):
        self.replies = [[dumps(f) for f in r] + ['{"kind":"done"}'] for r in replies]
        self.frames = None
        self.tool_answer = tool_answer
        self.emitted = 0

    def emit(self, kind, data):
        self.emitted += 1

    def stream_llm(self, request):
        self.frames = iter(self.replies.pop(0))
        return '{"stream_id":"s"}'

    def next_stream_chunk(self, sid):
        return next(self.frames)

    def exec_tool(self, request):
        return self.tool_answer

    def tool_concurrency_safe(self, request):
        return False

    def tool_dedup_exempt(self, request):
        return False

    def sync_history(self, request):
        pass

    def sync_context(self, request):
        pass

    def before_completion(self, request):
        return "{}"

    def post_tool_result(self, request):
        return '{"madeProgress":true}'  # no `result`: keep the tool's result, as a host usually does

    def poll_control(self, request):
        return "{}"

    def pre_step(self, request):
        return "{}"

    def on_request_error(self, request):
        return "{}"

    def wrap_up_may_drop_tools(self):
        return False


NAMES = ("emit", "stream_llm", "next_stream_chunk", "exec_tool", "tool_concurrency_safe", "tool_dedup_exempt",
         "sync_history", "sync_context", "before_completion", "post_tool_result", "poll_control", "pre_step",
         "on_request_error", "wrap_up_may_drop_tools")


def run_native(cb, messages, tools):
    return native.run_turn('{"max_rounds":1000000}', dumps(messages), dumps(tools), "bench", "model", *[getattr(cb, n) for n in NAMES])


def loads_or_none(text):
    try:
        return json.loads(text)
    except (TypeError, ValueError):
        return None


def wire_message(role, text, tool_calls=(), name=None, tool_call_id=None):
    return {"role": role, "content": [{"type": "text", "text": text}], "name": name, "tool_call_id": tool_call_id,
            "tool_calls": list(tool_calls), "reasoning": None, "reasoning_details": None}


async def python_turn(cb, messages, tools, tool_timeout_s=300.0):
    """The turn loop in plain Python on asyncio, callback for callback."""
    loop = asyncio.get_running_loop()
    transcript = [wire_message(m["role"], m["content"]) for m in messages]
    ctx = dict(tool_calls_used=0, tool_successes=0, consecutive_tool_errors=0, last_prompt_tokens=0,
               last_prompt_transcript_len=0, last_cached_prompt_tokens=0, last_cache_creation_tokens=0,
               accumulated_prompt_tokens=0, accumulated_completion_tokens=0, reasoning_since_progress=0)
    cb.emit("stage_start", dumps({"model": "model", "engine": "native"}))
    round_index = 0
    while True:
        started = time.monotonic()
        cb.sync_context(dumps(dict(round_index=round_index, **ctx)))
        control = loads_or_none(cb.poll_control('{"drain":true}')) or {}
        if control.get("cancel") is True:
            break
        loads_or_none(cb.pre_step(dumps(transcript)))
        cb.emit("llm_request", dumps({"round": round_index, "attempt": 1}))
        cb.sync_history(dumps(transcript))
        handshake = json.loads(cb.stream_llm(dumps({"messages": transcript, "tools_enabled": bool(tools),
                                                    "tool_choice": None})))
        sid = handshake["stream_id"]
        text, calls = [], []
        while True:
            frame = json.loads(cb.next_stream_chunk(sid))
            kind = frame.get("kind")
            if kind == "done":
                break
            if kind != "chunk":
                raise RuntimeError("stream failed")
            chunk = frame["chunk"]
            delta = chunk.get("content_delta")
            if isinstance(delta, str):
                text.append(delta)
                cb.emit("content_delta", dumps({"delta": delta}))
            call = chunk.get("tool_call_delta")
            if call is not None:
                calls.append({"id": call.get("id", ""), "name": call["name"], "arguments": call.get("arguments", {})})
            loads_or_none(cb.poll_control('{"drain":false}'))
            await asyncio.sleep(0)
        reply = "".join(text)
        cb.emit("llm_response", dumps({"round": round_index, "attempt": 1, "durationMs": 0, "promptTokens": 0,
                                       "cachedPromptTokens": 0, "cancelled": False}))
        loads_or_none(cb.poll_control('{"drain":false}'))
        if not calls:
            loads_or_none(cb.before_completion(dumps({
                "status": "completed", "reason": "assistant produced final response with no pending tools",
                "content": reply, "round_index": round_index, "had_tool_calls": ctx["tool_calls_used"] > 0,
                "tool_calls_used": ctx["tool_calls_used"], "tool_successes": ctx["tool_successes"]})))
            transcript.append(wire_message("assistant", reply))
            cb.sync_history(dumps(transcript))
            cb.emit("completion", dumps({"round": round_index, "status": "completed"}))
            break
        transcript.append(wire_message("assistant", reply, calls))
        seen = set()
        for call in calls:
            call_text = dumps(call)
            key = (call["name"], json.dumps(call["arguments"], sort_keys=True))
            exempt = cb.tool_dedup_exempt(call_text) is True
            cb.tool_concurrency_safe(call_text)
            if not exempt and key in seen:
                continue
            seen.add(key)
            cb.emit("tool_call_start", dumps({"id": call["id"], "name": call["name"], "round": round_index,
                                              "arguments": call["arguments"]}))
            t0 = time.monotonic()
            answer = await asyncio.wait_for(loop.run_in_executor(None, cb.exec_tool, call_text), tool_timeout_s)
            value = loads_or_none(answer)
            result = value.get("result", value) if isinstance(value, dict) else None
            result = {"success": result.get("success") is True, "error": result.get("error"),
                      "data": result.get("data"), "message": result.get("message"),
                      "terminal": result.get("terminal") is True, "needsFollowup": False}
            ctx["tool_successes" if result["success"] else "consecutive_tool_errors"] += 1
            cb.sync_context(dumps(dict(round_index=round_index, **ctx)))
            post = loads_or_none(cb.post_tool_result(dumps({"result": result, "call": call})))
            if isinstance(post, dict) and isinstance(post.get("result", post), dict) and "result" in post:
                result = post["result"]
            ctx["tool_calls_used"] += 1
            summary = {"success": result["success"]}
            for k in ("error", "data", "message"):
                if result.get(k) not in (None, ""):
                    summary[k] = result[k]
            content = json.dumps(summary, ensure_ascii=False)
            cb.emit("tool_call_result", dumps({"id": call["id"], "name": call["name"], "success": result["success"],
                                               "durationMs": int((time.monotonic() - t0) * 1000),
                                               "resultPreview": content[:300]}))
            transcript.append(wire_message("tool", content, name=call["name"], tool_call_id=call["id"]))
            loads_or_none(cb.poll_control('{"drain":false}'))
        cb.sync_history(dumps(transcript))
        cb.emit("stage_complete", dumps({"round": round_index, "toolCallCount": len(calls),
                                         "elapsedMs": int((time.monotonic() - started) * 1000)}))
        cb.emit("completion", dumps({"round": round_index, "status": "executing"}))
        round_index += 1
    return dumps({"history": transcript})


def run_python(cb, messages, tools):
    return asyncio.run(python_turn(cb, messages, tools))


def median_time(fn, runs, setup=lambda: None):
    """Median wall time of fn(setup()); setup is not timed."""
    samples = []
    for _ in range(runs):
        arg = setup()
        start = time.perf_counter()
        fn() if arg is None else fn(arg)
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def bench_turns(chunks, rounds, calls, runs):
    messages = [{"role": "user", "content": "go"}]
    tools = [{"name": "t"}]
    stream_reply = [[{"kind": "chunk", "chunk": {"content_delta": "tok%d " % i}} for i in range(chunks)]]
    tool_replies = [[{"kind": "chunk", "chunk": {"tool_call_delta": {"id": "c%d_%d" % (r, i), "name": "t",
                                                                      "arguments": {"i": i, "r": r}}}}
                     for i in range(calls)] for r in range(rounds)] + [[]]
    print("== run_turn against a plain-Python asyncio loop (median of %d runs)" % runs)
    figures = {}
    for label, replies, units, unit in (("streaming", stream_reply, chunks, "chunk"),
                                        ("tool rounds", tool_replies, rounds * calls, "tool call")):
        emitted = {}

        def native_run(cb):
            run_native(cb, messages, tools)
            emitted["native"] = cb.emitted

        def python_run(cb):
            run_python(cb, messages, tools)
            emitted["python"] = cb.emitted

        def setup():
            return Callbacks(list(replies))

        t_native = median_time(native_run, runs, setup)
        t_python = median_time(python_run, runs, setup)
        per_native = t_native / units * 1e6
        per_python = t_python / units * 1e6
        figures[label] = (per_native, per_python)
        print("%-12s %6d %-9s native %8.2f us/%s   python %8.2f us/%s   ratio %.2f   (events %d vs %d)" % (
            label, units, unit + "s", per_native, unit, per_python, unit, per_native / per_python,
            emitted["native"], emitted["python"]))
    return figures


def make_transcript(messages):
    """Text, tool calls, 4 KiB tool outputs and non-ASCII, in wire form."""
    out = []
    output = ("résultat — 結果 ✓ line\t\"quoted\"\n" * 200)[:4096]
    for i in range(messages):
        kind = i % 4
        if kind == 0:
            out.append(wire_message("user", "Bitte prüfe die Datei Nummer %d — 请检查文件 %d." % (i, i)))
        elif kind == 1:
            out.append(wire_message("assistant", "Je vais lire le fichier %d." % i, tool_calls=[
                {"id": "call_%d" % i, "name": "read_file", "arguments": {"path": "/srv/data/file_%d.txt" % i,
                                                                         "limit": 4096, "offset": 0}}]))
        elif kind == 2:
            out.append(wire_message("tool", output, name="read_file", tool_call_id="call_%d" % (i - 1)))
        else:
            msg = wire_message("assistant", "Fertig mit Datei %d: alles in Ordnung. 🚀" % i)
            msg["reasoning"] = "thinking about file %d" % i
            out.append(msg)
    return out


def bench_history(sizes, runs):
    import _bridge_bench
    try:
        import orjson
    except ImportError:
        orjson = None
    print("== history text for sync_history vs json.dumps%s (median of %d runs)" % (
        " and orjson.dumps" if orjson else " (orjson not importable: not compared)", runs))
    figures = {}
    for size in sizes:
        transcript = make_transcript(size)
        expected = dumps(transcript)
        nbytes = len(expected.encode("utf-8"))
        _, text = _bridge_bench.history_seconds(expected, 1)
        assert text == expected, "the module's history text differs from json.dumps"
        if orjson:
            assert orjson.loads(orjson.dumps(transcript)) == transcript
        samples = {"native": [], "json.dumps": [], "orjson": []}
        for _ in range(runs):
            samples["native"].append(_bridge_bench.history_seconds(expected, 1)[0])
            samples["json.dumps"].append(median_time(lambda: dumps(transcript), 1))
            if orjson:
                samples["orjson"].append(median_time(lambda: orjson.dumps(transcript), 1))
        med = {k: statistics.median(v) for k, v in samples.items() if v}
        write_s, str_s = _bridge_bench.history_parts_seconds(expected, runs)
        figures[size] = dict(med, bytes=nbytes, write=write_s, str=str_s)
        line = "%5d messages %8.1f KiB   native %7.3f ms (%.2f ns/byte: write %.2f, str %.2f)   json.dumps %7.3f ms" % (
            size, nbytes / 1024, med["native"] * 1e3, med["native"] * 1e9 / nbytes, write_s * 1e9 / nbytes,
            str_s * 1e9 / nbytes, med["json.dumps"] * 1e3)
        line += "   native/json.dumps %.2f" % (med["native"] / med["json.dumps"])
        if orjson:
            line += "   orjson %7.3f ms   native/orjson %.2f" % (med["orjson"] * 1e3, med["native"] / med["orjson"])
        print(line)
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--chunks", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--calls", type=int, default=10)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--history-only", action="store_true", help="only the history text figures")
    args = parser.parse_args()
    if not args.history_only:
        bench_turns(args.chunks, args.rounds, args.calls, args.runs)
    bench_history((125, 250, 500, 1000, 2000), max(args.runs, 21))


if __name__ == "__main__":
    main()
