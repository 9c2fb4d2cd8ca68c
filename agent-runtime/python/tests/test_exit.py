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

from harness import SANITIZER_REPORTS

HANG_GUARD = 60
STATUS = 7
LINGER = 0.3  # seconds; longer than any native wait of the cases below
RUNS = 6

CHILD = r'''
import ctypes, json, sys, threading, time
sys.path[:0] = %(path)r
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
    # As above, but the program's last exit callback (the module's hook runs right after
    # it) keeps the lock for a while, so the turn's thread asks for the lock before the
    # hook runs and gets it only while the hook waits for it.
    "waiting for the lock at exit": """
import atexit
atexit.register(ctypes.PyDLL(None).usleep, 300000)  # called without giving up the lock
""" + NATIVE_WAIT,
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
}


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
            for threads in (1, 4):
                with self.subTest(case=name, threads=threads):
                    code = CHILD % {"path": sys.path, "case": case, "threads": threads, "status": STATUS}
                    for run in range(RUNS):
                        status, out, err = self.run_child(code)
                        self.assertEqual((status, out), (STATUS, "exiting\n"), "run %d: %s" % (run, err[-3000:]))
                        for report in SANITIZER_REPORTS + ("Fatal Python error",):
                            self.assertNotIn(report, err)


class ExitCallbackTest(unittest.TestCase):
    def test_turns_from_exit_callbacks(self):
        # Exit callbacks run last registered first. One registered after the import runs
        # before the module closes its way in and still runs a turn; one registered
        # before the import runs after it and is refused, rather than waiting forever
        # for callbacks that can no longer run.
        code = ("import atexit, sys\n"
                "sys.path[:0] = %r\n"
                "def turn(when):\n"
                "    from harness import Turn, content\n"
                "    try:\n"
                "        t = Turn([[content('x')]])\n"
                "        t.run()\n"
                "        print(when, t.event('completion')['status'], flush=True)\n"
                "    except RuntimeError as e:\n"
                "        print(when, 'RuntimeError:', e, flush=True)\n"
                "atexit.register(turn, 'registered before the import')\n"
                "import tavrix_agent_runtime_native\n"
                "atexit.register(turn, 'registered after the import')\n"
                "sys.exit(%d)\n" % (sys.path, STATUS))
        out = subprocess.run([sys.executable, "-X", "dev", "-c", code], capture_output=True, text=True,
                             timeout=HANG_GUARD)
        self.assertEqual((out.returncode, out.stdout.splitlines()), (STATUS, [
            "registered after the import completed",
            "registered before the import RuntimeError: run_turn called after the interpreter began to exit",
        ]), out.stderr)
        for report in SANITIZER_REPORTS:
            self.assertNotIn(report, out.stderr)


if __name__ == "__main__":
    unittest.main()
