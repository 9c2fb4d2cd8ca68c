"""Start-up benchmark of vellmar-agent against a bare WebKitGTK program (a benchmark, not a test).

For each run it measures, side by side:
  - time from process start to the first paint of the host's page: the page reports the wall
    clock after its first two animation frames; for vellmar-agent the time its host took
    from spawn to readiness is left out, the bare program opens the page of a host that is
    already running;
  - memory once the page is shown: resident set of the program's own process, and the
    proportional set (PSS) of the program with its web-engine processes, without the host.

Run it under a display, e.g. (see agent-shell-wexel/README.md):
  xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- python3 desktop_bench.py \
      --agent build/agent-shell-wexel/src/vellmar-agent --bare build/agent-shell-wexel/src/bench/bare_webview \
      --close build/window-shell/x11_close_window --make-resources examples/make-resources.sh --runs 15
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import tempfile
import time

from bench_files import wait_file

HERE = os.path.dirname(os.path.abspath(__file__))


def children(pid):
    out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(pid)], capture_output=True, text=True).stdout
    return [int(p) for p in out.split()]


def tree(pid):
    pids, todo = [], [pid]
    while todo:
        p = todo.pop()
        pids.append(p)
        todo.extend(children(p))
    return pids


def exe_name(pid):
    try:
        return os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        return ""


def kb(pid, path, key):
    try:
        with open(f"/proc/{pid}/{path}") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def memory(pid):
    """(RSS of the program's process, PSS of it and its web-engine processes), in MiB; node excluded."""
    pss = sum(kb(p, "smaps_rollup", "Pss") for p in tree(pid) if exe_name(p) != "node")
    return kb(pid, "status", "VmRSS") / 1024, pss / 1024


def window_of(pid):
    out = subprocess.run(["xdotool", "search", "--pid", str(pid), "--onlyvisible", "--name", "."],
                         capture_output=True, text=True).stdout.split()
    return out[0] if out else None


def close(args, proc):
    deadline = time.monotonic() + 30
    win = None
    while not win and time.monotonic() < deadline:
        win = window_of(proc.pid)
        time.sleep(0.05)
    if win:
        subprocess.run([args.close, win])
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def env_for(state):
    env = dict(os.environ)
    env.update({"BENCH_STATE_DIR": state, "GSETTINGS_BACKEND": "memory", "GTK_IM_MODULE": "none",
                "NO_AT_BRIDGE": "1", "VELLMAR_APP_UPDATE": "0", "CI": "1",
                "HOME": os.path.join(state, "home"), "VELLMAR_USER_DATA_DIR": os.path.join(state, "data")})
    return env


def run_agent(args, work):
    state = tempfile.mkdtemp(dir=work)
    resources = os.path.join(state, "resources")
    subprocess.run(["bash", args.make_resources, resources, os.path.join(HERE, "bench_host.js")], check=True)
    env = env_for(state)
    env["VELLMAR_RESOURCE_DIR"] = resources
    start = time.time() * 1000
    proc = subprocess.Popen([args.agent], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    painted = wait_file(os.path.join(state, "painted.json"), proc)
    ready = wait_file(os.path.join(state, "ready.json"), proc)
    time.sleep(args.settle)
    rss, pss = memory(proc.pid)
    close(args, proc)
    host_wait = ready["ready"] - ready["start"]
    return painted["t"] - start - host_wait, rss, pss, host_wait


def run_bare(args, work):
    state = tempfile.mkdtemp(dir=work)
    env = env_for(state)
    env.update({"VELLMAR_BS_HOST": "127.0.0.1", "VELLMAR_BS_PORT": "0"})
    host = subprocess.Popen(["node", os.path.join(HERE, "bench_host.js")], env=env, stdout=subprocess.DEVNULL)
    try:
        ready = wait_file(os.path.join(state, "ready.json"), host)
        start = time.time() * 1000
        proc = subprocess.Popen([args.bare, f"http://127.0.0.1:{ready['port']}/"], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        painted = wait_file(os.path.join(state, "painted.json"), proc)
        time.sleep(args.settle)
        rss, pss = memory(proc.pid)
        close(args, proc)
    finally:
        host.terminate()
        host.wait()
    return painted["t"] - start, rss, pss


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--agent", required=True)
    p.add_argument("--bare", required=True)
    p.add_argument("--close", required=True)
    p.add_argument("--make-resources", required=True)
    p.add_argument("--runs", type=int, default=15)
    p.add_argument("--settle", type=float, default=1.0, help="seconds after the paint before memory is read")
    args = p.parse_args()
    work = tempfile.mkdtemp(prefix="vellmar-bench-")
    agent, bare = [], []
    try:
        run_bare(args, work)  # warm the page cache once, not counted
        run_agent(args, work)
        for i in range(args.runs):
            agent.append(run_agent(args, work))
            bare.append(run_bare(args, work))
            print(f"run {i + 1}: agent {agent[-1][0]:.0f} ms (host wait {agent[-1][3]:.0f} ms excluded) "
                  f"rss {agent[-1][1]:.1f} MiB pss {agent[-1][2]:.1f} MiB | bare {bare[-1][0]:.0f} ms "
                  f"rss {bare[-1][1]:.1f} MiB pss {bare[-1][2]:.1f} MiB", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    med = lambda rows, k: statistics.median(r[k] for r in rows)
    print()
    print(f"{'median':<28}{'vellmar-agent':>16}{'bare WebKitGTK':>16}{'ratio':>8}")
    for label, k, unit in (("start to first paint", 0, "ms"), ("RSS of the program", 1, "MiB"),
                           ("PSS with web processes", 2, "MiB")):
        a, b = med(agent, k), med(bare, k)
        print(f"{label + ' (' + unit + ')':<28}{a:>16.1f}{b:>16.1f}{a / b:>8.2f}")
    print(f"(host spawn to readiness, left out: median {med(agent, 3):.0f} ms)")


if __name__ == "__main__":
    main()
