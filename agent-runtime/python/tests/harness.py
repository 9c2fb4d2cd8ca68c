"""A scripted world for driving whole turns through run_turn.

`Turn` supplies all fourteen callables: a model that plays back scripted
replies frame by frame, tools given as plain Python functions, and hooks that
answer from tables. Every callback request is recorded, and `transcript()`
renders the events received through `emit` one per line (durations masked),
for comparison with golden texts.
"""
import json
import re
import threading

import tavrix_agent_runtime_native as native

PARAMS = (
    "config_json", "messages_json", "tools_json", "provider_name", "provider_model",
    "emit", "stream_llm", "next_stream_chunk", "exec_tool", "tool_concurrency_safe",
    "tool_dedup_exempt", "sync_history", "sync_context", "before_completion",
    "post_tool_result", "poll_control", "pre_step", "on_request_error",
    "wrap_up_may_drop_tools",
)

_TIMES = re.compile(r'"(durationMs|elapsedMs)":\d+')


# What a sanitizer prints when it finds something; a process that ends with one of these
# on standard error has a fault, even when it exits 0.
SANITIZER_REPORTS = ("runtime error:", "AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer",
                     "ThreadSanitizer", "MemorySanitizer")


def run_python(test, code, timeout, env=None):
    """Runs `code` in a new interpreter in development mode (with `env` in place of this
    process's environment when given), fails `test` on any sanitizer report in its standard
    error, and returns the finished process."""
    import subprocess
    import sys
    out = subprocess.run([sys.executable, "-X", "dev", "-c", code], capture_output=True, text=True,
                         timeout=timeout, env=env)
    for report in SANITIZER_REPORTS:
        test.assertNotIn(report, out.stderr)
    return out


def content(text):
    return {"kind": "chunk", "chunk": {"content_delta": text}}


def reasoning(text):
    return {"kind": "chunk", "chunk": {"reasoning_delta": text}}


def tool_call(call_id, name, arguments=None):
    return {"kind": "chunk", "chunk": {"tool_call_delta": {"id": call_id, "name": name, "arguments": arguments or {}}}}


def usage(prompt, completion, cached=0, creation=0):
    return {"kind": "chunk", "chunk": {"usage": {
        "prompt_tokens": prompt, "completion_tokens": completion, "total_tokens": prompt + completion,
        "cached_prompt_tokens": cached, "cache_creation_tokens": creation}}}


def finish(reason):
    return {"kind": "chunk", "chunk": {"finish_reason": reason}}


DONE = {"kind": "done"}


def answer(value):
    """A callback answer: JSON text unless it is already a str (or not JSON-able)."""
    return value if isinstance(value, str) else json.dumps(value)


class Turn:
    """One run_turn call with scripted callbacks.

    replies: list of model replies; each is a list of frames (dicts, or raw
      values returned as they are), or a stream_llm answer wrapped in
      `Handshake`. A missing reply ends the stream with "done".
    tools: name -> function(arguments) giving the exec_tool answer (a dict is
      sent as JSON; anything else as it is) or raising.
    hooks: callback name -> function(request) giving its answer, or a
      replacement callable for any of the fourteen parameters.
    """

    def __init__(self, replies=(), tools=None, hooks=None, config=None, messages=(), tool_defs=None,
                 safe=()):
        self.replies = list(replies)
        self.tools = tools or {}
        self.hooks = dict(hooks or {})
        self.config = {} if config is None else config
        self.messages = list(messages)
        self.tool_defs = [{"name": n} for n in self.tools] if tool_defs is None else tool_defs
        self.safe = set(safe)
        self.events = []
        self.requests = {}  # callback name -> list of request texts
        self.lock = threading.Lock()
        self._frames = {}
        self._streams = 0

    # -- recording --
    def _record(self, name, request):
        with self.lock:
            self.requests.setdefault(name, []).append(request)

    def calls(self, name):
        return [json.loads(r) if isinstance(r, str) and r[:1] in "[{" else r for r in self.requests.get(name, [])]

    # -- the fourteen callables --
    def emit(self, kind, data):
        self.events.append((kind, data))

    def stream_llm(self, request):
        self._record("stream_llm", request)
        reply = self.replies.pop(0) if self.replies else []
        if isinstance(reply, Handshake):
            return reply.value
        self._streams += 1
        sid = "s%d" % self._streams
        self._frames[sid] = list(reply)
        return json.dumps({"stream_id": sid})

    def next_stream_chunk(self, sid):
        self._record("next_stream_chunk", sid)
        frames = self._frames.get(sid, [])
        if not frames:
            return json.dumps(DONE)
        frame = frames.pop(0)
        if callable(frame):
            frame = frame()
        return answer(frame)

    def exec_tool(self, request):
        self._record("exec_tool", request)
        call = json.loads(request)
        return answer(self.tools[call["name"]](call["arguments"]))

    def tool_concurrency_safe(self, request):
        self._record("tool_concurrency_safe", request)
        return json.loads(request)["name"] in self.safe

    def tool_dedup_exempt(self, request):
        self._record("tool_dedup_exempt", request)
        return False

    def sync_history(self, request):
        self._record("sync_history", request)

    def sync_context(self, request):
        self._record("sync_context", request)

    def _hook(self, name, request, default):
        self._record(name, request)
        if name in self.hooks:
            return answer(self.hooks[name](json.loads(request)))
        return default

    def before_completion(self, request):
        return self._hook("before_completion", request, "{}")

    def post_tool_result(self, request):
        return self._hook("post_tool_result", request, json.dumps({"result": json.loads(request)["result"]}))

    def poll_control(self, request):
        return self._hook("poll_control", request, "{}")

    def pre_step(self, request):
        return self._hook("pre_step", request, "{}")

    def on_request_error(self, request):
        return self._hook("on_request_error", request, "{}")

    def wrap_up_may_drop_tools(self):
        self._record("wrap_up_may_drop_tools", None)
        if "wrap_up_may_drop_tools" in self.hooks:
            return self.hooks["wrap_up_may_drop_tools"]()
        return False

    # -- running --
    def arguments(self):
        args = {
            "config_json": answer(self.config),
            "messages_json": answer(self.messages),
            "tools_json": answer(self.tool_defs),
            "provider_name": "scripted",
            "provider_model": "model-x",
        }
        for name in PARAMS[5:]:
            args[name] = getattr(self, name)
        return args

    def run(self, **overrides):
        args = self.arguments()
        args.update(overrides)
        self.result_text = native.run_turn(**args)
        self.result = json.loads(self.result_text)
        return self.result

    def transcript(self):
        return "\n".join("%s %s" % (kind, _TIMES.sub(r'"\1":_', data)) for kind, data in self.events)

    def kinds(self):
        return [kind for kind, _ in self.events]

    def event(self, kind, index=-1):
        matching = [json.loads(d) for k, d in self.events if k == kind]
        return matching[index]


class Handshake:
    """A stream_llm answer given as it is, in place of a stream."""

    def __init__(self, value):
        self.value = value


def none_callables():
    """Every callable parameter set to None."""
    return {name: None for name in PARAMS[5:]}
