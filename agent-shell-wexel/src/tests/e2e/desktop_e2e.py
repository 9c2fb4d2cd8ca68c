"""End-to-end tests of vellmar-agent: the real program under Xvfb and a D-Bus session, on
stand-in hosts from hosts/. Run through CTest (see ../CMakeLists.txt), one test class per
CTest test, e.g.:  xvfb-run -a dbus-run-session -- python3 desktop_e2e.py MainWindow

Environment: VELLMAR_AGENT (the program), X11_CLOSE and X11_MIN_SIZE (X11 helpers), MAKE_RESOURCES
(examples/make-resources.sh), E2E_ARTIFACTS (where screenshots go).

Every wait below is a hang guard with a generous bound, never a measure of speed.
"""

import json
import os
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
HOSTS = os.path.join(HERE, "hosts")
EXE = os.environ.get("VELLMAR_AGENT", "")
CLOSE = os.environ.get("X11_CLOSE", "")
MIN_SIZE = os.environ.get("X11_MIN_SIZE", "")
MAKE_RESOURCES = os.environ.get("MAKE_RESOURCES", "")
ARTIFACTS = os.environ.get("E2E_ARTIFACTS", tempfile.gettempdir())
GUARD = 90.0  # seconds; only ever reached when something hangs


def wait_for(what, predicate, timeout=GUARD, step=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(step)


def xdotool(*args):
    out = subprocess.run(["xdotool", *args], capture_output=True, text=True)
    return out.stdout.strip() if out.returncode == 0 else ""


def window_named(name):
    """The id of the one window with exactly this title, or None."""
    ids = xdotool("search", "--name", f"^{name}$").split()
    return ids[0] if ids else None


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG file"
    return struct.unpack(">II", head[16:24])


def alive(pid):
    """True while the process exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class Desktop:
    """One run of the program on a resource directory around the given stand-in host."""

    def __init__(self, test, host_js, env=None):
        self.test = test
        self.tmp = tempfile.mkdtemp(prefix="vellmar-e2e-")
        test.addCleanup(self.cleanup)
        self.resources = os.path.join(self.tmp, "resources")
        self.state = os.path.join(self.tmp, "state")
        os.makedirs(self.state)
        subprocess.run(["bash", MAKE_RESOURCES, self.resources, os.path.join(HOSTS, host_js)], check=True)
        self.env = dict(os.environ)
        self.env.update({
            "VELLMAR_RESOURCE_DIR": self.resources,
            "VELLMAR_USER_DATA_DIR": os.path.join(self.tmp, "data"),
            "HOME": os.path.join(self.tmp, "home"),
            "XDG_DATA_HOME": os.path.join(self.tmp, "xdg-data"),
            "XDG_CACHE_HOME": os.path.join(self.tmp, "xdg-cache"),
            "E2E_STATE_DIR": self.state,
            "GSETTINGS_BACKEND": "memory",
            "GTK_IM_MODULE": "none",
            "NO_AT_BRIDGE": "1",
            "VELLMAR_APP_UPDATE": "0",
            "CI": "1",
        })
        self.env.update(env or {})
        self.proc = None

    def start(self):
        self.out = open(os.path.join(self.tmp, "stdout.log"), "w+")
        self.err = open(os.path.join(self.tmp, "stderr.log"), "w+")
        self.proc = subprocess.Popen([EXE], env=self.env, stdout=self.out, stderr=self.err)
        return self

    def logs(self):
        self.out.flush()
        self.err.flush()
        with open(self.out.name) as o, open(self.err.name) as e:
            return o.read(), e.read()

    def state_file(self, name):
        path = os.path.join(self.state, name)
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return json.load(f)

    def wait_state(self, name):
        def ready():
            if self.proc.poll() is not None:
                raise AssertionError(f"program ended with {self.proc.returncode} before {name}: {self.logs()}")
            return self.state_file(name)
        return wait_for(name, ready)

    def wait_window(self, name):
        def found():
            if self.proc.poll() is not None:
                raise AssertionError(f"program ended with {self.proc.returncode} before window {name!r}: {self.logs()}")
            return window_named(name)
        return wait_for(f"window {name!r}", found)

    def wait_exit(self):
        try:
            return self.proc.wait(timeout=GUARD)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"program did not end: {self.logs()}")

    def screenshot(self, window, name):
        path = os.path.join(ARTIFACTS, name)
        subprocess.run(["import", "-window", window, path], check=True)
        return path

    def close_dialog(self, window):
        # No window manager runs under Xvfb: focus the dialog, then press Escape in it.
        xdotool("windowfocus", "--sync", window)
        xdotool("key", "--clearmodifiers", "Escape")

    def cleanup(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        pids = self.state_file("pids.json") or {}
        for key in ("host", "grandchild"):
            if pids.get(key) and alive(pids[key]):
                os.kill(pids[key], signal.SIGKILL)
        shutil.rmtree(self.tmp, ignore_errors=True)


class MainWindow(unittest.TestCase):
    """A host that becomes ready: the window, its page, the command checks, the guard, the close."""

    def test_host_page_commands_guard_and_close(self):
        d = Desktop(self, "page_host.js").start()
        pids = d.wait_state("pids.json")
        self.assertEqual(pids["env"], {"parent": str(d.proc.pid), "flavor": "ostine",
                                       "bsHost": "127.0.0.1", "bsPort": "0"})
        window = d.wait_window("Ostine")

        results = d.wait_state("results.json")
        self.assertTrue(results["hasApi"])
        calls = results["calls"]
        # Admitted by the access list and answered by the command table: the update status, and
        # the runner's body, which is not in this build and says so.
        self.assertEqual(calls["app_release_snapshot"],
                         {"ok": True, "value": {"version": "0.2.43", "enabled": False, "phase": "disabled"}})
        self.assertEqual(calls["python_runner_snapshot"],
                         {"ok": False, "error": "Python runner management is not available in this build"})
        # Refused by the access list before any command table is consulted.
        for name in ("ui_get_zoom", "ui_set_zoom", "no_such_command"):
            self.assertEqual(calls[name], {"ok": False, "error": f"Command {name} not allowed by ACL"})

        done = d.wait_state("done.json")
        self.assertEqual(done["offOriginHits"], [], "an off-origin navigation was performed")
        self.assertEqual(done["after"]["href"], results["origin"] + "/after-guard")
        # The frame of another origin is either kept from loading or refused; never admitted.
        for entry in done["frameResults"]:
            if "ok" in entry:
                self.assertEqual(entry["error"], "Command app_release_snapshot not allowed by ACL")

        geometry = xdotool("getwindowgeometry", window)
        self.assertIn("Geometry: 1200x800", geometry)
        minimum = subprocess.run([MIN_SIZE, window], capture_output=True, text=True, check=True).stdout
        self.assertEqual(minimum.strip(), "900x650")
        shot = d.screenshot(window, "e2e-main-window.png")
        self.assertEqual(png_size(shot), (1200, 800))

        out, _ = d.logs()
        self.assertIn("[node-host] some line before readiness", out)

        subprocess.run([CLOSE, window], check=True)
        self.assertEqual(d.wait_exit(), 0)
        # The host's whole group is gone once the program has ended, grandchild included.
        self.assertFalse(alive(pids["host"]), "host still running")
        self.assertFalse(alive(pids["grandchild"]), "host's grandchild still running")


class StopSignals(unittest.TestCase):
    """SIGTERM, SIGINT and SIGHUP end the program through its ordinary exit: the host's whole
    process group is stopped, as when the window is closed."""

    def test_each_stop_signal_stops_the_hosts_group(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                d = Desktop(self, "page_host.js").start()
                pids = d.wait_state("pids.json")
                d.wait_window("Ostine")
                d.proc.send_signal(sig)
                self.assertEqual(d.wait_exit(), 128 + sig)
                self.assertFalse(alive(pids["host"]), "host still running")
                self.assertFalse(alive(pids["grandchild"]), "host's grandchild still running")


class StartupFailure(unittest.TestCase):
    """Launches that fail show a dialog; closing it ends the program with 1."""

    def run_failing(self, host_js, title, shot):
        d = Desktop(self, host_js).start()
        dialog = d.wait_window(title)
        d.screenshot(dialog, shot)
        self.assertIsNone(window_named("Ostine"), "a main window was opened")
        self.assertIsNone(d.proc.poll(), "the program ended before the dialog was closed")
        d.close_dialog(dialog)
        self.assertEqual(d.wait_exit(), 1)
        return d

    def test_host_exiting_early_shows_the_startup_error(self):
        d = self.run_failing("early_exit_host.js", "Ostine 无法启动", "e2e-early-exit-dialog.png")
        _, err = d.logs()
        self.assertIn("[node-host] fatal: cannot open the data store", err)

    def test_occupied_data_store_has_its_own_dialog(self):
        self.run_failing("store_owned_host.js", "Ostine 无法再开一个", "e2e-store-owned-dialog.png")


class NeverReady(unittest.TestCase):
    def test_silent_host_gives_the_startup_error_after_the_wait(self):
        d = Desktop(self, "silent_host.js").start()
        dialog = d.wait_window("Ostine 无法启动")
        d.screenshot(dialog, "e2e-never-ready-dialog.png")
        d.close_dialog(dialog)
        self.assertEqual(d.wait_exit(), 1)


class AssemblyFailure(unittest.TestCase):
    def test_no_display_ends_with_101_and_the_build_message(self):
        d = Desktop(self, "page_host.js", env={"DISPLAY": "", "WAYLAND_DISPLAY": ""}).start()
        self.assertEqual(d.wait_exit(), 101)
        _, err = d.logs()
        self.assertTrue(err.startswith("failed to build Ostine desktop host: "), err)
        self.assertIsNone(d.state_file("pids.json"), "the host was started")


if __name__ == "__main__":
    unittest.main()
