"""Threads and the interpreter lock: exec_tool on worker threads with the calls
of a concurrency-safe batch overlapping, other Python threads running during a
turn, run_turn waiting for abandoned tool calls, nested and parallel turns.
Nothing here depends on machine speed: waits are on events and barriers, with
generous bounds that only guard against hangs."""
import contextlib
import io
import json
import threading
import time
import unittest

import tavrix_agent_runtime_native as native
from harness import Turn, content, run_python, tool_call

HANG_GUARD = 30


def run_exiting_process(test, code, expected_stdout):
    """Runs `code` in a new interpreter and checks that it exits 0 with `expected_stdout`
    and without a sanitizer report."""
    out = run_python(test, code, HANG_GUARD)
    test.assertEqual((out.returncode, out.stdout.strip()), (0, expected_stdout), out.stderr)


class WorkerThreadTest(unittest.TestCase):
    def test_safe_batch_overlaps_on_worker_threads(self):
        barrier = threading.Barrier(3, timeout=HANG_GUARD)
        threads = set()

        def tool(_args):
            threads.add(threading.get_ident())
            barrier.wait()  # passes only when all three calls run at once
            return {"success": True}

        turn = Turn([[tool_call("a", "t", {"n": 1}), tool_call("b", "t", {"n": 2}), tool_call("c", "t", {"n": 3})],
                     [content("end")]],
                    tools={"t": tool}, safe={"t"})
        turn.run()
        results = [json.loads(d) for k, d in turn.events if k == "tool_call_result"]
        self.assertEqual([r["success"] for r in results], [True, True, True])
        self.assertEqual(len(threads), 3)
        self.assertNotIn(threading.get_ident(), threads)

    def test_a_worker_keeps_its_python_thread_state_between_calls(self):
        # Thread-local Python data set by one call is still there for the next
        # call on the same worker: the worker's thread state is not recreated.
        local = threading.local()
        seen = []

        def tool(_args):
            seen.append((threading.get_ident(), getattr(local, "mark", False)))
            local.mark = True
            return {"success": True}

        turn = Turn([[tool_call("c%d" % i, "t", {"i": i}) for i in range(20)], [content("end")]],
                    tools={"t": tool})
        turn.run()
        first_seen = set()
        for ident, marked in seen:
            self.assertEqual(marked, ident in first_seen)
            first_seen.add(ident)

    def test_an_idle_worker_ends_cleanly(self):
        # Workers outlive the turn and end after an idle spell, giving up the
        # Python thread state they kept; the next turn is unaffected.
        import os
        workers = set()

        def tool(_args):
            workers.add(threading.get_native_id())
            return {"success": True}

        Turn([[tool_call("a", "t")], [content("end")]], tools={"t": tool}).run()
        deadline = time.monotonic() + 120  # hang guard; the pool's idle spell is far shorter
        while any(os.path.exists("/proc/self/task/%d" % tid) for tid in workers):
            self.assertLess(time.monotonic(), deadline, "idle tool workers never ended")
            time.sleep(0.2)
        again = Turn([[tool_call("b", "t")], [content("end")]], tools={"t": tool})
        again.run()
        self.assertTrue(again.event("tool_call_result")["success"])

    def test_process_exits_cleanly_with_workers_still_parked(self):
        import sys
        code = ("import sys; sys.path[:0] = %r\n"
                "from harness import Turn, content, tool_call\n"
                "t = Turn([[tool_call('a', 't')], [content('end')]], tools={'t': lambda a: {'success': True}})\n"
                "t.run(); print(t.event('completion')['status'])\n" % (sys.path,))
        run_exiting_process(self, code, "completed")

    def test_other_callbacks_run_on_the_calling_thread(self):
        seen = set()
        turn = Turn([[tool_call("a", "t")], [content("end")]], tools={"t": lambda a: {"success": True}})
        for name in ("stream_llm", "next_stream_chunk", "tool_concurrency_safe", "sync_history", "sync_context",
                     "post_tool_result", "poll_control", "pre_step", "before_completion"):
            original = getattr(turn, name)

            def wrapped(*args, _original=original, _name=name):
                seen.add((_name, threading.get_ident()))
                return _original(*args)

            setattr(turn, name, wrapped)
        turn.run(emit=lambda kind, data: seen.add(("emit", threading.get_ident())))
        self.assertEqual({ident for _, ident in seen}, {threading.get_ident()})
        self.assertEqual(len({name for name, _ in seen}), 10)

    def test_run_turn_waits_for_a_timed_out_tool(self):
        order = []
        release = threading.Event()

        def stuck(_args):
            release.wait(HANG_GUARD)
            time.sleep(0.2)  # a run_turn that did not wait would return meanwhile
            order.append("tool returned")
            return {"success": True}

        def emit(kind, data):
            if kind == "completion" and json.loads(data)["status"] != "executing":
                release.set()  # the turn's last event: let the abandoned call finish

        turn = Turn([[tool_call("a", "stuck")], [content("end")]], tools={"stuck": stuck},
                    config={"tool_timeout_ms": 20})
        turn.run(emit=emit)
        order.append("run_turn returned")
        self.assertEqual(order, ["tool returned", "run_turn returned"])


