"""End-to-end tests of vellmar-agent: the real program under Xvfb and a D-Bus session, on
stand-in hosts from hosts/. Run through CTest (see ../CMakeLists.txt), one test class per
CTest test, e.g.:  xvfb-run -a dbus-run-session -- python3 desktop_e2e.py MainWindow

Environment: VELLMAR_AGENT (the program), X11_CLOSE and X11_MIN_SIZE (X11 helpers), MAKE_RESOURCES
(examples/make-resources.sh), STAND_IN_INSTALLER (examples/stand-in-installer), PROC_STAT_GONE
(a library that makes reads of other processes' /proc/<pid>/stat fail), E2E_ARTIFACTS
(where screenshots go), E2E_GUARD (the hang guard in seconds, 90 unless given).

No wait is a measure of speed. A wait for the program is a wait on its progress: it fails only
once the program has done next to no work for the hang guard's time (see Work), so a step whose
cost grows with size and load never fails by taking long. Other waits (the X server, a process
that was killed) are hang guards with a generous bound.
"""

import collections
import hashlib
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
STAND_IN_INSTALLER = os.environ.get("STAND_IN_INSTALLER", "")
PROC_STAT_GONE = os.environ.get("PROC_STAT_GONE", "")
GUARD = float(os.environ.get("E2E_GUARD", "90"))  # seconds; only ever reached when something hangs


def stat_fields(path):
    """The fields of a /proc/.../stat file after the command name (state first), or None once
    the process or thread has gone."""
    try:
        with open(path) as f:
            return f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None


def parent_map():
    """Each process's children, by the parent's id."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit() and (fields := stat_fields(f"/proc/{entry}/stat")):
            parents.setdefault(int(fields[1]), []).append(int(entry))
    return parents


def process_tree(pid, parents=None):
    """`pid` and every process under it that has not ended yet."""
    parents = parents if parents is not None else parent_map()
    tree, todo = [], [pid]
    while todo:
        p = todo.pop()
        tree.append(p)
        todo += parents.get(p, [])
    return tree


def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline") as f:
            return f.read().split("\0")
    except OSError:
        return []


def thread_state(pid, tid):
    """A thread's state letter (R, S, D, T, Z...), or "" once it has gone."""
    fields = stat_fields(f"/proc/{pid}/task/{tid}/stat")
    return fields[0] if fields else ""


def ready_wait(pid, tid):
    """Seconds a thread has waited for a CPU while ready to run, or None once it has gone."""
    try:
        with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
            return int(f.read().split()[1]) / 1e9
    except (OSError, IndexError, ValueError):
        return None


def peers():
    """The processes that serve the program's requests in this run: the X server of $DISPLAY
    and, under dbus-run-session, the session bus with the services it started. On a crowded
    machine the program often waits for them, and they work on its behalf meanwhile."""
    display = os.environ.get("DISPLAY", "")
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and display:
            cmd = command_line(entry)
            if cmd and os.path.basename(cmd[0]) == "Xvfb" and display in cmd:
                found.append(int(entry))
    runner = os.getppid()
    runner_cmd = command_line(runner)
    if runner_cmd and os.path.basename(runner_cmd[0]) == "dbus-run-session":
        found += [p for p in parent_map().get(runner, []) if p != os.getpid()]
    return found


