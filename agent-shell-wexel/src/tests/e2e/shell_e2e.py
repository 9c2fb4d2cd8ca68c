"""End-to-end tests of the shell's features: the real program under Xvfb and a D-Bus session,
on the example stand-in host (examples/stand-in-host/server.js), whose page runs the commands
this test sends it through the window's invoke channel. One test class per CTest test, e.g.:
  scripts/with-xvfb.sh dbus-run-session -- python3 shell_e2e.py Commands

Environment as for desktop_e2e.py, plus STAND_IN_HOST (the example host's server.js).
Other X clients: xclip for the clipboard, xdotool for keys and dialogs, ImageMagick for pixels.
No wait is a measure of speed: a call in the page, and every other wait for the program, lasts
for as long as the program keeps working (see desktop_e2e.Work); the other waits are hang guards
with a generous bound.
"""

import base64
import ctypes
import http.client
import json
import os
import select
import shutil
import signal
import stat
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request
import zlib

from desktop_e2e import CLOSE, GUARD, HOSTS, Desktop, Work, alive, press, wait_for, window_named, xdotool

STAND_IN = os.environ.get("STAND_IN_HOST", "")
SILENT_OWNER = os.environ.get("X11_SILENT_OWNER", "")
HUNG_FOLDER_LIB = os.environ.get("HUNG_FOLDER_LIB", "")


class Page:
    """The stand-in page as a remote: calls run in the page, events are what it received."""

    def __init__(self, desktop):
        self.d = desktop
        info = desktop.wait_state("host.json")
        self.port = info["port"]
        self.base = f"http://127.0.0.1:{info['port']}"

    def _get(self, path):
        with urllib.request.urlopen(self.base + path, timeout=GUARD) as r:
            return json.loads(r.read())

    def call(self, command, args=None, guard=GUARD):
        """The page's outcome of the call. A large call can take minutes on a busy machine:
        the wait for it ends only when the program stops working (see Work)."""
        body = json.dumps({"command": command, "args": args}).encode()
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=GUARD)
        try:
            conn.request("POST", "/call", body=body)
            work = Work(self.d.proc.pid, guard)
            while not select.select([conn.sock], [], [], 1)[0]:
                work.check(f"the outcome of {command}")
            with conn.getresponse() as r:
                return json.loads(r.read())
        finally:
            conn.close()

    def call_in_background(self, command, args=None):
        """Starts a call that waits for a dialog; .result() gives its outcome."""
        outcome = {}

        def run():
            try:
                outcome["value"] = self.call(command, args)
            except Exception as e:
                outcome["error"] = e

        t = threading.Thread(target=run, daemon=True)
        t.start()

        class Pending:
            def done(self):
                return not t.is_alive()

            def result(self):
                # The call itself fails once the program stops working on it.
                t.join()
                if "error" in outcome:
                    raise AssertionError(f"{command} did not answer: {outcome['error']}")
                return outcome["value"]

        return Pending()

    def events(self):
        return self._get("/events")

    def frames(self):
        return wait_for("frame report", lambda: self._get("/frames"), work=self.d.work())

    def wait_events(self, count):
        return wait_for(f"{count} events", lambda: (lambda e: e if len(e) >= count else None)(self.events()),
                        work=self.d.work())


def start(test, env=None, host=None):
    d = Desktop(test, host or STAND_IN, env=env)
    os.makedirs(d.env["HOME"], exist_ok=True)
    d.env["STAND_IN_HOST"] = STAND_IN
    d.start()
    try:
        d.wait_state("host.json")
        window = d.wait_window("Ostine")
        page = Page(d)
        # The page has run its own demonstration calls once this is there.
        wait_for("page shown", lambda: "page shown in the desktop window" in d.logs()[0], work=d.work())
    except BaseException:
        d.cleanup()  # a program left running would take the next launch over
        raise
    return d, window, page


def xclip_set(data, target=None):
    args = ["xclip", "-selection", "clipboard", "-i"]
    if target:
        args[3:3] = ["-t", target]
    # xclip stays in the background as the selection's owner until someone else takes it. Its
    # foreground part can return before that owner holds the selection, so wait until the
    # clipboard serves what was set.
    subprocess.run(args, input=data, check=True)
    deadline = time.monotonic() + GUARD
    while True:
        served = subprocess.run(["xclip", "-selection", "clipboard", "-t", target or "UTF8_STRING", "-o"],
                                capture_output=True, timeout=GUARD).stdout
        if served == data:
            return
        if time.monotonic() > deadline:
            raise AssertionError(f"the clipboard does not serve what xclip set ({target or 'text'})")
        time.sleep(0.05)


def xclip_get(target):
    return subprocess.run(["xclip", "-selection", "clipboard", "-t", target, "-o"],
                          capture_output=True, check=True, timeout=GUARD).stdout


