// Ends a stand-in host, and everything in its process group, once the desktop program that
// started it is gone, as the real host watches TAVRIX_HOST_PARENT_PID: a program that was
// killed stops nothing, and a host left behind would keep listening in a folder that the test
// has removed. Gone means no longer there or no longer the parent (a parent that has ended
// hands its children over at once, before it is reaped). The host waits a few seconds more
// before it acts, so that a test that checks right after the program's end that the program
// stopped the host's group itself still sees what the program left.
'use strict';
const parent = Number(process.env.TAVRIX_HOST_PARENT_PID || 0);
const LOOKS_GONE = 5;  // one look a second
if (parent > 0) {
  let gone = 0;
  setInterval(() => {
    let there = process.ppid === parent;
    try { process.kill(parent, 0); } catch (_) { there = false; }
    gone = there ? 0 : gone + 1;
    if (gone < LOOKS_GONE) return;
    try { process.kill(-process.pid, 'SIGKILL'); } catch (_) {}  // the host leads its group
    process.exit(0);
  }, 1000).unref();
}