class Work:
    """Tells a stalled wait from a slow one by the work done for the program: the time that it
    and every process under it (the web engine's, the host and its children) compute, all their
    threads counted, and its peers (see peers) too; the time their threads wait for a CPU while
    ready to run (on a crowded machine a thread of the lowest priority, as the graphics
    library's shader-cache thread is, gets next to none, and a process's end waits for it to
    run once more); and the time in which one of their threads waits for the disk (a large file
    flushed, or removed, holds up even the process's end). A wait fails only after `guard`
    seconds in which they worked less than a tenth of that time, which an idle program (about
    one per cent: it keeps the window drawn) stays far below and a busy one, on however crowded
    a machine, far above. A stopped program is caught as well: what runs under it and its peers
    then idle."""

    TICK = os.sysconf("SC_CLK_TCK")
    EVERY = 1.0  # seconds between two looks: a look reads the whole of /proc

    def __init__(self, pid, guard=GUARD):
        self.pid = pid
        self.peers = peers()
        self.guard = guard
        self.seen = {}
        self.done = 0.0
        self.last = None  # the time of the last look
        now = time.monotonic()
        self.samples = collections.deque([(now, self.measure(now))])

    def measure(self, now):
        """Seconds of work done since the start, summed over processes and threads that come
        and go."""
        parents = parent_map()
        on_disk = False
        for root in [self.pid, *self.peers]:
            for pid in process_tree(root, parents):
                fields = stat_fields(f"/proc/{pid}/stat")
                if not fields:
                    continue
                try:
                    threads = os.listdir(f"/proc/{pid}/task")
                except OSError:
                    continue
                on_disk = on_disk or any(thread_state(pid, t) == "D" for t in threads)
                used = (int(fields[11]) + int(fields[12])) / self.TICK
                self.done += max(0.0, used - self.seen.get(pid, 0.0))
                self.seen[pid] = used
                for t in threads:
                    ready = ready_wait(pid, t)
                    if ready is not None:
                        self.done += max(0.0, ready - self.seen.get((pid, t), ready))
                        self.seen[(pid, t)] = ready
        if on_disk and self.last is not None:
            self.done += now - self.last
        self.last = now
        return self.done

    def check(self, what):
        now = time.monotonic()
        if now - self.samples[-1][0] < self.EVERY:
            return
        self.samples.append((now, self.measure(now)))
        while len(self.samples) > 1 and self.samples[1][0] <= now - self.guard:
            self.samples.popleft()
        then, done_then = self.samples[0]
        if now - then >= self.guard and self.done - done_then < self.guard / 10:
            raise AssertionError(f"timed out waiting for {what}: the program did next to no work "
                                 f"for {now - then:.0f} s")


def wait_for(what, predicate, timeout=GUARD, step=0.1, work=None):
    """The predicate's first true value. Fails after `timeout` seconds, or with `work` (a Work),
    only once the program has done next to no work for its guard's time."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if work:
            work.check(what)
        elif time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(step)


def own_x_server(test):
    """An X server of the test's own, which the test may kill: the process and its display."""
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    test.addCleanup(xvfb.wait)
    test.addCleanup(xvfb.kill)
    return xvfb, wait_for("the X server", lambda: xvfb.stdout.readline().strip())


def xdotool(*args):
    out = subprocess.run(["xdotool", *args], capture_output=True, text=True)
    return out.stdout.strip() if out.returncode == 0 else ""


def window_named(name):
    """The id of the one window with exactly this title, or None. The toolkit names a window
    before it maps it: one found here may not be viewable yet (see focus)."""
    ids = xdotool("search", "--name", f"^{name}$").split()
    return ids[0] if ids else None


def viewable(window):
    """Whether the window is mapped, and its ancestors too."""
    return window in xdotool("search", "--onlyvisible", "--classname", ".").split()


def focus(window, work=None):
    """Returns once `window` holds the keyboard focus. No window manager runs under Xvfb, so the
    focus is given here, and only a viewable window can take it: given to one not yet mapped,
    it stayed where it was, and the keys meant for a dialog went to the main window. With
    `work`, the wait is on the program's progress (it maps the window)."""
    def holds():
        if xdotool("getwindowfocus") == window:
            return True
        if viewable(window):
            xdotool("windowfocus", window)
        return False
    wait_for(f"the keyboard focus in window {window}", holds, work=work)


def press(window, *keys, work=None):
    """Presses keys in `window` once it holds the keyboard focus."""
    focus(window, work)
    for k in keys:
        xdotool("key", "--clearmodifiers", k)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG file"
    return struct.unpack(">II", head[16:24])


def alive(pid):
    """True while the process exists and is not a zombie."""
    fields = stat_fields(f"/proc/{pid}/stat")
    return bool(fields) and fields[0] != "Z"


def group_members(group):
    """The processes of a process group that have not ended (zombies excluded)."""
    members = []
    for entry in os.listdir("/proc"):
        fields = entry.isdigit() and stat_fields(f"/proc/{entry}/stat")
        if fields and int(fields[2]) == group and fields[0] not in ("Z", "X"):
            members.append(int(entry))
    return members