def rgba_of(png_bytes):
    """The pixels of a PNG as 8-bit RGBA, read by ImageMagick."""
    with tempfile.NamedTemporaryFile(suffix=".png") as f:
        f.write(png_bytes)
        f.flush()
        return subprocess.run(["convert", f.name, "-depth", "8", "rgba:-"], capture_output=True, check=True).stdout


def make_png(spec, size):
    return subprocess.run(["convert", "-size", size, spec, "-depth", "8", "PNG32:-"],
                          capture_output=True, check=True).stdout


def png_header_only(width, height):
    """A PNG signature and an IHDR for an 8-bit RGBA image of the given size, and no pixels."""
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    chunk = struct.pack(">I", len(ihdr)) + b"IHDR" + ihdr + struct.pack(">I", zlib.crc32(b"IHDR" + ihdr))
    return b"\x89PNG\r\n\x1a\n" + chunk


def ok(value):
    return {"ok": True, "value": value}


def refused(error):
    return {"ok": False, "error": error}


def key(window, *keys, work=None):
    press(window, *keys, work=work)


class Commands(unittest.TestCase):
    """Clipboard reading, the screenshot, bad input from the page, and the frames of a page."""

    def test_commands_through_the_invoke_channel(self):
        d, window, page = start(self)

        # Text set by another client, kept exactly (blanks and line breaks included).
        xclip_set(" grüße\n  ".encode())
        self.assertEqual(page.call("host_read_clipboard_text"), ok(" grüße\n  "))
        self.assertEqual(page.call("host_read_clipboard"), ok({"text": " grüße\n  ", "files": []}))

        # An image set by another client comes back as the same pixels in a PNG.
        picture = make_png("gradient:#ff0000-#0000ff", "64x32")
        xclip_set(picture, "image/png")
        outcome = page.call("host_read_clipboard")
        self.assertTrue(outcome["ok"], outcome)
        self.assertEqual(outcome["value"]["text"], "")
        [entry] = outcome["value"]["files"]
        self.assertEqual(list(entry), ["name", "dataBase64", "mime"])
        self.assertEqual((entry["name"], entry["mime"]), ("image.png", "image/png"))
        self.assertEqual(rgba_of(base64.b64decode(entry["dataBase64"])), rgba_of(picture))
        self.assertEqual(page.call("host_read_clipboard_text"), ok(""))

        # A screenshot from the page lands on the clipboard; another client reads the pixels.
        shot = make_png("plasma:fractal", "100x50")
        image = {"pngBase64": base64.b64encode(shot).decode(), "width": 100, "height": 50}
        self.assertEqual(page.call("host_capture_screenshot", {"image": image}),
                         ok({"success": True, "width": 100, "height": 50}))
        self.assertEqual(rgba_of(xclip_get("image/png")), rgba_of(shot))
        self.assertEqual(page.call("host_capture_screenshot", {"image": dict(image, height=60)}),
                         ok({"success": False, "error": "Screenshot dimensions changed during transfer"}))

        # Bad input: the exact refusal, and the program carries on.
        jpeg = subprocess.run(["convert", "-size", "8x8", "xc:red", "jpeg:-"], capture_output=True, check=True).stdout
        cases = [
            ("host_select_directory", {}, refused(
                "invalid args `options` for command `host_select_directory`: "
                "command host_select_directory missing required key options")),
            ("host_select_directory", {"options": []}, refused(
                "invalid args `options` for command `host_select_directory`: "
                "invalid length 0, expected struct SelectDirectoryOptions with 1 element")),
            ("host_save_text_file", {"options": {"title": "t"}}, refused(
                "invalid args `options` for command `host_save_text_file`: missing field `content`")),
            ("host_save_text_file", {"options": ["t", None, "c", 1]}, refused(
                "invalid args `options` for command `host_save_text_file`: "
                "invalid length 4, expected fewer elements in array")),
            ("host_save_text_file", {"options": {"content": True}}, refused(
                "invalid args `options` for command `host_save_text_file`: "
                "invalid type: boolean `true`, expected a string")),
            ("host_capture_screenshot", {"image": {"pngBase64": "", "width": -1, "height": 1}}, refused(
                "invalid args `image` for command `host_capture_screenshot`: "
                "invalid value: integer `-1`, expected u32")),
            ("host_capture_screenshot", {"image": {"pngBase64": "", "width": 1.5, "height": 1}}, refused(
                "invalid args `image` for command `host_capture_screenshot`: "
                "invalid type: floating point `1.5`, expected u32")),
            ("host_capture_screenshot", {"image": ["", 1]}, refused(
                "invalid args `image` for command `host_capture_screenshot`: "
                "invalid length 2, expected struct ScreenshotImage with 3 elements")),
            ("host_capture_screenshot", {"image": "x"}, refused(
                "invalid args `image` for command `host_capture_screenshot`: "
                "invalid type: string \"x\", expected struct ScreenshotImage")),
            ("host_capture_screenshot", {"image": dict(image, pngBase64="data:image/png;base64," + image["pngBase64"])},
             refused("Invalid symbol 58, offset 4.")),
            ("host_capture_screenshot", {"image": dict(image, pngBase64="QR==")}, refused("Invalid last symbol 82, offset 1.")),
            ("host_capture_screenshot", {"image": dict(image, pngBase64="QUJ")}, refused("Invalid padding")),
            ("host_capture_screenshot", {"image": dict(image, pngBase64="QUJDR")}, refused("Invalid input length: 5")),
            ("host_capture_screenshot", {"image": dict(image, pngBase64="A" * 33554433)},
             ok({"success": False, "error": "Screenshot exceeds the 32 MB transfer limit"})),
            ("python_runner_download", {"url": 5}, refused(
                "invalid args `url` for command `python_runner_download`: invalid type: integer `5`, expected a string")),
            ("python_runner_use_local", {}, refused(
                "invalid args `path` for command `python_runner_use_local`: "
                "command python_runner_use_local missing required key path")),
            ("Host_read_clipboard", {}, refused("Command Host_read_clipboard not allowed by ACL")),
            ("ui_set_zoom", {"scale": 1.5}, refused("Command ui_set_zoom not allowed by ACL")),
        ]
        for command, args, expected in cases:
            with self.subTest(command=command, args=str(args)[:80]):
                self.assertEqual(page.call(command, args), expected)

        # What the image codec says is its own; that it refuses is what counts.
        for name, data in (("jpeg", jpeg), ("header of a 20000 x 20000 image", png_header_only(20000, 20000))):
            with self.subTest(png=name):
                outcome = page.call("host_capture_screenshot", {"image": {
                    "pngBase64": base64.b64encode(data).decode(), "width": 20000, "height": 20000}})
                self.assertFalse(outcome["ok"], outcome)
                self.assertTrue(outcome["error"], outcome)
        self.assertIn("more than the limit of 536870912", page.call("host_capture_screenshot", {"image": {
            "pngBase64": base64.b64encode(png_header_only(20000, 20000)).decode(), "width": 1, "height": 1}})["error"])

        self.assertIsNone(d.proc.poll(), "the program ended")
        self.assertEqual(page.call("host_read_clipboard_text"), ok(""))

    def test_frames_of_the_host_page(self):
        d, window, page = start(self)
        self.assertEqual(page.frames(), {
            "same-origin": "loaded",
            "srcdoc": "loaded",
            "blob": "not loaded",
            "about:blank": "loaded",
            "data": "not loaded",
            "another-origin": "not loaded",
        })

        # The whole page never becomes an "about:" page: an empty page is refused, and the
        # inline-frame address, which the engine cannot tell from a frame's, brings the host's
        # page back once it has replaced it.
        first = page.call("page:metrics")["value"]
        self.assertEqual(page.call("page:navigate", {"url": "about:blank"}), ok(first["instance"]))
        time.sleep(2)  # an admitted navigation of the page would long have replaced it
        self.assertEqual(page.call("page:metrics")["value"]["instance"], first["instance"])
        self.assertEqual(page.call("host_read_clipboard_text")["ok"], True)

        page.call("page:navigate", {"url": "about:srcdoc", "stop": True})
        again = wait_for("the host's page back", lambda: (lambda m: m if m["instance"] != first["instance"] else None)(
            page.call("page:metrics")["value"]), work=d.work())
        self.assertEqual(again["href"], first["href"])
        self.assertEqual(page.call("host_read_clipboard_text")["ok"], True)

    def test_a_call_fails_once_the_program_does_no_work(self):
        d, window, page = start(self)
        os.kill(d.proc.pid, signal.SIGSTOP)
        try:
            with self.assertRaisesRegex(AssertionError, "the outcome of host_read_clipboard_text: "
                                                        "the program did next to no work for"):
                page.call("host_read_clipboard_text", guard=3)
        finally:
            os.kill(d.proc.pid, signal.SIGCONT)
        self.assertEqual(page.call("host_read_clipboard_text"), ok(""))


