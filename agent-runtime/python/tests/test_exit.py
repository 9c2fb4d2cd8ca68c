"""The program ends while turns run on daemon threads.

Each case starts its turns on daemon threads, waits until every turn is where the case
wants it (inside a callback, in a native wait, parsing a large frame) and ends the
program with a status of its own choosing. The process must end with that status, by no
signal and without a sanitizer report, however the turn threads meet the exit. Each case
runs in a loop of fresh interpreters, with one turn thread and with four.

The process lingers after its interpreter is gone until its standard input closes, as a
process with slow library teardown does, so that a turn thread which comes back into the
interpreter late meets what is left of it rather than an ended process. How long it
lingers only decides how likely a faulty module is caught, never whether a sound one
passes."""
import subprocess
import sys
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

from harness import SANITIZER_REPORTS, run_python

HANG_GUARD = 60
STATUS = 7
LINGER = 0.3  # seconds; longer than any native wait of the cases below
RUNS = 6

CHILD = r'''
import ctypes, json, sys, threading, time
sys.path[:0] = %(path)r
%(prelude)s
from harness import Turn, content, tool_call

# Keep the process after the interpreter is gone until standard input closes.
ctypes.pythonapi.Py_AtExit.argtypes = [ctypes.c_void_p]
ctypes.pythonapi.Py_AtExit(ctypes.cast(ctypes.CDLL(None).getchar, ctypes.c_void_p))

arrived = threading.Semaphore(0)

def arrive(turn):
    # Once per turn: the turn is where the case wants it when the program ends.
    if not getattr(turn, "arrived", False):
        turn.arrived = True
        arrived.release()

def stuck(turn):
    arrive(turn)
    while True:
        time.sleep(0.01)

%(case)s

for _ in range(%(threads)d):
    threading.Thread(target=make_turn().run, daemon=True).start()
for _ in range(%(threads)d):
    arrived.acquire()
%(before_exit)s
print("exiting", flush=True)
sys.exit(%(status)d)
'''

# A turn whose thread waits natively, without the lock, for a retry that never comes due.
NATIVE_WAIT = """
def make_turn():
    def retry(request):
        arrive(t)
        return {"kind": "retry", "delay_ms": 10000000}
    t = Turn([[{"kind": "error", "error": "down"}]], hooks={"on_request_error": retry})
    return t
"""

# The turn's thread waits without the lock for a stuck tool and comes back at the time-out,
# after the program has exited; it makes no callback in between.
QUIET_WAIT = """
def make_turn():
    t = Turn([[tool_call("a", "t")], [content("end")]], tools={"t": lambda a: stuck(t)},
             config={"tool_timeout_ms": 200})
    return t
"""

CASES = {
    "stream callback": """
def make_turn():
    t = Turn([[lambda: stuck(t)]])
    return t
""",
    "emit": """
def make_turn():
    t = Turn([[content("x")]])
    t.emit = lambda kind, data: stuck(t)
    return t
""",
    # The worker is stuck in exec_tool; the turn's thread comes back after its time-out.
    "tool worker": """
def make_turn():
    t = Turn([[tool_call("a", "t")], [content("end")]], tools={"t": lambda a: stuck(t)},
             config={"tool_timeout_ms": 50})
    return t
""",
    # The turn's thread sleeps between the polls of a retry wait, without the lock.
    "native wait": NATIVE_WAIT,
    # As above, but the program's last exit callback (registered before the import; the
    # module closes its way in right after it) keeps the lock for a while, so the turn's
    # thread asks for the lock before the way in closes and gets it only while the
    # closing waits for it.
    "waiting for the lock at exit": ("""
import atexit
atexit.register(ctypes.PyDLL(None).usleep, 300000)  # called without giving up the lock
""", NATIVE_WAIT),
    # The turn's thread reads a large frame and builds its event without the lock, then
    # hands the event to emit.
    "native frame parsing": """
BIG = json.dumps(content("x" * (8 << 20)))
def make_turn():
    def frame():
        arrive(t)
        return BIG
    t = Turn([[frame] * 1000])
    t.emit = lambda kind, data: None
    return t
""",
    # The program drops its exit callbacks (the module's with them) just before it exits:
    # the way in still closes at the exit.
    "quiet wait, exit callbacks cleared": ("", QUIET_WAIT, "import atexit; atexit._clear()"),
    "quiet wait, exit callbacks run early": ("", QUIET_WAIT, "import atexit; atexit._run_exitfuncs()"),
}