def end_processes(pids, groups=()):
    """Kills the processes and the members of the process groups that are still there, and
    returns once they have ended."""
    def kill(send, target):
        try:
            send(target, signal.SIGKILL)
        except ProcessLookupError:
            pass
    for group in groups:
        if group_members(group):
            kill(os.killpg, group)
    for pid in pids:
        if alive(pid):
            kill(os.kill, pid)
    wait_for("killed processes to end", lambda: not any(alive(p) for p in pids) and
             not any(group_members(g) for g in groups))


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

    def work(self):
        """A measure of the running program's work, for a wait on its progress."""
        return Work(self.proc.pid)

    def wait_state(self, name):
        def ready():
            if self.proc.poll() is not None:
                raise AssertionError(f"program ended with {self.proc.returncode} before {name}: {self.logs()}")
            return self.state_file(name)
        return wait_for(name, ready, work=self.work())

    def wait_window(self, name):
        def found():
            if self.proc.poll() is not None:
                raise AssertionError(f"program ended with {self.proc.returncode} before window {name!r}: {self.logs()}")
            return window_named(name)
        return wait_for(f"window {name!r}", found, work=self.work())

    def wait_exit(self):
        work = self.work()
        while True:
            try:
                return self.proc.wait(timeout=0.2)
            except subprocess.TimeoutExpired:
                pass
            try:
                work.check("the program's end")
            except AssertionError as e:
                raise AssertionError(f"program did not end: {e}: {self.logs()}")

    def screenshot(self, window, name):
        path = os.path.join(ARTIFACTS, name)
        subprocess.run(["import", "-window", window, path], check=True)
        return path

    def close_dialog(self, window):
        press(window, "Escape")

    def cleanup(self):
        """Ends everything of this run that is still there: the program, what runs under it,
        the host's whole group and what the host said it started; then removes the run's
        files. May be called more than once."""
        left = []
        if self.proc and self.proc.poll() is None:
            left = process_tree(self.proc.pid)[1:]
            self.proc.kill()
            self.proc.wait()
        recorded = [self.state_file(name) or {} for name in ("pids.json", "host.json", "held.json")]
        for record in recorded:
            left += [record[key] for key in ("host", "grandchild", "pid") if isinstance(record.get(key), int)]
        hosts = {record[key] for record in recorded for key in ("host", "pid") if isinstance(record.get(key), int)}
        end_processes(left, hosts | set(left))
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
        # Admitted by the access list; the update status answers.
        self.assertEqual(calls["app_release_snapshot"],
                         {"ok": True, "value": {"version": "0.2.43", "enabled": False, "phase": "disabled"}})
        # The runner's status, members in their fixed order (the product names no runner).
        self.assertEqual(list(calls["python_runner_snapshot"]["value"].items()),
                         [("supported", False), ("source", "default"), ("phase", "idle"), ("restartRequired", False)])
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

    def test_stop_while_reads_of_other_processes_fail(self):
        # Each read of another process's /proc/<pid>/stat fails with ESRCH, as when the process
        # is reaped under the read; the grandchild ignores SIGTERM, so only the SIGKILL at the
        # end of the stop ends it.
        asan = os.environ.get("ASAN_OPTIONS", "")
        d = Desktop(self, "page_host.js", env={
            "LD_PRELOAD": PROC_STAT_GONE, "E2E_GRANDCHILD_IGNORES_TERM": "1",
            # The library comes before the sanitizer's run time in a sanitizer build.
            "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0"}).start()
        pids = d.wait_state("pids.json")
        d.wait_window("Ostine")
        d.proc.send_signal(signal.SIGTERM)
        self.assertEqual(d.wait_exit(), 128 + signal.SIGTERM)
        self.assertFalse(alive(pids["host"]), "host still running")
        self.assertFalse(alive(pids["grandchild"]), "host's grandchild still running")