class MenuZoom(unittest.TestCase):
    """Accelerators drive the zoom and the page's menu events; the level survives a restart."""

    def test_accelerators_events_and_persistence(self):
        d, window, page = start(self)
        state = os.path.join(d.env["VELLMAR_USER_DATA_DIR"], "window-state.json")
        self.assertFalse(os.path.exists(state), "a start without a stored zoom wrote the file")

        key(window, "ctrl+equal", "ctrl+equal")
        events = page.wait_events(2)
        self.assertEqual(events, [{"event": "ui:zoom-changed", "payload": {"scale": 1.1}},
                                  {"event": "ui:zoom-changed", "payload": {"scale": 1.2}}])
        self.assertLessEqual(abs(page.call("page:metrics")["value"]["innerWidth"] - 1200 / 1.2), 1)
        with open(state) as f:
            self.assertEqual(f.read(), '{\n  "zoom": 1.2\n}\n')

        key(window, "ctrl+minus", "ctrl+0")
        scales = [e["payload"]["scale"] for e in page.wait_events(4)[2:]]
        self.assertEqual(scales, [1.1, 1.0])

        # Up to the end of the range and once more: at 2.0 the zoom-in items are disabled, so
        # the last key press does nothing (the next event below is the new chat's). The first
        # step is the shifted binding, which arrives as "plus" on this layout.
        key(window, "ctrl+shift+equal", *["ctrl+equal"] * 10)
        scales = [e["payload"]["scale"] for e in page.wait_events(14)[4:]]
        self.assertEqual(scales, [1.1, 1.2, 1.3, 1.4, 1.5, 1.6, 1.7, 1.8, 1.9, 2.0])

        xclip_set(b"pasted text")
        key(window, "ctrl+n", "ctrl+t", "ctrl+v")
        self.assertEqual(page.wait_events(17)[14:], [
            {"event": "menu:new-chat", "payload": None},
            {"event": "menu:open-terminal", "payload": None},
            {"event": "menu:paste", "payload": {"text": "pasted text", "files": []}},
        ])

        # The quit entry ends the program with 0; the next start applies the stored level.
        key(window, "ctrl+q")
        self.assertEqual(d.wait_exit(), 0)
        with open(state, "w") as f:
            f.write('{"zoom": 1.25, "theme": "dark"}')
        os.remove(os.path.join(d.state, "host.json"))
        d.start()
        window = d.wait_window("Ostine")
        wait_for("page shown again", lambda: d.logs()[0].count("page shown in the desktop window") >= 1, work=d.work())
        page = Page(d)
        width = wait_for("zoom applied", lambda: (lambda w: w if w != 1200 else None)(
            page.call("page:metrics")["value"]["innerWidth"]), work=d.work())
        self.assertLessEqual(abs(width - 1200 / 1.3), 1)
        with open(state) as f:
            self.assertEqual(f.read(), '{\n  "theme": "dark",\n  "zoom": 1.3\n}\n')
        self.assertEqual(page.events(), [], "the stored zoom was announced")
        self.assertNotIn("[zoom]", d.logs()[1])

        # A link to what is no regular file (a device node of the test's own) is never
        # replaced: the step is a logged failure and still changes the zoom.
        node = os.path.join(d.env["VELLMAR_USER_DATA_DIR"], "node")
        try:
            os.mknod(node, 0o600 | stat.S_IFCHR, os.makedev(1, 3))
        except PermissionError:
            os.mkfifo(node)
        kind = stat.S_IFMT(os.lstat(node).st_mode)
        os.remove(state)
        os.symlink("node", state)
        key(window, "ctrl+equal")
        self.assertEqual(page.wait_events(1), [{"event": "ui:zoom-changed", "payload": {"scale": 1.4}}])
        wait_for("the failed write logged",
                 lambda: "[zoom] failed to write window-state.json: not a regular file\n" in d.logs()[1], work=d.work())
        self.assertEqual(os.readlink(state), "node")
        self.assertEqual(stat.S_IFMT(os.lstat(node).st_mode), kind)
        self.assertIsNone(d.proc.poll())


