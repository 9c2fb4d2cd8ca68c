// The example stand-in host, held back before it starts: it writes held.json into
// $E2E_STATE_DIR and waits until the test creates the file "release" there. So the desktop
// program stays in its launch wait for as long as the test needs. With E2E_HELD_GRANDCHILD set
// it first starts a child in its process group, as the real host starts its workers.
'use strict';
require('./watch_parent');
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');

const stateDir = process.env.E2E_STATE_DIR;
const held = { pid: process.pid };
if (process.env.E2E_HELD_GRANDCHILD) {
  held.grandchild = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'], { stdio: 'ignore' }).pid;
}
// Written whole under another name first: the test reads held.json as soon as it appears.
fs.writeFileSync(path.join(stateDir, 'held.json.tmp'), JSON.stringify(held));
fs.renameSync(path.join(stateDir, 'held.json.tmp'), path.join(stateDir, 'held.json'));
const timer = setInterval(() => {
  if (!fs.existsSync(path.join(stateDir, 'release'))) return;
  clearInterval(timer);
  require(process.env.STAND_IN_HOST);
}, 50);
