"""End-to-end tests of the application update: the program built for these tests (its own
public key; the endpoint's origin and the stall time from the environment) runs from an
install tree under Xvfb on the stand-in host hosts/update_host.js, against an HTTPS update
server on loopback whose certificate a test CA signs (trusted through SSL_CERT_FILE).
Packages are signed at test time with the minisign tool. One test class per CTest test:
  with-xvfb.sh dbus-run-session -- python3 update_e2e.py NoNewerRelease

Environment: VELLMAR_AGENT_UPDATE_E2E (the program), UPDATE_E2E_KEYS (test.key / test.pub),
X11_CLOSE, MAKE_RESOURCES, E2E_GUARD (as in desktop_e2e.py).

No wait is a measure of speed: a wait for the program lasts for as long as it keeps working (see
desktop_e2e.Work); the others are hang guards with a generous bound.
"""

import filecmp
import http.server
import io
import json
import os
import shutil
import ssl
import subprocess
import tarfile
import tempfile
import threading
import time
import unittest

from desktop_e2e import GUARD, Work, end_processes, process_tree, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
HOSTS = os.path.join(HERE, "hosts")
EXE = os.environ.get("VELLMAR_AGENT_UPDATE_E2E", "")
KEYS = os.environ.get("UPDATE_E2E_KEYS", "")
CLOSE = os.environ.get("X11_CLOSE", "")
MAKE_RESOURCES = os.environ.get("MAKE_RESOURCES", "")
MANIFEST_PATH = "/ostine/latest/wexel/linux-x86_64.json"
NEW_VERSION = "0.2.44"
UP_TO_DATE = {"version": "0.2.43", "enabled": True, "phase": "idle", "message": "已是最新"}


def run(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, **kw)