def read_line(proc, what):
    """The next line of a child's standard output, within the hang guard."""
    ready, _, _ = select.select([proc.stdout], [], [], GUARD)
    if not ready:
        raise AssertionError(f"timed out waiting for {what}")
    return proc.stdout.readline().strip()


def end_within(test, d, window, end, code, bound):
    """Ends the program by closing `window` ("close") or by SIGTERM and asserts that it exits
    with `code` within `bound` seconds; one that does not is killed, so that the next case's
    launch does not hand itself over to it."""
    if end == "close":
        subprocess.run([CLOSE, window], check=True)
    else:
        d.proc.send_signal(signal.SIGTERM)
    try:
        test.assertEqual(d.proc.wait(timeout=bound), code)
    except subprocess.TimeoutExpired:
        d.proc.kill()
        d.proc.wait()
        raise AssertionError(f"the program did not end within {bound} s")


class SilentClipboard(unittest.TestCase):
    """A clipboard owner that never answers holds up neither the window's close nor a stop
    signal while a page's read waits for it."""

    # The toolkit gives such an owner 30 s per format (four for text); the exit must not wait
    # for that. Far above what an exit takes, far below one of those waits.
    EXIT_BOUND = 30

    def test_exit_while_a_read_waits(self):
        cases = [("host_read_clipboard_text", "close", 0),
                 ("host_read_clipboard", "close", 0),
                 ("host_read_clipboard_text", "SIGTERM", 128 + signal.SIGTERM)]
        for command, end, code in cases:
            with self.subTest(command=command, end=end):
                d, window, page = start(self)
                host = d.wait_state("host.json")["pid"]
                owner = subprocess.Popen([SILENT_OWNER], stdout=subprocess.PIPE, text=True)
                self.addCleanup(owner.wait)
                self.addCleanup(owner.kill)
                self.assertEqual(read_line(owner, "the clipboard owner"), "owner")

                def read():
                    try:
                        page.call(command)
                    except OSError:
                        pass  # the program ended under the call: that is the point

                threading.Thread(target=read, daemon=True).start()
                self.assertTrue(read_line(owner, "the read's request").startswith("request "))
                end_within(self, d, window, end, code, self.EXIT_BOUND)
                self.assertFalse(alive(host), "host still running")


