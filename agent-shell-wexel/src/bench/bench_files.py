"""What the desktop benchmarks share: waiting for a state file that a program writes."""

import json
import os
import time


def wait_file(path, proc, timeout=60):
    """The JSON in `path` once it exists; fails when `proc` (if any) ends first or time runs out.
    Polls every 5 ms, so a start-up time read off the file is that fine."""
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"{os.path.basename(proc.args[0])} ended early with {proc.returncode}")
        if time.monotonic() > deadline:
            raise RuntimeError(f"timed out waiting for {path}")
        time.sleep(0.005)
    with open(path) as f:
        return json.load(f)
