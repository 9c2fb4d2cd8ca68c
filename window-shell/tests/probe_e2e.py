"""The window shell on its own, under Xvfb: the probe program opens the probe server's page,
which calls commands through the invoke channel (also from frames), listens for an event and
tries a navigation that the probe's filter forbids. Run through CTest."""

import json
import os
import signal
import subprocess
import sys
import threading
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
PROBE = os.environ.get("WINDOW_SHELL_PROBE", "")
GUARD = 90  # seconds; a hang guard only


class InvokeChannel(unittest.TestCase):
    def test_calls_frames_events_and_navigation_filter(self):
        server = subprocess.Popen(["node", os.path.join(HERE, "fixtures", "probe_server.js")],
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(server.wait)
        self.addCleanup(server.kill)
        port = int(server.stdout.readline().split()[1])
        env = dict(os.environ, GSETTINGS_BACKEND="memory", GTK_IM_MODULE="none", NO_AT_BRIDGE="1")
        probe = subprocess.run([PROBE, f"http://127.0.0.1:{port}/"], env=env, capture_output=True,
                               text=True, timeout=GUARD)
        # The exit asked for from another thread reaches the run-event callback first.
        self.assertEqual(probe.returncode, 7, probe.stderr)
        events = [line for line in probe.stdout.splitlines() if line.startswith("EVENT ")]
        self.assertEqual(events, ["EVENT ready", "EVENT exit-requested 7", "EVENT exit 7"])
        reports = [json.loads(line[len("REPORT "):]) for line in probe.stdout.splitlines()
                   if line.startswith("REPORT ")]
        results = next(r["results"] for r in reports if "results" in r)
        top = f"http://127.0.0.1:{port}/"
        self.assertEqual(results["echo"], {"ok": True, "v": {"payload": {"a": [1, "x"]}, "url": top}})
        self.assertEqual(results["noargs"], {"ok": True, "v": {"payload": {}, "url": top}})
        self.assertEqual(results["fail"], {"ok": False, "e": "boom"})
        self.assertEqual(results["later"], {"ok": True, "v": "later"})  # answered from another thread
        self.assertEqual(results["secret"], {"ok": False, "e": "Command secret not allowed by ACL"})
        self.assertEqual(results["unknown"], {"ok": False, "e": "Command no_such_command not found"})
        self.assertEqual(results["event"], {"n": 1})
        self.assertTrue(results["bigEcho"])
        marks = [line for line in probe.stdout.splitlines() if line.startswith("MARK ")]
        self.assertEqual(marks, ["MARK 1", "MARK 2", "MARK 3", "MARK 4"])
        # Arguments that do not read are refused before the permission check is asked.
        self.assertEqual(results["unparsable"], {"ok": False, "e": "invoke payload is not valid JSON"})
        self.assertEqual(results["bigUnparsable"], {"ok": False, "e": "invoke payload is not valid JSON"})
        self.assertEqual(results["loneSurrogate"], {"ok": False, "e": "invoke message is not a JSON object"})
        # A frame is judged by its own address, never by the page that holds it.
        self.assertEqual(results["crossFrame"], {"ok": False, "e": "Command echo not allowed by ACL"})
        self.assertEqual(results["sameFrame"]["v"]["url"], f"http://127.0.0.1:{port}/frame")
        self.assertEqual(reports[-1], {"at": "/final", "done": True})
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/stats", timeout=GUARD) as r:
            hits = json.load(r)
        self.assertNotIn("/forbidden", hits)

    def test_failing_setup_step_ends_with_101(self):
        probe = subprocess.run([PROBE, "--fail-setup"], capture_output=True, text=True, timeout=GUARD,
                               env=dict(os.environ, NO_AT_BRIDGE="1"))
        self.assertEqual(probe.returncode, 101)
        self.assertIn("Failed to setup app: error encountered during setup hook: unknown path", probe.stderr)
        self.assertNotIn("EVENT ready", probe.stdout)

    def test_restart_goes_through_the_exit_path_and_starts_again(self):
        mark = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"probe-restart-{os.getpid()}")
        self.addCleanup(lambda: os.path.exists(mark) and os.remove(mark))
        probe = subprocess.run([PROBE, "--restart-once", mark], capture_output=True, text=True,
                               timeout=GUARD, env=dict(os.environ, NO_AT_BRIDGE="1"))
        self.assertEqual(probe.returncode, 5, probe.stderr)
        events = [line.split() for line in probe.stdout.splitlines() if line.startswith("EVENT ")]
        first_pid = events[0][2]
        self.assertEqual(events, [
            ["EVENT", "first-start", first_pid], ["EVENT", "ready"],
            ["EVENT", "exit-requested", "0"], ["EVENT", "exit", "0"],
            ["EVENT", "restarted", first_pid], ["EVENT", "ready"],
            ["EVENT", "exit-requested", "5"], ["EVENT", "exit", "5"],
        ])

    def test_exit_requested_inside_a_nested_main_loop_ends_the_program(self):
        # As when a toolkit dialog waits for its answer in a loop of its own: the program's own
        # loop gets control back only once that one ends, so the exit must not wait for it.
        probe = subprocess.Popen([PROBE, "--nested-loop"], stdout=subprocess.PIPE, text=True,
                                 env=dict(os.environ, NO_AT_BRIDGE="1"))
        self.addCleanup(probe.wait)
        self.addCleanup(probe.kill)
        # The hang guard: a probe that never gets there is killed, and its output ends.
        guard = threading.Timer(GUARD, probe.kill)
        guard.start()
        self.addCleanup(guard.cancel)
        lines = []
        while "EVENT nested" not in lines:
            line = probe.stdout.readline()
            self.assertTrue(line, f"the probe ended first: {lines}")
            lines.append(line.strip())
        guard.cancel()
        probe.send_signal(signal.SIGTERM)
        try:
            self.assertEqual(probe.wait(timeout=GUARD), 128 + signal.SIGTERM)
        except subprocess.TimeoutExpired:
            raise AssertionError("the exit waited for the nested loop")
        self.assertEqual(probe.stdout.read().split("\n")[:2],
                         [f"EVENT exit-requested {128 + signal.SIGTERM}", f"EVENT exit {128 + signal.SIGTERM}"])


if __name__ == "__main__":
    unittest.main()