class TestCA:
    """A CA and a server certificate for 127.0.0.1, made with openssl for this run."""

    def __init__(self, d):
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
            "-subj", "/CN=Update Test CA", "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.pem",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
            "-keyout", f"{d}/server.key", "-out", f"{d}/server.csr")
        with open(f"{d}/ext.cnf", "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        run("openssl", "x509", "-req", "-in", f"{d}/server.csr", "-CA", f"{d}/ca.pem", "-CAkey", f"{d}/ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", f"{d}/ext.cnf", "-out", f"{d}/server.pem")
        self.ca_file = f"{d}/ca.pem"
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(f"{d}/server.pem", f"{d}/server.key")


def make_package(d):
    """The next release's install tree as a signed .tar.gz: a program that notes that it ran,
    and a resource file. Returns (bytes, signature, other-key signature)."""
    pkg = os.path.join(d, "package.tar.gz")
    with tarfile.open(pkg, "w:gz") as tar:
        def add(name, data, mode):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = mode
            tar.addfile(info, io.BytesIO(data))
        add("vellmar-agent", b'#!/bin/sh\necho "$0" > "$E2E_STATE_DIR/new-version-started"\n', 0o755)
        add(".install-tree", b"", 0o644)
        # Incompressible filler, so that the download comes in many chunks.
        add("resources/new-version.bin", os.urandom(600_000), 0o644)
    run("minisign", "-S", "-s", os.path.join(KEYS, "test.key"), "-m", pkg, "-x", pkg + ".minisig",
        "-t", f"ostine {NEW_VERSION}")
    run("minisign", "-G", "-W", "-p", os.path.join(d, "other.pub"), "-s", os.path.join(d, "other.key"))
    run("minisign", "-S", "-s", os.path.join(d, "other.key"), "-m", pkg, "-x", pkg + ".other")
    with open(pkg, "rb") as f, open(pkg + ".minisig") as s, open(pkg + ".other") as o:
        return f.read(), s.read(), o.read()


class UpdateServer:
    """Serves the manifest and the package; `mode` picks the answer:
    none (204, no release), good, badsig, status500, truncated, stall."""

    def __init__(self, ca, package, signature, other_signature):
        self.mode = "none"
        self.manifests = 0
        self.accepts = []
        self.release = threading.Event()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                mode = server.mode
                if self.path == MANIFEST_PATH:
                    server.manifests += 1
                    if mode == "none":
                        self.send_response(204)
                        self.end_headers()
                        return
                    sig = other_signature if mode == "badsig" else signature
                    body = json.dumps({"version": NEW_VERSION, "url": f"{server.origin}/pkg/{mode}",
                                       "signature": sig, "notes": "test release"}).encode()
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                    return
                if self.path.startswith("/pkg/"):
                    server.accepts.append(self.headers.get("Accept"))
                    if self.headers.get("Accept") != "application/octet-stream":
                        self.send_response(406)
                        self.send_header("Content-Length", "0")
                        self.end_headers()
                        return
                    if mode == "status500":
                        self.send_response(500)
                        self.send_header("Content-Length", "0")
                        self.end_headers()
                        return
                    self.send_response(200)
                    self.send_header("Content-Type", "application/octet-stream")
                    self.send_header("Content-Length", str(len(package)))
                    self.end_headers()
                    if mode == "truncated":
                        self.wfile.write(package[: len(package) // 2])
                        self.wfile.flush()
                        self.close_connection = True
                        return
                    if mode == "stall":
                        self.wfile.write(package[:1000])
                        self.wfile.flush()
                        server.release.wait(GUARD)
                        self.close_connection = True
                        return
                    for at in range(0, len(package), 16384):
                        self.wfile.write(package[at:at + 16384])
                        self.wfile.flush()
                    return
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.httpd.socket = ca.context.wrap_socket(self.httpd.socket, server_side=True)
        self.origin = f"https://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stop(self):
        self.release.set()
        self.httpd.shutdown()


class UpdateDesktop:
    """The program in an install tree of its own, with the update server and the page driver."""

    def __init__(self, test, env=None):
        self.test = test
        self.err = None
        self.tmp = tempfile.mkdtemp(prefix="vellmar-update-e2e-")
        test.addCleanup(self.cleanup)
        self.proc = None
        ca = TestCA(self.tmp)
        package, signature, other = make_package(self.tmp)
        self.server = UpdateServer(ca, package, signature, other)
        self.parent = os.path.join(self.tmp, "opt")
        self.tree = os.path.join(self.parent, "ostine")
        os.makedirs(self.tree)
        shutil.copy2(EXE, os.path.join(self.tree, "vellmar-agent"))
        open(os.path.join(self.tree, ".install-tree"), "w").close()
        self.program_copy = os.path.join(self.tmp, "program-copy")
        shutil.copy2(EXE, self.program_copy)
        run("bash", MAKE_RESOURCES, os.path.join(self.tree, "resources"), os.path.join(HOSTS, "update_host.js"))
        self.state = os.path.join(self.tmp, "state")
        os.makedirs(self.state)
        self.env = {k: v for k, v in os.environ.items() if k not in ("VELLMAR_APP_UPDATE", "VELLMAR_RESOURCE_DIR")}
        self.env.update({
            "VELLMAR_USER_DATA_DIR": os.path.join(self.tmp, "data"),
            "HOME": os.path.join(self.tmp, "home"),
            "XDG_DATA_HOME": os.path.join(self.tmp, "xdg-data"),
            "XDG_CACHE_HOME": os.path.join(self.tmp, "xdg-cache"),
            "E2E_STATE_DIR": self.state,
            "GSETTINGS_BACKEND": "memory",
            "GTK_IM_MODULE": "none",
            "NO_AT_BRIDGE": "1",
            "CI": "1",
            "SSL_CERT_FILE": ca.ca_file,
            "VELLMAR_UPDATE_TEST_ORIGIN": self.server.origin,
        })
        self.env.update(env or {})
        self.commands = 0

    def start(self):
        self.err = open(os.path.join(self.tmp, "stderr.log"), "w+")
        self.proc = subprocess.Popen([os.path.join(self.tree, "vellmar-agent")], env=self.env,
                                     stdout=subprocess.DEVNULL, stderr=self.err)
        self.wait_file("page.json")
        return self

    def stderr(self):
        self.err.flush()
        with open(self.err.name) as e:
            return e.read()

    def read(self, name):
        path = os.path.join(self.state, name)
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return json.load(f)

    def check_page(self):
        """Fails at once when the page has said that it can no longer do its part."""
        failure = self.read("page-error.json")
        if failure:
            raise AssertionError(f"the page's {failure['what']}: {failure['error']}")

    def wait_file(self, name):
        def ready():
            if self.proc.poll() is not None:
                raise AssertionError(f"program ended with {self.proc.returncode} before {name}: {self.stderr()}")
            self.check_page()
            return self.read(name)
        return wait_for(name, ready, work=Work(self.proc.pid))

    def write_command(self, body):
        """Drops the next command file for the page, written whole: the page polls for it and
        must never find it half-written. Its number."""
        self.commands += 1
        path = os.path.join(self.state, f"cmd-{self.commands}.json")
        with open(path + ".tmp", "w") as f:
            json.dump(body, f)
        os.replace(path + ".tmp", path)
        return self.commands

    def command(self, name, wait=True):
        """Has the page call `name`; its answer (the resolved value)."""
        n = self.write_command({"command": name})
        if not wait:
            return None
        answer = self.wait_file(f"answer-{n}.json")
        self.test.assertTrue(answer["ok"], answer)
        return answer["value"]

    def events_until(self, last_phase):
        def ready():
            self.check_page()
            return (e := self.read("events.json")) and e[-1]["phase"] == last_phase and e
        return wait_for(f"an event of phase {last_phase}", ready, work=Work(self.proc.pid))

    def wait_exit(self, check_page=True):
        """The program's exit status; with `check_page`, fails at once should the page fail."""
        work = Work(self.proc.pid)
        while self.proc.poll() is None:
            if check_page:
                self.check_page()
            try:
                work.check("the program's end")
            except AssertionError as e:
                raise AssertionError(f"program did not end: {e}: {self.stderr()}")
            time.sleep(0.1)
        return self.proc.returncode

    def close_window(self):
        window = wait_for("the main window", lambda: subprocess.run(
            ["xdotool", "search", "--name", "^Ostine$"], capture_output=True, text=True).stdout.split())
        subprocess.run([CLOSE, window[0]], check=True)

    def assert_old_tree(self):
        self.test.assertTrue(filecmp.cmp(os.path.join(self.tree, "vellmar-agent"), self.program_copy, shallow=False))
        self.test.assertFalse(os.path.exists(os.path.join(self.tree, "resources", "new-version.bin")))
        self.test.assertEqual(os.listdir(self.parent), ["ostine"])

    def assert_new_tree(self):
        self.test.assertTrue(os.path.exists(os.path.join(self.tree, "resources", "new-version.bin")))
        self.test.assertFalse(os.path.exists(os.path.join(self.tree, "resources", "node")), "old tree kept")
        self.test.assertEqual(os.listdir(self.parent), ["ostine"])

    def cleanup(self):
        # The program, and what runs under it: the host (with its group) and the web engine.
        if self.proc and self.proc.poll() is None:
            left = process_tree(self.proc.pid)[1:]
            self.proc.kill()
            self.proc.wait()
            end_processes(left, left)
        self.server.stop()
        if self.err:
            self.err.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


def ready_for_checks(d):
    """Waits for the loop's first check, then runs one from the page: it waits for the first
    to end, and both find no release (204)."""
    wait_for("the start-up check", lambda: d.server.manifests >= 1, work=Work(d.proc.pid))
    d.test.assertEqual(d.command("app_release_check"), UP_TO_DATE)


class NoNewerRelease(unittest.TestCase):
    def test_check_finds_nothing_newer(self):
        d = UpdateDesktop(self).start()
        ready_for_checks(d)
        self.assertEqual(d.command("app_release_snapshot"), UP_TO_DATE)
        self.assertGreaterEqual(d.server.manifests, 2)
        # Nothing waits: an install request changes nothing.
        self.assertEqual(d.command("app_release_install"), UP_TO_DATE)
        d.close_window()
        self.assertEqual(d.wait_exit(), 0)
        d.assert_old_tree()


def download(test, d):
    ready_for_checks(d)
    d.server.mode = "good"
    answer = d.command("app_release_check")
    test.assertEqual(answer, {"version": "0.2.43", "enabled": True, "phase": "ready", "availableVersion": NEW_VERSION})
    # The record's keys reach the page in their order, in answers and in events.
    test.assertEqual(list(answer), ["version", "enabled", "phase", "availableVersion"])
    events = d.events_until("ready")
    ours = events[max(i for i, e in enumerate(events) if e["phase"] == "checking"):]
    test.assertEqual(ours[0], {"version": "0.2.43", "enabled": True, "phase": "checking"})
    percents = [e["percent"] for e in ours if e["phase"] == "downloading"]
    test.assertEqual(percents[0], 0)
    test.assertEqual(list(ours[1]), ["version", "enabled", "phase", "availableVersion", "percent"])
    test.assertEqual(percents[-1], 100)
    for a, b in zip(percents, percents[1:]):
        test.assertTrue(b == 100 or b >= a + 5, percents)
    test.assertEqual(ours[-1], answer)
    test.assertEqual(d.server.accepts, ["application/octet-stream"])


class DownloadInstallRestart(unittest.TestCase):
    def test_download_then_install_on_request_restarts_into_the_new_program(self):
        d = UpdateDesktop(self).start()
        download(self, d)
        d.assert_old_tree()
        d.command("app_release_install", wait=False)
        # The restart runs the new program in the same process after the exit path.
        self.assertEqual(d.wait_exit(), 0)
        with open(os.path.join(d.state, "new-version-started")) as f:
            self.assertEqual(f.read().strip(), os.path.join(d.tree, "vellmar-agent"))
        d.assert_new_tree()
        self.assertNotIn("[updater]", d.stderr())


class InstallAtExit(unittest.TestCase):
    def test_waiting_release_is_installed_when_the_program_ends(self):
        d = UpdateDesktop(self).start()
        download(self, d)
        d.close_window()
        self.assertEqual(d.wait_exit(), 0)
        d.assert_new_tree()
        self.assertFalse(os.path.exists(os.path.join(d.state, "new-version-started")), "restarted at exit")
        # The next launch runs what was installed.
        subprocess.run([os.path.join(d.tree, "vellmar-agent")], env=d.env, check=True, timeout=GUARD)
        self.assertTrue(os.path.exists(os.path.join(d.state, "new-version-started")))


class Failures(unittest.TestCase):
    def test_failed_downloads_end_in_error_and_install_nothing(self):
        # A short stall time keeps the stalled download's case short; the other tests keep the
        # program's own, so that a slow moment of a busy machine never reads as a stall there.
        d = UpdateDesktop(self, env={"VELLMAR_UPDATE_TEST_STALL_SECONDS": "2"}).start()
        ready_for_checks(d)
        cases = [
            ("badsig", "signature was made with key"),
            ("status500", "`Download request failed with status: 500 Internal Server Error`"),
            ("truncated", "transfer closed"),
            ("stall", "too slow"),
        ]
        for mode, message in cases:
            with self.subTest(mode):
                d.server.mode = mode
                answer = d.command("app_release_check")
                self.assertEqual(answer["phase"], "error", answer)
                self.assertEqual(answer["availableVersion"], NEW_VERSION)
                self.assertNotIn("percent", answer)
                self.assertIn(message, answer["message"])
                self.assertIn(f"[updater] download failed: ", d.stderr())
                self.assertIsNone(d.proc.poll(), "the program ended")
                d.assert_old_tree()
        # Nothing waits, so an install request answers the error unchanged.
        self.assertEqual(d.command("app_release_install"), answer)
        self.assertEqual(d.stderr().count("[updater] download failed: "), len(cases))
        d.close_window()
        self.assertEqual(d.wait_exit(), 0)
        d.assert_old_tree()


class CommandChannel(unittest.TestCase):
    """The page's side of the command files: a command found before it is whole is read again,
    and a page that stops running commands fails the wait at once."""

    def test_command_read_early_and_a_stopped_page(self):
        d = UpdateDesktop(self, env={"VELLMAR_APP_UPDATE": "0"}).start()
        n = d.commands + 1
        open(os.path.join(d.state, f"cmd-{n}.json"), "w").close()
        self.assertEqual(d.wait_file(f"cmd-read-{n}.json"), {"bytes": 0})
        self.assertEqual(d.command("app_release_snapshot"), {"version": "0.2.43", "enabled": False, "phase": "disabled"})

        n = d.write_command({"no": "command"})
        with self.assertRaisesRegex(AssertionError, "the page's command loop stopped: .*names no command"):
            d.wait_file(f"answer-{n}.json")
        # The window still closes: the program ends, and its host with it.
        d.close_window()
        self.assertEqual(d.wait_exit(check_page=False), 0)


class SwitchedOff(unittest.TestCase):
    def test_switch_zero_disables_the_loop_and_the_commands(self):
        d = UpdateDesktop(self, env={"VELLMAR_APP_UPDATE": "0"}).start()
        d.server.mode = "good"
        disabled = {"version": "0.2.43", "enabled": False, "phase": "disabled"}
        for name in ("app_release_snapshot", "app_release_check", "app_release_install", "app_release_snapshot"):
            self.assertEqual(d.command(name), disabled, name)
        self.assertEqual(d.server.manifests, 0)
        d.close_window()
        self.assertEqual(d.wait_exit(), 0)
        d.assert_old_tree()


if __name__ == "__main__":
    unittest.main()