def created_in(test, directory):
    """Watches `directory`; the function returned lists the files opened new there so far. A
    file that a test reads as soon as it appears must instead be moved in whole: one opened
    new can be read while still empty."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
    if fd < 0 or libc.inotify_add_watch(fd, directory.encode(), 0x100) < 0:  # IN_CREATE
        raise OSError(ctypes.get_errno(), f"cannot watch {directory}")
    test.addCleanup(os.close, fd)
    names = []

    def created():
        while True:
            try:
                data = os.read(fd, 65536)
            except BlockingIOError:
                return names
            at = 0
            while at < len(data):
                size = struct.unpack_from("iIII", data, at)[3]
                names.append(data[at + 16:at + 16 + size].rstrip(b"\0").decode())
                at += 16 + size

    return created


class SingleInstance(unittest.TestCase):
    """A second launch ends at once and brings the first window forward."""

    def focus_thief(self):
        """Another X client's window, focused, so that a reveal has something to undo."""
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "thief.png")
        subprocess.run(["convert", "-size", "40x40", "xc:gray", path], check=True)
        thief = subprocess.Popen(["display", "-title", "thief", path])
        self.addCleanup(thief.wait)
        self.addCleanup(thief.kill)
        w = wait_for("thief window", lambda: window_named("thief"))
        xdotool("windowfocus", "--sync", w)
        return w

    def second_launch(self, d, *args):
        out = subprocess.run([d.env.get("VELLMAR_AGENT_EXE", os.environ["VELLMAR_AGENT"]), *args], env=d.env,
                             capture_output=True, timeout=GUARD)
        return out.returncode

    def focused_is(self, window):
        return xdotool("getwindowfocus") == window

    def test_second_launch_while_running(self):
        d, window, page = start(self)
        self.focus_thief()
        self.assertFalse(self.focused_is(window))
        self.assertEqual(self.second_launch(d, "some-file.txt", "--flag"), 0)
        wait_for("the main window focused", lambda: self.focused_is(window))
        self.assertIsNone(d.proc.poll())

    def test_second_launch_while_waiting_for_the_host(self):
        d = Desktop(self, os.path.join(HOSTS, "held_host.js"))
        os.makedirs(d.env["HOME"], exist_ok=True)
        d.env["STAND_IN_HOST"] = STAND_IN
        created = created_in(self, d.state)
        d.start()
        held = d.wait_state("held.json")
        self.assertNotIn("held.json", created(), "held.json was written where the test reads it")
        self.focus_thief()
        self.assertEqual(self.second_launch(d), 0)
        # Only the first launch's host was started.
        self.assertEqual(d.state_file("held.json"), held)
        with open(os.path.join(d.state, "release"), "w"):
            pass
        window = d.wait_window("Ostine")
        wait_for("the new window focused", lambda: self.focused_is(window))

    def test_second_launch_when_the_instance_does_not_answer(self):
        d, window, page = start(self)
        # A stopped process keeps its bus name and answers nothing.
        os.kill(d.proc.pid, signal.SIGSTOP)
        try:
            # A launch of its own (data and resources): were it not stopped, it would start fully.
            second = Desktop(self, STAND_IN)
            os.makedirs(second.env["HOME"], exist_ok=True)
            out = subprocess.run([os.environ["VELLMAR_AGENT"]], env=second.env, capture_output=True, text=True,
                                 timeout=GUARD)
        finally:
            os.kill(d.proc.pid, signal.SIGCONT)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("the running instance (owner of ", out.stderr)
        self.assertIn(") did not answer; this launch ends without starting another", out.stderr)
        self.assertIsNone(second.state_file("host.json"), "the second launch started a host")
        subprocess.run([CLOSE, window], check=True)
        self.assertEqual(d.wait_exit(), 0)