class StopDuringLaunch(unittest.TestCase):
    """An exit while the program still waits for its host (held back by hosts/held_host.js, with
    a child in its group): nothing of the host's group outlives the program, and no failed
    launch is recorded."""

    def start_held(self, env=None):
        d = Desktop(self, "held_host.js", env=dict(env or {}, E2E_HELD_GRANDCHILD="1")).start()
        held = d.wait_state("held.json")
        group = held["pid"]
        # A host the program left behind must not outlive the test either.
        self.addCleanup(lambda: group_members(group) and os.killpg(group, signal.SIGKILL))
        self.assertEqual(set(group_members(group)), {held["pid"], held["grandchild"]})
        self.assertIsNone(window_named("Ostine"), "the launch wait is over")
        return d, group

    def assert_no_launch_failure(self, d):
        # The program stopped the host itself: the launch did not fail.
        self.assertFalse(os.path.exists(os.path.join(d.tmp, "data", "host-error.txt")),
                         "the exit was recorded as a failed launch")

    def test_each_stop_signal_during_the_wait_ends_the_hosts_group(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                d, group = self.start_held()
                d.proc.send_signal(sig)
                self.assertEqual(d.wait_exit(), 128 + sig)
                # The program waits for the group's end before it ends itself.
                self.assertEqual(group_members(group), [], "the host's group outlived the program")
                self.assert_no_launch_failure(d)

    def test_lost_display_during_the_wait_ends_the_hosts_group(self):
        xvfb, display = own_x_server(self)
        d, group = self.start_held({"DISPLAY": f":{display}"})
        xvfb.kill()
        xvfb.wait()
        self.assertEqual(d.wait_exit(), 1)
        self.assertEqual(group_members(group), [], "the host's group outlived the program")
        self.assert_no_launch_failure(d)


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

    def test_a_child_holding_the_hosts_output_is_ended_with_the_launch(self):
        # The host exits with 3 while its child keeps the host's output open: the exit status is
        # the text, and nothing of the host's group outlives the failed launch.
        d = self.run_failing("output_held_host.js", "Ostine 无法启动", "e2e-output-held-dialog.png")
        with open(os.path.join(d.tmp, "data", "host-error.txt")) as f:
            self.assertEqual(f.read(), "Node host exited before reporting readiness: exit status: 3")
        pids = d.state_file("pids.json")
        self.assertFalse(alive(pids["grandchild"]), "the host's child still running")

    def test_occupied_data_store_has_its_own_dialog(self):
        # The host prints the marker on standard error and exits; the launch's error carries it.
        d = self.run_failing("store_owned_host.js", "Ostine 无法再开一个", "e2e-store-owned-dialog.png")
        with open(os.path.join(d.tmp, "data", "host-error.txt")) as f:
            self.assertTrue(f.read().endswith(
                ": Error: StoreAlreadyOwnedError: the data store is used by another process"))


LOCK = {"version": "1.2.0", "pythonVersion": "3.12.4", "pythonBuildStandaloneRelease": "20240726",
        "targets": {"linux-x64": {"triple": "x86_64-unknown-linux-gnu", "sha256": "0", "runner": "python/bin/python3"}}}
DEFAULT_ARCHIVE = "cpython-3.12.4+20240726-x86_64-unknown-linux-gnu-install_only_stripped.tar.gz"


def runner_desktop(test, product, calls=(), env=None, lock=LOCK):
    """A desktop on the runner host, with the product's runner mode, the runner lock and the
    stand-in installer in the engine directory."""
    d = Desktop(test, "runner_host.js", env=dict(env or {}, E2E_RUNNER_CALLS=json.dumps(list(calls))))
    d.env.pop("TAVRIX_PYTHON", None)
    if env and "TAVRIX_PYTHON" in env:
        d.env["TAVRIX_PYTHON"] = env["TAVRIX_PYTHON"]
    product_file = os.path.join(d.resources, "node-host/app-dist/products/ostine/product.json")
    with open(product_file, "w") as f:
        json.dump(product, f)
    engine = os.path.join(d.resources, "engine")
    os.makedirs(engine, exist_ok=True)
    with open(os.path.join(engine, "python-runner-lock.json"), "w") as f:
        json.dump(lock, f)
    os.symlink(os.path.join(STAND_IN_INSTALLER, "install-python-runner.mjs"),
               os.path.join(engine, "install-python-runner.mjs"))
    d.data = os.path.join(d.tmp, "data")
    return d


def read(path):
    with open(path) as f:
        return f.read()


def prompt_desktop(test, env=None):
    """A desktop that shows the first-run prompt: a product with downloads and no runner, CI unset."""
    d = runner_desktop(test, {"pythonRunner": "download"}, calls=[["python_runner_snapshot", None]], env=env)
    d.env.pop("CI", None)
    return d


class RunnerCase(unittest.TestCase):
    def close_and_wait(self, d, window):
        subprocess.run([CLOSE, window], check=True)
        self.assertEqual(d.wait_exit(), 0)


class Diagnostics(RunnerCase):
    """The diagnostics files of a launch; a relative resource directory."""

    def test_diagnostics_files_after_a_good_and_a_failed_start(self):
        d = runner_desktop(self, {}).start()
        window = d.wait_window("Ostine")
        ready = json.loads(read(os.path.join(d.data, "host-ready.json")))
        self.assertEqual(list(ready), ["host", "port"])
        app_dist = os.path.join(d.resources, "node-host/app-dist")
        self.assertEqual(read(os.path.join(d.data, "host-spawn.txt")),
                         f"node={d.resources}/node/node\nserver={app_dist}/products/ostine/server.js\n"
                         f"app_root={app_dist}\nweb_dist={d.resources}/node-host/web-dist\n")
        runtime = json.loads(read(os.path.join(d.data, "host-runtime.json")))
        self.assertEqual(runtime, {"sidecarPython": f"{d.resources}/python-runtime/linux-x64/python3",
                                   "webDist": f"{d.resources}/node-host/web-dist"})
        self.assertIn("TAVRIX_HOST_READY ", read(os.path.join(d.data, "host-node.log")))
        self.assertFalse(os.path.exists(os.path.join(d.data, "host-error.txt")))
        self.close_and_wait(d, window)

        failed = Desktop(self, "early_exit_host.js").start()
        dialog = failed.wait_window("Ostine 无法启动")
        data = os.path.join(failed.tmp, "data")
        # The output closed with the host: its end decides, never the exit status.
        self.assertEqual(read(os.path.join(data, "host-error.txt")), "Node host exited before reporting readiness")
        self.assertIn("fatal: cannot open the data store", read(os.path.join(data, "host-node.log")))
        self.assertTrue(os.path.exists(os.path.join(data, "host-spawn.txt")))
        self.assertFalse(os.path.exists(os.path.join(data, "host-ready.json")))
        failed.close_dialog(dialog)
        self.assertEqual(failed.wait_exit(), 1)

    def test_fifos_where_diagnostics_files_go_are_skipped(self):
        # Nobody reads these FIFOs: the launch must neither wait for a reader nor write into one.
        for name in ("host-spawn.txt", "host-node.log", "host-ready.json", "host-runtime.json", "host-error.txt"):
            with self.subTest(file=name):
                failing = name == "host-error.txt"
                d = Desktop(self, "early_exit_host.js") if failing else runner_desktop(self, {})
                data = os.path.join(d.tmp, "data")
                os.makedirs(data)
                os.mkfifo(os.path.join(data, name))
                try:
                    d.start()
                    window = d.wait_window("Ostine 无法启动" if failing else "Ostine")
                    # Each file has been tried once the window or the dialog is up; the skip is silent.
                    _, err = d.logs()
                    self.assertNotIn(f"{data}/{name}", err)
                    if failing:
                        d.close_dialog(window)
                        self.assertEqual(d.wait_exit(), 1)
                    else:
                        self.close_and_wait(d, window)
                finally:
                    d.cleanup()  # a program left running would take the next one's launch over

    def test_relative_resource_directory(self):
        d = runner_desktop(self, {})
        d.env["VELLMAR_RESOURCE_DIR"] = "resources"
        d.proc = subprocess.Popen([EXE], env=d.env, cwd=d.tmp, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.close_and_wait(d, d.wait_window("Ostine"))


class RunnerChoice(RunnerCase):
    """The runner the host gets, and a runner problem that does not stop the launch."""

    def test_runner_given_to_the_host_for_each_source(self):
        python3 = shutil.which("python3")
        local = os.path.realpath(python3)
        cases = [
            ("environment", {}, {"TAVRIX_PYTHON": python3}, None, python3),
            ("sidecar", {"pythonRunner": "sidecar"}, {}, None, "SIDECAR"),
            ("download, configured", {"pythonRunner": "download"}, {},
             {"source": "local", "path": local, "runner": local}, local),
            ("download, none installed", {"pythonRunner": "download"}, {}, None, None),
            ("no mode", {}, {}, None, None),
        ]
        for name, product, env, config, expected in cases:
            with self.subTest(name):
                d = runner_desktop(self, product, env=env)
                if config:
                    os.makedirs(os.path.join(d.data, "python-runner"))
                    with open(os.path.join(d.data, "python-runner/config.json"), "w") as f:
                        json.dump(config, f)
                d.start()
                given = d.wait_state("env.json")
                window = d.wait_window("Ostine")
                if expected == "SIDECAR":
                    expected = given["sidecar"]
                    self.assertTrue(expected.endswith("python-runtime/linux-x64/python3"))
                self.assertEqual(given["python"], expected)
                self.close_and_wait(d, window)

    def test_runner_problem_is_reported_and_the_host_still_starts(self):
        d = runner_desktop(self, {"pythonRunner": "Bundle"}).start()
        dialog = d.wait_window("Python 运行器")
        window = d.wait_window("Ostine")
        self.assertIsNone(d.wait_state("env.json")["python"])
        _, err = d.logs()
        self.assertIn('[python-runner] unsupported pythonRunner mode "Bundle"; run_code will be unavailable', err)
        d.close_dialog(dialog)
        self.close_and_wait(d, window)


class RunnerCommands(RunnerCase):
    """The runner commands as the page calls them."""

    def test_use_local_with_python3_and_with_another_program(self):
        python3 = os.path.realpath(shutil.which("python3"))
        calls = [["python_runner_use_local", {"path": python3}],
                 ["python_runner_use_local", {"path": "/bin/true"}],
                 ["python_runner_use_local", {}],
                 ["python_runner_snapshot", None]]
        d = runner_desktop(self, {"pythonRunner": "download"}, calls=calls).start()
        results = d.wait_state("results.json")
        window = d.wait_window("Ostine")
        chosen, refused, missing, after = results
        self.assertEqual(chosen["value"]["phase"], "ready")
        self.assertEqual(chosen["value"]["message"], "配置已保存，重启应用后即可使用 run_code。")
        self.assertEqual(chosen["value"]["source"], "local")
        self.assertTrue(chosen["value"]["restartRequired"])
        self.assertEqual(refused["value"]["phase"], "error")
        self.assertEqual(refused["value"]["message"], "Python 3.9 or newer is required; found ")
        self.assertEqual(refused["value"]["configuredRunner"], python3)
        self.assertEqual(missing, {"ok": False, "error": "invalid args `path` for command `python_runner_use_local`: "
                                                         "command python_runner_use_local missing required key path"})
        self.assertEqual(list(after["value"])[:3], ["supported", "source", "phase"])
        self.assertEqual(json.loads(read(os.path.join(d.data, "python-runner/config.json"))),
                         {"source": "local", "path": python3, "runner": python3})
        events = wait_for("two runner events", lambda: len(d.state_file("events.json") or []) >= 2 and
                          d.state_file("events.json"), work=d.work())
        self.assertEqual([e["phase"] for e in events], ["ready", "error"])
        self.close_and_wait(d, window)


class RunnerPrompt(RunnerCase):
    """The first-run prompt: declined, accepted, suppressed."""

    def test_first_run_prompt_declined(self):
        d = prompt_desktop(self).start()
        dialog = d.wait_window("安装 Python 代码运行器")
        window = d.wait_window("Ostine")
        d.close_dialog(dialog)  # Escape: the dismissing answer
        wait_for("the prompt to close", lambda: window_named("安装 Python 代码运行器") is None, work=d.work())
        self.assertFalse(os.path.exists(os.path.join(d.data, "python-runner")))
        self.close_and_wait(d, window)

    def test_first_run_prompt_accepted_installs_the_default_runner(self):
        srv = tempfile.mkdtemp(prefix="runner-srv-")
        self.addCleanup(shutil.rmtree, srv, True)
        content = os.path.join(srv, "content")
        os.makedirs(os.path.join(content, "python/bin"))
        with open(os.path.join(content, "python/bin/python3"), "w") as f:
            f.write("#!/bin/sh\necho 3.12\n")
        os.chmod(os.path.join(content, "python/bin/python3"), 0o755)
        os.makedirs(os.path.join(srv, "files"))
        archive = os.path.join(srv, "files", DEFAULT_ARCHIVE)
        subprocess.run(["tar", "-czf", archive, "-C", content, "python"], check=True)
        server = subprocess.Popen(["node", os.path.join(STAND_IN_INSTALLER, "serve.mjs"), os.path.join(srv, "files")],
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(server.wait)
        self.addCleanup(server.kill)
        port = server.stdout.readline().strip()
        with open(archive, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        lock = json.loads(json.dumps(LOCK))
        lock["targets"]["linux-x64"]["sha256"] = digest

        d = runner_desktop(self, {"pythonRunner": "download"}, lock=lock, calls=[["python_runner_snapshot", None]],
                           env={"STAND_IN_INSTALLER_MIRROR": f"http://127.0.0.1:{port}/"})
        d.env.pop("CI", None)
        d.start()
        dialog = d.wait_window("安装 Python 代码运行器")
        window = d.wait_window("Ostine")
        d.wait_state("results.json")  # the page listens before the install starts
        press(dialog, "Return")  # the confirming button is the default
        config_file = os.path.join(d.data, "python-runner/config.json")
        wait_for("the runner configuration", lambda: os.path.exists(config_file), work=d.work())
        runner = os.path.join(d.data, "python-runner/1.2.0/linux-x64/python/bin/python3")
        self.assertEqual(json.loads(read(config_file)), {"source": "default", "runner": runner})
        events = wait_for("the install's end on the page",
                          lambda: [e for e in d.state_file("events.json") or [] if e["phase"] == "ready"] and
                          d.state_file("events.json"), work=d.work())
        self.assertEqual(events[0]["phase"], "downloading")
        self.assertEqual(events[-1]["message"], "安装完成，重启应用后即可使用 run_code。")
        self.assertTrue(events[-1]["restartRequired"])
        self.assertEqual(events[-1]["configuredRunner"], runner)
        self.close_and_wait(d, window)

    def test_prompt_suppressed_by_ci_and_by_skip(self):
        for name, env in (("CI empty", {"CI": ""}), ("skip", {"VELLMAR_PYTHON_RUNNER": "skip"})):
            with self.subTest(name):
                d = prompt_desktop(self)
                d.env.update(env)
                d.start()
                window = d.wait_window("Ostine")
                # The page has loaded and answered: a prompt would have been shown by now.
                self.assertTrue(d.wait_state("results.json")[0]["value"]["supported"])
                self.assertIsNone(window_named("安装 Python 代码运行器"))
                self.close_and_wait(d, window)


class CloseWithDialogOpen(RunnerCase):
    """Closing the window ends the program with 0 whatever dialog of the program is open; the
    dialog goes with it."""

    def test_close_while_a_dialog_is_open(self):
        runner_problem = lambda: runner_desktop(self, {"pythonRunner": "Bundle"})
        for make, title in ((runner_problem, "Python 运行器"), (lambda: prompt_desktop(self), "安装 Python 代码运行器")):
            with self.subTest(title):
                d = make().start()
                host = d.wait_state("pids.json")["host"]
                d.wait_window(title)
                window = d.wait_window("Ostine")
                subprocess.run([CLOSE, window], check=True)
                self.assertEqual(d.wait_exit(), 0)
                self.assertIsNone(window_named(title), "the dialog outlived the program")
                self.assertFalse(alive(host), "host still running")


class DisplayLost(unittest.TestCase):
    """The X server going away ends the program through its exit path: the host's whole group
    is stopped."""

    def test_killed_x_server(self):
        xvfb, display = own_x_server(self)
        d = Desktop(self, "page_host.js", env={"DISPLAY": f":{display}"}).start()
        pids = d.wait_state("pids.json")
        d.wait_state("results.json")  # the window shows the host's page
        xvfb.kill()
        xvfb.wait()
        self.assertEqual(d.wait_exit(), 1)
        self.assertFalse(alive(pids["host"]), "host still running")
        self.assertFalse(alive(pids["grandchild"]), "host's grandchild still running")
        _, err = d.logs()
        self.assertIn("the connection to the display was lost", err)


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
