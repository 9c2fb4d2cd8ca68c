"""scripts/with-xvfb.sh, on which every desktop test runs: runs at once, each in a network
namespace of its own (as scripts/in-netns.sh makes them), each get an X server of their own.
  python3 with_xvfb_e2e.py    (as root, for the namespaces; WITH_XVFB names the script)
"""

import os
import select
import shutil
import subprocess
import tempfile
import unittest

WITH_XVFB = os.environ.get("WITH_XVFB", "")
GUARD = 90.0  # seconds; only ever reached when something hangs
RUNS = 3


class SeparateNamespaces(unittest.TestCase):
    def test_runs_at_once_get_servers_of_their_own(self):
        if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
            self.skipTest("no network namespaces here")
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder, True)
        release = os.path.join(folder, "release")
        # Each run reports its display and the size of the screen that it reaches there, then
        # keeps its server until all have reported.
        script = 'echo "$DISPLAY $(xdotool getdisplaygeometry)"; while [ ! -e "$0" ]; do sleep 0.05; done'
        runs = []
        for i in range(RUNS):
            run = subprocess.Popen(["unshare", "-n", WITH_XVFB, "-s", f"{640 + i}x480x24", "sh", "-c", script, release],
                                   stdout=subprocess.PIPE, text=True)
            self.addCleanup(run.wait)
            self.addCleanup(run.kill)
            runs.append(run)
        try:
            reports = []
            for run in runs:
                if not select.select([run.stdout], [], [], GUARD)[0]:
                    raise AssertionError("a run did not report its display")
                reports.append(run.stdout.readline().split())
        finally:
            open(release, "w").close()
        displays = [r[0] for r in reports]
        self.assertEqual(len(set(displays)), RUNS, f"runs shared a display: {displays}")
        self.assertEqual([r[1:] for r in reports], [[str(640 + i), "480"] for i in range(RUNS)])
        for run in runs:
            self.assertEqual(run.wait(GUARD), 0)


if __name__ == "__main__":
    unittest.main()