class Dialogs(unittest.TestCase):
    """The folder and save dialogs, answered and cancelled with the keyboard. Each key waits for
    what it needs: the dialog holding the keyboard focus (see press), and for the text typed,
    the field holding all of it (see field_text)."""

    def dialog(self, title, work):
        return wait_for(f"dialog {title!r}", lambda: window_named(title), work=work)

    def choose_folder(self, dialog, folder, work):
        """Chooses `folder`, one in the home folder, in the open folder dialog: home, the
        location field, the folder's path pasted, Return."""
        # No window manager runs: the dialog is given the focus first.
        press(dialog, "alt+Home", "ctrl+l", work=work)
        # Ctrl+L makes the location field, which takes keys only once drawn: keys that come
        # before are dropped, and printable ones start the chooser's search instead. So text
        # comes from the clipboard, pasted anew until the field holds it. The chooser also
        # changes to the home folder in the background, and until it has, Return does nothing:
        # the field completes a name there only once it has.
        name = os.path.basename(folder)

        def paste_until(text, held):
            """A predicate: whether the field holds one of `held`; pastes `text` again while
            it holds anything else than that or `text`, which is left to complete."""
            xclip_set(text.encode())

            def holds():
                now = field_text(dialog)
                if now in held:
                    return True
                if now != text:  # not yet pasted, or pasted twice
                    press(dialog, "ctrl+a", "ctrl+v", work=work)
                return False
            return holds

        wait_for(f"the location field to complete {name!r} in the home folder",
                 paste_until(name[:-1], (name + "/",)), work=work)
        # The whole path, pasted rather than typed: the field's completion, which comes in
        # the background, would land between typed keys on a slow machine.
        wait_for(f"the location field to hold {folder!r}", paste_until(folder, (folder, folder + "/")), work=work)
        press(dialog, "Return", work=work)

    def test_folder_and_save_dialogs(self):
        d, window, page = start(self)
        home = d.env["HOME"]
        target = os.path.join(home, "picked")
        os.makedirs(target)

        call = page.call_in_background("host_select_directory", {"options": {}})
        press(self.dialog("Select Folder", d.work()), "Escape", work=d.work())
        self.assertEqual(call.result(), ok({"canceled": True, "filePaths": []}))

        call = page.call_in_background("host_select_directory", {"options": {"title": "Pick one"}})
        self.choose_folder(self.dialog("Pick one", d.work()), target, d.work())
        self.assertEqual(call.result(), ok({"canceled": False, "filePaths": [target]}))

        # The suggested name stands in the name field as given.
        call = page.call_in_background("host_save_text_file", {"options": {"defaultPath": "notes.md", "content": "x"}})
        dialog = self.dialog("Save File", d.work())
        wait_for("the suggested name in the name field", lambda: field_text(dialog) == "notes.md", work=d.work())
        press(dialog, "Escape", work=d.work())
        self.assertEqual(call.result(), ok({"canceled": True, "filePath": None}))
        self.assertFalse(os.path.exists(os.path.join(home, "notes.md")))

        # Accepting a suggested path saves there. (A bare name would be taken in the folder that
        # the dialog shows, which it sets in the background: Return before that is ignored.)
        saved = os.path.join(home, "notes.md")
        call = page.call_in_background("host_save_text_file", {"options": ["Save notes", saved, "héllo\n"]})
        dialog = self.dialog("Save notes", d.work())
        wait_for("the suggested path in the name field", lambda: field_text(dialog) == saved, work=d.work())
        press(dialog, "Return", work=d.work())
        self.assertEqual(call.result(), ok({"canceled": False, "filePath": saved}))
        with open(saved, "rb") as f:
            self.assertEqual(f.read(), "héllo\n".encode())

        # An existing file: the dialog asks first; nothing is written until the user agrees.
        # Declining goes back to the chooser; the question comes again on the next save.
        existing = os.path.join(target, "old.txt")
        with open(existing, "w") as f:
            f.write("0123456789")
        # The suggested name may hold a folder part: here it names the existing file.
        call = page.call_in_background("host_save_text_file", {"options": {"defaultPath": existing, "content": "abc"}})
        dialog = self.dialog("Save File", d.work())
        confirm = ask_to_replace(dialog, work=d.work())
        press(confirm, "Escape", work=d.work())
        wait_for("the question to close", lambda: not visible(confirm), work=d.work())
        self.assertFalse(call.done())
        self.assertTrue(visible(dialog), "declining the question closed the chooser")
        confirm = ask_to_replace(dialog, work=d.work())
        with open(existing) as f:
            self.assertEqual(f.read(), "0123456789")
        press(confirm, "Return", work=d.work())
        self.assertEqual(call.result(), ok({"canceled": False, "filePath": existing}))
        with open(existing) as f:
            self.assertEqual(f.read(), "abc")
        self.assertIsNone(d.proc.poll())


def field_text(dialog):
    """The whole text of the focused field of `dialog`, read through the PRIMARY selection:
    Ctrl+A selects it all, which the field then offers there, and End drops the selection
    again. Empty when the field has not taken the keys (yet)."""
    press(dialog, "ctrl+a")
    text = subprocess.run(["xclip", "-selection", "primary", "-o"], capture_output=True, timeout=GUARD).stdout
    press(dialog, "End")
    return text.decode()


def visible_windows():
    return set(xdotool("search", "--onlyvisible", "--classname", ".").split())