class InterpreterLockTest(unittest.TestCase):
    def test_other_thread_runs_while_the_turn_waits_natively(self):
        # The turn sits in a long retry wait inside the module; another thread
        # must get the interpreter to do pure-Python work and cancel the turn.
        retrying = threading.Event()
        cancel = threading.Event()

        def worker():
            retrying.wait(HANG_GUARD)
            total = 0
            for i in range(300000):
                total += i
            cancel.set()

        def emit(kind, data):
            turn.emit(kind, data)
            if kind == "hook_action":
                retrying.set()

        helper = threading.Thread(target=worker)
        helper.start()
        turn = Turn([[{"kind": "error", "error": "down"}]],
                    hooks={"on_request_error": lambda req: {"kind": "retry", "delay_ms": HANG_GUARD * 1000},
                           "poll_control": lambda req: {"cancel": cancel.is_set()}})
        started = time.monotonic()
        turn.run(emit=emit)
        helper.join(HANG_GUARD)
        self.assertTrue(cancel.is_set())
        self.assertLess(time.monotonic() - started, HANG_GUARD)
        self.assertEqual(turn.event("completion")["status"], "cancelled")

    def test_two_turns_on_two_threads_stay_independent(self):
        barrier = threading.Barrier(2, timeout=HANG_GUARD)

        def meet():
            barrier.wait()  # both turns are streaming at the same time
            return content(" middle")

        turns = {name: Turn([[content(name), meet, content(" end")]], messages=[{"role": "user", "content": name}])
                 for name in ("alpha", "beta")}
        errors = []

        def run(turn):
            try:
                turn.run()
            except BaseException as e:  # reported below
                errors.append(e)

        threads = [threading.Thread(target=run, args=(t,)) for t in turns.values()]
        for t in threads:
            t.start()
        for t in threads:
            t.join(HANG_GUARD)
        self.assertEqual(errors, [])
        for name, turn in turns.items():
            history = [m["content"][0]["text"] for m in turn.result["history"]]
            self.assertEqual(history, [name, name + " middle end"])
            deltas = [json.loads(d)["delta"] for k, d in turn.events if k == "content_delta"]
            self.assertEqual(deltas, [name, " middle", " end"])


class NestedTurnTest(unittest.TestCase):
    def nested_call(self):
        return native.run_turn(**Turn([[content("inner")]]).arguments())

    def test_nested_turn_raises_the_internal_fault(self):
        caught = []

        def sync_context(_req):
            try:
                self.nested_call()
            except BaseException as e:
                caught.append(e)

        turn = Turn([[content("outer")]])
        turn.sync_context = sync_context
        turn.run()
        self.assertEqual(turn.event("completion")["status"], "completed")
        fault_type = type(caught[0])
        self.assertEqual(fault_type.__bases__, (BaseException,))
        self.assertFalse(issubclass(fault_type, Exception))
        self.assertIn("already driving a turn", str(caught[0]))

    def test_escaping_internal_fault_ends_the_outer_turn(self):
        turn = Turn([[content("outer")]])
        turn.pre_step = lambda _req: self.nested_call()
        stderr = io.StringIO()
        with contextlib.redirect_stderr(stderr):
            with self.assertRaises(BaseException) as caught:
                turn.run()
        self.assertFalse(isinstance(caught.exception, Exception))
        self.assertIn("already driving a turn", str(caught.exception))
        self.assertIn("internal fault", stderr.getvalue())
        self.assertNotIn("stream_llm", turn.requests)

    def test_internal_fault_from_any_turn_thread_callback_ends_the_turn(self):
        fault = []
        probe = Turn([[content("x")]])
        probe.pre_step = lambda _req: fault.append(self.catch_nested()) or "{}"
        probe.run()
        fault_type = type(fault[0])

        names = ("emit", "stream_llm", "next_stream_chunk", "tool_concurrency_safe", "tool_dedup_exempt",
                 "sync_history", "sync_context", "before_completion", "post_tool_result", "poll_control",
                 "on_request_error")
        for name in names:
            with self.subTest(name=name):
                turn = Turn([[tool_call("a", "t")], [{"kind": "error"}], [content("end")]],
                            tools={"t": lambda a: {"success": True}},
                            hooks={"on_request_error": lambda req: {"kind": "retry"}})
                raised = []
                after = []

                def raise_fault(*_args):
                    raised.append(True)
                    raise fault_type("raised again")

                def watch(original, callee):
                    def call(*args):
                        if raised:
                            after.append(callee)
                        return original(*args)
                    return call

                for other in names + ("exec_tool", "pre_step"):
                    setattr(turn, other, raise_fault if other == name else watch(getattr(turn, other), other))
                with contextlib.redirect_stderr(io.StringIO()):
                    with self.assertRaises(fault_type) as caught:
                        turn.run()
                self.assertEqual(str(caught.exception), "raised again")
                self.assertEqual((len(raised), after), (1, []))  # nothing reaches Python afterwards

    def catch_nested(self):
        try:
            self.nested_call()
        except BaseException as e:
            return e

    def test_internal_fault_in_exec_tool_fails_only_that_call(self):
        fault = []

        def sync_context(_req):
            if not fault:
                try:
                    self.nested_call()
                except BaseException as e:
                    fault.append(e)

        def tool(_args):
            raise fault[0]

        turn = Turn([[tool_call("a", "t")], [content("end")]], tools={"t": tool})
        turn.sync_context = sync_context
        with contextlib.redirect_stderr(io.StringIO()):
            turn.run()
        error = turn.event("tool_error")["error"]
        self.assertTrue(error.startswith("tool job failed: "), error)
        self.assertEqual(turn.event("completion")["status"], "completed")

    def test_turn_from_a_tool_worker_runs(self):
        # A worker thread drives no turn, so exec_tool may run one of its own.
        def tool(_args):
            inner = json.loads(self.nested_call())
            return {"success": True, "message": inner["history"][-1]["content"][0]["text"]}

        turn = Turn([[tool_call("a", "t")], [content("end")]], tools={"t": tool})
        turn.run()
        self.assertIn('"message": "inner"', turn.event("tool_call_result")["resultPreview"])


if __name__ == "__main__":
    unittest.main()
