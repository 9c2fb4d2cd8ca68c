"""Benchmark of the page command path of vellmar-agent (a benchmark, not a test).

On the example stand-in host, whose page repeats a command call in sequence and times each
round trip with performance.now():
  1. invoke round trip: 1,000 calls of commands that answer at once (median and p99);
  2. a 3840 x 2160 clipboard image, set by another X client, read as PNG Base64
     (host_read_clipboard: the X transfer, the PNG encoding, Base64, the JSON answer);
  3. a 3840 x 2160 screenshot from PNG Base64 to the clipboard (host_capture_screenshot).

Run it under a display, e.g.:
  scripts/with-xvfb.sh -s 1600x1000x24 dbus-run-session -- python3 agent-shell-wexel/src/bench/shell_bench.py \
      --agent build/agent-shell-wexel/src/vellmar-agent --make-resources examples/make-resources.sh
"""

import argparse
import base64
import json
import os
import shutil
import statistics
import subprocess
import tempfile
import time
import urllib.request

FONT = subprocess.run(["fc-match", "-f", "%{file}", "sans"], capture_output=True, text=True).stdout


def wait_file(path, proc, timeout=60):
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if proc.poll() is not None:
            raise RuntimeError(f"vellmar-agent ended early with {proc.returncode}")
        if time.monotonic() > deadline:
            raise RuntimeError(f"timed out waiting for {path}")
        time.sleep(0.01)
    with open(path) as f:
        return json.load(f)


def call(base, command, args=None):
    body = json.dumps({"command": command, "args": args}).encode()
    req = urllib.request.Request(base + "/call", data=body, method="POST")
    with urllib.request.urlopen(req, timeout=600) as r:
        return json.loads(r.read())


def repeat(base, command, count, args=None):
    """Per-call round trips in microseconds (at the page clock's resolution), the per-call
    mean of each group of ten calls, the mean over all, and the last answer."""
    out = call(base, "page:repeat", {"command": command, "args": args, "count": count})["value"]
    return out["micros"], out["groupMicros"], out["totalMicros"] / count, out["last"]


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def screen_png(path):
    """A screen-like 3840 x 2160 picture: flat areas, cards and text."""
    draw = []
    for row in range(6):
        for col in range(5):
            x, y = 60 + col * 750, 80 + row * 340
            draw += ["-fill", "white", "-draw", f"roundrectangle {x},{y} {x + 700},{y + 300} 16,16",
                     "-fill", "#1d2433", "-font", FONT, "-pointsize", "28", "-annotate", f"+{x + 30}+{y + 60}",
                     f"Card {row * 5 + col + 1}: some text in the window, a line of it"]
    subprocess.run(["convert", "-size", "3840x2160", "gradient:#f4f6fb-#dde3f0", *draw, "-depth", "8",
                    f"PNG32:{path}"], check=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", required=True)
    ap.add_argument("--make-resources", required=True)
    ap.add_argument("--count", type=int, default=1000)
    ap.add_argument("--image-runs", type=int, default=9)
    opts = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="shell-bench-")
    state = os.path.join(tmp, "state")
    os.makedirs(state)
    subprocess.run(["bash", opts.make_resources, os.path.join(tmp, "resources")], check=True)
    env = dict(os.environ, VELLMAR_RESOURCE_DIR=os.path.join(tmp, "resources"),
               VELLMAR_USER_DATA_DIR=os.path.join(tmp, "data"), HOME=os.path.join(tmp, "home"),
               E2E_STATE_DIR=state, GSETTINGS_BACKEND="memory", GTK_IM_MODULE="none", NO_AT_BRIDGE="1",
               VELLMAR_APP_UPDATE="0", CI="1")
    log = open(os.path.join(tmp, "agent.log"), "w")
    proc = subprocess.Popen([opts.agent], env=env, stdout=log, stderr=log)
    try:
        host = wait_file(os.path.join(state, "host.json"), proc)
        base = f"http://127.0.0.1:{host['port']}"
        deadline = time.monotonic() + 60
        while "page shown" not in open(log.name).read():
            if time.monotonic() > deadline:
                raise RuntimeError("the page did not show")
            time.sleep(0.05)

        print(f"invoke round trip, {opts.count} sequential calls each (microseconds):")
        for command in ("app_release_snapshot", "host_read_clipboard_text"):
            repeat(base, command, 50)  # warm-up
            micros, groups, mean, last = repeat(base, command, opts.count)
            print(f"  {command:26} median {statistics.median(micros):6.0f}  p99 {percentile(micros, 99):6.0f}"
                  f"  mean {mean:6.0f}  median of ten-call groups {statistics.median(groups):6.0f}"
                  f"   (answer: {last[:40]})")

        png = os.path.join(tmp, "screen.png")
        screen_png(png)
        with open(png, "rb") as f:
            data = f.read()
        print(f"3840 x 2160 image, PNG of {len(data)} bytes, {opts.image_runs} runs each (milliseconds):")
        owner = subprocess.Popen(["xclip", "-selection", "clipboard", "-t", "image/png", "-i", png])
        owner.wait()
        micros, _, _, last = repeat(base, "host_read_clipboard", opts.image_runs)
        print(f"  clipboard image to PNG Base64 (host_read_clipboard)     median {statistics.median(micros) / 1000:7.1f}"
              f"   (answer: {last[:50]})")
        image = {"pngBase64": base64.b64encode(data).decode(), "width": 3840, "height": 2160}
        micros, _, _, last = repeat(base, "host_capture_screenshot", opts.image_runs, {"image": image})
        print(f"  screenshot PNG Base64 to clipboard (host_capture_screenshot) median {statistics.median(micros) / 1000:7.1f}"
              f"   (answer: {last[:50]})")
    finally:
        proc.kill()
        proc.wait()
        log.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