def visible(window):
    return window in visible_windows()


def ask_to_replace(dialog, work=None):
    """Saves under the existing name in the open save dialog; gives the overwrite question."""
    before = visible_windows()
    key(dialog, "alt+s", work=work)
    # Found as the new visible window, whatever its title.
    return wait_for("the overwrite question", lambda: next(iter(visible_windows() - before - {dialog}), None),
                    work=work)


def vm_status(pid):
    """The memory lines of /proc/<pid>/status in bytes, or None once the process is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            lines = f.read().splitlines()
    except (FileNotFoundError, ProcessLookupError):
        return None
    out = {}
    for line in lines:
        name, _, value = line.partition(":")
        if name.startswith("Vm") and value.strip().endswith("kB"):
            out[name] = int(value.split()[0]) * 1024
    return out


def call_and_ignore_the_end(page, command, args=None):
    """Starts a call that the program's end may cut off."""
    def run():
        try:
            page.call(command, args)
        except (OSError, AssertionError):
            pass  # the program ended under the call: that is the point

    threading.Thread(target=run, daemon=True).start()


class ExitWithOverwriteQuestion(unittest.TestCase):
    """The save dialog's overwrite question holds up neither the window's close nor a stop
    signal: the program ends, the host is stopped, the file stays as it was."""

    # Far above what an exit takes (the host's stop is bounded by its 5 s grace); an exit
    # that waits for the question never comes at all.
    EXIT_BOUND = 30

    def test_exit_with_the_question_open(self):
        for end, code in (("close", 0), ("SIGTERM", 128 + signal.SIGTERM)):
            with self.subTest(end=end):
                d, window, page = start(self)
                host = d.wait_state("host.json")["pid"]
                existing = os.path.join(d.env["HOME"], "kept.txt")
                with open(existing, "w") as f:
                    f.write("0123456789")
                call_and_ignore_the_end(page, "host_save_text_file",
                                        {"options": {"defaultPath": existing, "content": "abc"}})
                dialog = wait_for("the save dialog", lambda: window_named("Save File"), work=d.work())
                confirm = ask_to_replace(dialog, work=d.work())
                end_within(self, d, window, end, code, self.EXIT_BOUND)
                self.assertFalse(alive(host), "host still running")
                self.assertFalse(visible(confirm), "the question outlived the program")
                with open(existing) as f:
                    self.assertEqual(f.read(), "0123456789")


class ScreenshotsAtExit(unittest.TestCase):
    """Many large screenshot calls in flight: a stop signal still stops the host and ends the
    program at once, and only a few decoded images are held at any time."""

    EXIT_BOUND = 30
    SIDE = 4000
    CALLS = 32
    # Decoded images held at once that the program may not exceed: the few the calls may hold
    # together with the clipboard's, and room for the allocator's own.
    IMAGES_AT_MOST = 6

    def test_stop_signal_with_screenshots_in_flight(self):
        # In a sanitizer build freed memory waits in a quarantine (256 MiB unless told), which
        # would count here as images held: keep it below one image.
        asan = os.environ.get("ASAN_OPTIONS", "")
        d, window, page = start(self, env={"ASAN_OPTIONS": asan + ":quarantine_size_mb=16"} if asan else None)
        host = d.wait_state("host.json")["pid"]
        image_bytes = self.SIDE * self.SIDE * 4
        # One colour: a small PNG that decodes to a large image.
        shot = make_png("xc:#336699", f"{self.SIDE}x{self.SIDE}")
        image = {"pngBase64": base64.b64encode(shot).decode(), "width": self.SIDE, "height": self.SIDE}
        done = ok({"success": True, "width": self.SIDE, "height": self.SIDE})
        # The clipboard then holds one image, as it does from here on.
        self.assertEqual(page.call("host_capture_screenshot", {"image": image}), done)

        # The peak is counted from here: resident memory now is the start.
        with open(f"/proc/{d.proc.pid}/clear_refs", "w") as f:
            f.write("5")
        start_bytes = vm_status(d.proc.pid)["VmRSS"]
        self.assertEqual(page.call("page:start", {"count": self.CALLS, "command": "host_capture_screenshot",
                                                  "args": {"image": image}}), ok(self.CALLS))
        # The page's calls reach the program in the order made: once this later one has its
        # answer, every screenshot call has arrived.
        self.assertTrue(page.call("host_read_clipboard_text")["ok"])
        d.proc.send_signal(signal.SIGTERM)
        peak = start_bytes
        deadline = time.monotonic() + self.EXIT_BOUND
        while d.proc.poll() is None and time.monotonic() < deadline:
            status = vm_status(d.proc.pid)
            if status and "VmHWM" in status:
                peak = max(peak, status["VmHWM"])
            time.sleep(0.02)
        try:
            self.assertEqual(d.proc.wait(timeout=1), 128 + signal.SIGTERM)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the program did not end within {self.EXIT_BOUND} s")
        self.assertFalse(alive(host), "host still running")
        grown = (peak - start_bytes) / image_bytes
        self.assertLessEqual(grown, self.IMAGES_AT_MOST, f"the peak grew by {grown:.1f} decoded images")


