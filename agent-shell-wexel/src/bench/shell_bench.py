"""Benchmark of the page command path of vellmar-agent (a benchmark, not a test).

On the example stand-in host, whose page repeats a command call in sequence and times each
round trip with performance.now():
  1. invoke round trip: 1,000 calls of commands that answer at once (median and p99), and, in
     alternating rounds, the same page in bare_invoke, the floor of that path (a bare WebKitGTK
     program whose handler with reply answers at once); the program's figure as a ratio to it;
     then large calls beside the same floor: host_capture_screenshot with 1, 8 and 32 MiB of
     Base64 zeros, round trip and the main thread's CPU time per call, and their ratios;
  2. a 3840 x 2160 clipboard image, set by another X client, read as PNG Base64
     (host_read_clipboard: the X transfer, the PNG encoding, Base64, the JSON answer);
  3. a 3840 x 2160 screenshot from PNG Base64 to the clipboard (host_capture_screenshot).

Run it under a display wide enough for both windows side by side, e.g.:
  scripts/in-netns.sh scripts/with-xvfb.sh -s 2560x1000x24 dbus-run-session -- \
      python3 agent-shell-wexel/src/bench/shell_bench.py --agent build/agent-shell-wexel/src/vellmar-agent \
      --floor build/agent-shell-wexel/src/bench/bare_invoke --make-resources examples/make-resources.sh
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

from bench_files import wait_file

# The floor's window stands right of the program's 1200 px wide one.
FLOOR_X = 1260
FONT = subprocess.run(["fc-match", "-f", "%{file}", "sans"], capture_output=True, text=True).stdout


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


def wait_shown(log_path, procs, timeout=60):
    """Until the host logs that its page is shown in a window (the page's first calls answered)."""
    deadline = time.monotonic() + timeout
    while True:
        with open(log_path) as f:
            if "page shown" in f.read():
                return
        for proc in procs:
            if proc.poll() is not None:
                raise RuntimeError(f"{os.path.basename(proc.args[0])} ended early with {proc.returncode}")
        if time.monotonic() > deadline:
            raise RuntimeError("the page did not show")
        time.sleep(0.05)


def start_floor(opts, tmp, env, server, procs):
    """The host the program runs, started here, and bare_invoke on its page, to the right of the
    program's window so that neither covers the other; both are added to procs (bare_invoke
    last). Returns the host's address."""
    state = os.path.join(tmp, "floor-state")
    os.makedirs(state)
    log = os.path.join(tmp, "floor.log")
    with open(log, "w") as out:
        host = subprocess.Popen(["node", server], stdout=out, stderr=out,
                                env=dict(env, E2E_STATE_DIR=state, VELLMAR_BS_HOST="127.0.0.1", VELLMAR_BS_PORT="0"))
        procs.append(host)
        port = wait_file(os.path.join(state, "host.json"), host)["port"]
        procs.append(subprocess.Popen([opts.floor, f"http://127.0.0.1:{port}/", str(FLOOR_X)], env=env,
                                      stdout=out, stderr=out))
    wait_shown(log, procs)
    return f"http://127.0.0.1:{port}"


def middle_mean(values):
    """The mean of the middle half: free of the outliers as a median is, and, over many ten-call
    groups whose starts fall anywhere between the page clock's ticks, finer than its 100 µs steps."""
    ordered = sorted(values)
    quarter = len(ordered) // 4
    return statistics.fmean(ordered[quarter:len(ordered) - quarter])


def settled(base, timeout=30):
    """Until the page has loaded its frames (it reports them 1.5 s after it is shown)."""
    deadline = time.monotonic() + timeout
    while urllib.request.urlopen(base + "/frames", timeout=10).read() == b"null":
        if time.monotonic() > deadline:
            raise RuntimeError("the page did not report its frames")
        time.sleep(0.1)


def rounds_against_floor(opts, sides, command):
    """After a discarded round on each side, alternating rounds of `count` calls on each, the
    side that goes first swapped each round. Per side: for each round the per-call median and
    p99 (at the page clock's 1 ms), the mean, the median and the middle-half mean of the ten-call
    groups; and the last answer."""
    figures = {name: [] for name in sides}
    answers = {}
    for base in sides.values():
        settled(base)
        repeat(base, command, opts.count)
    for r in range(opts.rounds):
        for name, base in (list(sides.items()) if r % 2 == 0 else reversed(sides.items())):
            micros, groups, mean, answers[name] = repeat(base, command, opts.count)
            figures[name].append((statistics.median(micros), percentile(micros, 99), mean,
                                  statistics.median(groups), middle_mean(groups)))
        print(f"    round {r + 1}, mean / middle-half mean of ten-call groups: "
              + ", ".join(f"{n} {figures[n][-1][2]:4.0f} / {figures[n][-1][4]:4.0f}" for n in sides))
    return figures, answers


def medians(rows):
    return [statistics.median(column) for column in zip(*rows)]


def main_thread_cpu(pid):
    """Seconds the process's main thread has run on a CPU (the scheduler's own count, in ns)."""
    with open(f"/proc/{pid}/task/{pid}/schedstat") as f:
        return int(f.read().split()[0]) / 1e9


# Calls per round for each size of the large rows: enough main-thread time per round to read
# well, few enough that a round of 32 MiB stays short.
LARGE_CALLS = {1: 20, 8: 8, 32: 4}


def large_rounds(opts, sides, pids):
    """host_capture_screenshot with `size` MiB of Base64 zeros (decoding gives no PNG, so the
    program answers the codec's error; the floor its fixed answer), in alternating rounds as
    rounds_against_floor. Per size and side, the medians over the rounds of the mean round trip
    and of the main thread's CPU time per call (seconds); per size, the medians of the rounds'
    own ratios."""
    out = {}
    for size, count in LARGE_CALLS.items():
        args = {"image": {"pngBase64": "A" * (size << 20), "width": 1, "height": 1}}
        for base in sides.values():
            repeat(base, "host_capture_screenshot", 1, args)
        rows = {name: [] for name in sides}
        answers = {}
        for r in range(opts.large_rounds):
            for name, base in (list(sides.items()) if r % 2 == 0 else reversed(sides.items())):
                before = main_thread_cpu(pids[name])
                _, _, mean, answers[name] = repeat(base, "host_capture_screenshot", count, args)
                rows[name].append((mean / 1e6, (main_thread_cpu(pids[name]) - before) / count))
        ratios = medians([[p / f for p, f in zip(pr, fr)] for pr, fr in zip(rows["program"], rows["floor"])])
        out[size] = ({name: medians(rows[name]) for name in rows}, ratios, answers["program"])
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", required=True)
    ap.add_argument("--floor", required=True, help="the bare_invoke program")
    ap.add_argument("--make-resources", required=True)
    ap.add_argument("--count", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--image-runs", type=int, default=9)
    ap.add_argument("--large-rounds", type=int, default=5)
    opts = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="shell-bench-")
    state = os.path.join(tmp, "state")
    os.makedirs(state)
    resources = os.path.join(tmp, "resources")
    subprocess.run(["bash", opts.make_resources, resources], check=True)
    common = dict(os.environ, HOME=os.path.join(tmp, "home"), GSETTINGS_BACKEND="memory", GTK_IM_MODULE="none",
                  NO_AT_BRIDGE="1", CI="1")
    env = dict(common, VELLMAR_RESOURCE_DIR=resources, VELLMAR_USER_DATA_DIR=os.path.join(tmp, "data"),
               E2E_STATE_DIR=state, VELLMAR_APP_UPDATE="0")
    log = open(os.path.join(tmp, "agent.log"), "w")
    proc = subprocess.Popen([opts.agent], env=env, stdout=log, stderr=log)
    floor_procs = []
    try:
        host = wait_file(os.path.join(state, "host.json"), proc)
        base = f"http://127.0.0.1:{host['port']}"
        wait_shown(log.name, [proc])
        server = os.path.join(resources, "node-host", "app-dist", "products", "ostine", "server.js")
        floor_base = start_floor(opts, tmp, common, server, floor_procs)

        command = "app_release_snapshot"
        print(f"invoke round trip, {opts.count} sequential calls each (microseconds):")
        print(f"  {command} in vellmar-agent and the same page's calls in bare_invoke (the floor), "
              f"{opts.rounds} alternating rounds:")
        rows, answers = rounds_against_floor(opts, {"program": base, "floor": floor_base}, command)
        for name in rows:
            median, p99, mean, group, middle = medians(rows[name])
            print(f"  {name:26} median {median:6.0f}  p99 {p99:6.0f}  mean {mean:6.0f}"
                  f"  median of ten-call groups {group:6.0f}  middle-half mean of them {middle:6.0f}"
                  f"   (answer: {answers[name][:40]})")
        # Rounds side by side met the same load, so each round's own ratio is the steadier one.
        ratios = medians([[p / f for p, f in zip(pr[2:], fr[2:])] for pr, fr in zip(rows["program"], rows["floor"])])
        print(f"  {'program / floor':26} mean {ratios[0]:.2f}x  median of ten-call groups {ratios[1]:.2f}x"
              f"  middle-half mean of them {ratios[2]:.2f}x   (medians of the rounds' ratios)")

        print(f"  host_capture_screenshot with Base64 zeros beside the floor, {opts.large_rounds} alternating rounds"
              f" (seconds per call: round trip / main thread's CPU time):")
        large = large_rounds(opts, {"program": base, "floor": floor_base},
                             {"program": proc.pid, "floor": floor_procs[-1].pid})
        for size, (figures, ratios, last) in large.items():
            program, floor = figures["program"], figures["floor"]
            print(f"  {size:2} MiB  program {program[0]:6.3f} / {program[1]:6.3f}   floor {floor[0]:6.3f} / {floor[1]:6.3f}"
                  f"   program / floor {ratios[0]:.2f}x / {ratios[1]:.2f}x   (answer: {last[:40]})")

        command = "host_read_clipboard_text"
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
        for p in [proc, *floor_procs]:
            p.kill()
            p.wait()
        log.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