def case_parts(case):
    """(prelude, turn, what the program does just before it exits) of a table entry: the
    turn's text alone, or a tuple of the first two or all three."""
    if isinstance(case, str):
        case = ("", case)
    return case + ("",) * (3 - len(case))


class ExitWhileInsideTest(unittest.TestCase):
    def run_child(self, code):
        process = subprocess.Popen([sys.executable, "-X", "dev", "-c", code], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        first = process.stdout.readline()
        if first == "exiting\n":
            time.sleep(LINGER)
        out, err = process.communicate(timeout=HANG_GUARD)  # closes standard input
        return process.returncode, first + out, err

    def test_exit_status_is_the_programs_own(self):
        for name, case in CASES.items():
            prelude, case, before_exit = case_parts(case)
            for threads in (1, 4):
                with self.subTest(case=name, threads=threads):
                    code = CHILD % {"path": sys.path, "prelude": prelude, "case": case, "threads": threads,
                                    "before_exit": before_exit, "status": STATUS}
                    # The runs are separate processes: side by side they cost the suite far
                    # less time, and each still meets the exit on its own.
                    with ThreadPoolExecutor(RUNS) as pool:
                        results = list(pool.map(lambda _: self.run_child(code), range(RUNS)))
                    for run, (status, out, err) in enumerate(results):
                        self.assertEqual((status, out), (STATUS, "exiting\n"), "run %d: %s" % (run, err[-3000:]))
                        for report in SANITIZER_REPORTS + ("Fatal Python error",):
                            self.assertNotIn(report, err)


# Exit callbacks registered before the module is imported run after every one registered
# later; the module closes its way in only once they have all run.
CALLBACK_TURN = r'''
import atexit, sys
sys.path[:0] = %(path)r
def turn(when):
    from harness import Turn, content, tool_call
    t = Turn([[tool_call("a", "t")], [content("x")]], tools={"t": lambda a: {"success": True}})
    t.run()
    print(when, t.event("completion")["status"], flush=True)
atexit.register(turn, "registered before the import")
import tavrix_agent_runtime_native
atexit.register(turn, "registered after the import")
sys.exit(%(status)d)
'''

# A sub-interpreter owns the module; its exit callbacks run when it is destroyed, or, when
# it is left alive, while the whole runtime finalises. There no thread that gives up the
# lock gets it back (so the callbacks write without giving it up), and a turn is refused.
SUB_CALLBACK_TURN = r'''
import _xxsubinterpreters as si, sys
owner = """
import atexit, ctypes, sys
sys.path[:0] = %(path)r
write = ctypes.PyDLL(None).write
def say(text):
    data = (text + "\\n").encode()
    write(1, data, len(data))
def turn(when):
    try:
        t = harness.Turn([[harness.content("x")]])
        t.run()
        say(when + " " + t.event("completion")["status"])
    except RuntimeError as e:
        say(when + " RuntimeError: " + str(e))
atexit.register(turn, "registered before the import")
import harness
atexit.register(turn, "registered after the import")
"""
iid = si.create()
si.run_string(iid, owner)
%(end)s
sys.exit(%(status)d)
'''

# The program's shutdown handler, registered before the import, asks the turn running on a
# daemon thread to finish and joins it.
CALLBACK_JOIN = r'''
import atexit, sys, threading
sys.path[:0] = %(path)r
arrived, stop = threading.Event(), threading.Event()
def shutdown():
    stop.set()
    worker.join(%(join)d)
    print("still running" if worker.is_alive() else "joined", statuses, flush=True)
atexit.register(shutdown)
from harness import Turn, content, tool_call
%(case)s
statuses = []
def run():
    t = make_turn()
    t.run()
    statuses.append(t.event("completion")["status"])
worker = threading.Thread(target=run, daemon=True)
worker.start()
arrived.wait()
sys.exit(%(status)d)
'''

JOIN_CASES = {
    # The turn's thread waits natively for a retry and polls the host, which cancels it.
    "cancelled in a retry wait": ("""
def make_turn():
    def retry(request):
        arrived.set()
        return {"kind": "retry", "delay_ms": 10000000}
    return Turn([[{"kind": "error", "error": "down"}]],
                hooks={"on_request_error": retry, "poll_control": lambda r: {"cancel": stop.is_set()}})
""", "cancelled"),
    # A tool on a worker thread waits for the stop; the turn then ends normally.
    "tool finishing at the stop": ("""
def make_turn():
    def tool(arguments):
        arrived.set()
        stop.wait()
        return {"success": True}
    return Turn([[tool_call("a", "t")], [content("end")]], tools={"t": tool})
""", "completed"),
}


class ExitCallbackTest(unittest.TestCase):
    def test_turns_in_exit_callbacks_run_normally(self):
        # A turn started in an exit callback, registered before or after the import, runs
        # to its end, with a tool on a worker thread.
        out = run_python(self, CALLBACK_TURN % {"path": sys.path, "status": STATUS}, HANG_GUARD)
        self.assertEqual((out.returncode, out.stdout.splitlines()), (STATUS, [
            "registered after the import completed",
            "registered before the import completed",
        ]), out.stderr)

    def test_turns_in_exit_callbacks_of_a_sub_interpreter_owner(self):
        try:
            import _xxsubinterpreters  # noqa: F401
        except ImportError:
            self.skipTest("no _xxsubinterpreters in this Python")
        refused = "RuntimeError: run_turn called after the interpreter began to exit"
        cases = {
            "destroyed": ("si.destroy(iid)", "completed"),
            "left alive": ("", refused),
        }
        for name, (end, outcome) in cases.items():
            with self.subTest(owner=name):
                code = SUB_CALLBACK_TURN % {"path": sys.path, "end": end, "status": STATUS}
                out = run_python(self, code, HANG_GUARD)
                self.assertEqual((out.returncode, out.stdout.splitlines()), (STATUS, [
                    "registered after the import " + outcome,
                    "registered before the import " + outcome,
                ]), out.stderr)
                self.assertNotIn("Fatal Python error", out.stderr)

    def test_exit_callback_stops_and_joins_a_daemon_turn(self):
        for name, (case, status) in JOIN_CASES.items():
            with self.subTest(case=name):
                code = CALLBACK_JOIN % {"path": sys.path, "case": case, "join": HANG_GUARD // 2, "status": STATUS}
                out = run_python(self, code, HANG_GUARD)
                self.assertEqual((out.returncode, out.stdout.splitlines()), (STATUS, ["joined ['%s']" % status]),
                                 out.stderr)
                self.assertNotIn("Fatal Python error", out.stderr)


# The program clears or runs its exit callbacks early (the standard library's IDLE shell
# process clears them before it exits) and goes on: the module goes on working, an exit
# callback registered afterwards still runs a turn at the exit, and the program exits with
# its own status.
EARLY = r"""
import atexit, sys, threading
sys.path[:0] = %(path)r
from harness import Turn, content, tool_call

def status(t):
    return t.event("completion")["status"]

release = threading.Event()
%(case)s

def at_exit():
    t = Turn([[content("x")]])
    t.run()
    print("exit callback turn", status(t), flush=True)
atexit.register(at_exit)
# The module's own entry is back, so its way in still closes at the exit.
print("exit callbacks", atexit._ncallbacks(), flush=True)
release.set()
sys.exit(%(status)d)
"""

EARLY_CASES = {
    # The turn goes on once the program is on its way out; the interpreter joins its thread at
    # the exit, before its exit callbacks.
    "a turn running on a non-daemon thread": ("""
arrived = threading.Event()
def waiting_tool(arguments):
    arrived.set()
    release.wait()
    return {"success": True}
def running_turn():
    t = Turn([[tool_call("a", "t")], [content("end")]], tools={"t": waiting_tool})
    t.run()
    print("running turn", status(t), flush=True)
threading.Thread(target=running_turn).start()
arrived.wait()
atexit.EARLY()
""", ["exit callbacks 2", "running turn completed"]),
    "a new turn": ("""
atexit.EARLY()
t = Turn([[content("x")]])
t.run()
print("new turn", status(t), flush=True)
""", ["new turn completed", "exit callbacks 2"]),
    # A tool's callback, on a worker thread, drops the list and runs a turn of its own.
    "run_turn from a turn's own callback": ("""
inner = Turn([[content("inner")]])
def nesting_tool(arguments):
    atexit.EARLY()
    inner.run()
    return {"success": True}
t = Turn([[tool_call("a", "t")], [content("end")]], tools={"t": nesting_tool})
t.run()
print("turn from a tool", status(inner), status(t), flush=True)
""", ["turn from a tool completed completed", "exit callbacks 2"]),
}


# A sub-interpreter owns the module and drops its exit callbacks early; it is destroyed, and
# an object of its own, torn down with it, tries a turn.
SUB_EARLY = r'''
import _xxsubinterpreters as si, sys
owner = """
import atexit, ctypes, sys
sys.path[:0] = %(path)r
import harness, tavrix_agent_runtime_native as native
write = ctypes.PyDLL(None).write
def say(text, write=write):
    data = (text + "\\n").encode()
    write(1, data, len(data))
def turn(when):
    t = harness.Turn([[harness.content("x")]])
    t.run()
    say(when + " " + t.event("completion")["status"])
atexit._clear()
turn("after the clear")
atexit.register(turn, "exit callback")
class TornDown:
    # Only what it was given: the module's globals may be gone by then.
    def __del__(self, run_turn=native.run_turn, say=say):
        try:
            run_turn("{}", "[]", "[]", "p", "m", *[None] * 14)
            say("torn down ran")
        except RuntimeError as e:
            say("torn down RuntimeError: " + str(e))
torn_down = TornDown()
"""
iid = si.create()
si.run_string(iid, owner)
si.destroy(iid)
sys.exit(%(status)d)
'''


class EarlyExitCallbacksTest(unittest.TestCase):
    def test_module_works_after_exit_callbacks_cleared_or_run_early(self):
        for name, (case, lines) in EARLY_CASES.items():
            for early in ("_clear", "_run_exitfuncs"):
                with self.subTest(case=name, early=early):
                    code = EARLY % {"path": sys.path, "case": case.replace("EARLY", early), "status": STATUS}
                    out = run_python(self, code, HANG_GUARD)
                    self.assertEqual((out.returncode, out.stdout.splitlines()),
                                     (STATUS, lines + ["exit callback turn completed"]), out.stderr)
                    self.assertNotIn("Fatal Python error", out.stderr)

    def test_sub_interpreter_owner_closes_at_its_end_after_an_early_clear(self):
        # A sub-interpreter gets its entry back at the next way in (here a turn). At its end an
        # exit callback still runs a turn, and a turn from a destructor while it is torn down is
        # refused, as without the clear.
        try:
            import _xxsubinterpreters  # noqa: F401
        except ImportError:
            self.skipTest("no _xxsubinterpreters in this Python")
        code = SUB_EARLY % {"path": sys.path, "status": STATUS}
        out = run_python(self, code, HANG_GUARD)
        self.assertEqual((out.returncode, out.stdout.splitlines()), (STATUS, [
            "after the clear completed",
            "exit callback completed",
            "torn down RuntimeError: run_turn called after the interpreter began to exit",
        ]), out.stderr)
        self.assertNotIn("Fatal Python error", out.stderr)


if __name__ == "__main__":
    unittest.main()