class ExitDuringSave(unittest.TestCase):
    """A stop signal while a large save is being written: the program ends, no temporary file
    stays beside the chosen file, and that file holds the whole old or the whole new content.
    Every step of a 30 MiB save takes longer the busier the machine: each wait lasts for as long
    as the program works. Each round ends its program before the next starts, since a program
    left running would take the next round's launch over."""

    ROUNDS = 4
    SIZE = 30 << 20

    def test_stop_signal_while_saving(self):
        old, new = b"o" * self.SIZE, "n" * self.SIZE
        for round_ in range(self.ROUNDS):
            with self.subTest(round=round_):
                d, window, page = start(self)
                try:
                    self.stop_while_saving(d, page, old, new)
                finally:
                    d.cleanup()

    def stop_while_saving(self, d, page, old, new):
        folder = os.path.join(d.env["HOME"], "saves")
        os.makedirs(folder)
        existing = os.path.join(folder, "big.txt")
        with open(existing, "wb") as f:
            f.write(old)
        created = created_in(self, folder)
        call_and_ignore_the_end(page, "host_save_text_file", {"options": {"defaultPath": existing, "content": new}})
        dialog = wait_for("the save dialog", lambda: window_named("Save File"), work=d.work())
        confirm = ask_to_replace(dialog, work=d.work())
        key(confirm, "Return", work=d.work())
        # The signal comes as soon as the save's new file is there.
        wait_for("the save's temporary file", lambda: any(".tmp-" in n for n in created()), step=0.005,
                 work=d.work())
        d.proc.send_signal(signal.SIGTERM)
        self.assertEqual(d.wait_exit(), 128 + signal.SIGTERM)
        self.assertEqual(os.listdir(folder), ["big.txt"])
        with open(existing, "rb") as f:
            content = f.read()
        self.assertTrue(content == old or content == new.encode(),
                        f"the file holds {len(content)} bytes, {content[:1]!r}...{content[-1:]!r}")


class HungFolder(unittest.TestCase):
    """A stop signal while a save waits on a folder whose file system has stopped answering
    (hung_folder.cc, preloaded): the program still ends, having waited only its bound for the
    save, and the chosen file keeps its old content. The folder stops at a different call of
    the save in each case; the last one is a file with a second name, which is written in
    place. Nothing here measures time: the save's thread never comes back, so an exit that
    waited for it would never end (the wait then fails once the program does no work)."""

    OLD = b"old content"

    def test_stop_signal_while_the_folder_hangs(self):
        for held in ("create", "rename", "fsync", "write"):
            with self.subTest(held=held):
                folder = tempfile.mkdtemp(prefix="vellmar-hung-")
                self.addCleanup(shutil.rmtree, folder, True)
                asan = os.environ.get("ASAN_OPTIONS", "")
                d, window, page = start(self, env={
                    "LD_PRELOAD": HUNG_FOLDER_LIB, "HUNG_FOLDER": folder, "HUNG_FOLDER_FROM": held,
                    # The library comes before the sanitizer's run time in a sanitizer build.
                    "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0"})
                try:
                    self.stop_while_held(d, page, folder, held)
                finally:
                    d.cleanup()

    def stop_while_held(self, d, page, folder, held):
        existing = os.path.join(folder, "notes.txt")
        with open(existing, "wb") as f:
            f.write(self.OLD)
        if held == "write":
            os.link(existing, os.path.join(folder, "other-name"))
        call_and_ignore_the_end(page, "host_save_text_file",
                                {"options": {"defaultPath": existing, "content": "new content"}})
        dialog = wait_for("the save dialog", lambda: window_named("Save File"), work=d.work())
        confirm = ask_to_replace(dialog, work=d.work())
        key(confirm, "Return", work=d.work())
        wait_for(f"the save held in {held}", lambda: f"hung_folder: {held} held\n" in d.logs()[1], work=d.work())
        stopped = time.monotonic()
        d.proc.send_signal(signal.SIGTERM)
        self.assertEqual(d.wait_exit(), 128 + signal.SIGTERM)
        print(f"{held}: ended {time.monotonic() - stopped:.2f} s after SIGTERM", flush=True)
        # The held call never reached the file system, so nothing of the new content did; a
        # new file that the save's thread could no longer remove may stay beside the old one.
        with open(existing, "rb") as f:
            self.assertEqual(f.read(), self.OLD)
        left = set(os.listdir(folder)) - {"notes.txt", "other-name"}
        self.assertTrue(all(name.startswith(".notes.txt.tmp-") for name in left), left)


if __name__ == "__main__":
    unittest.main()
