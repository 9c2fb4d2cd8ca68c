// The example stand-in host, held back before it starts: it writes held.json into
// $E2E_STATE_DIR and waits until the test creates the file "release" there. So the desktop
// program stays in its launch wait for as long as the test needs.
'use strict';
const fs = require('fs');
const path = require('path');

const stateDir = process.env.E2E_STATE_DIR;
// Written whole under another name first: the test reads held.json as soon as it appears.
fs.writeFileSync(path.join(stateDir, 'held.json.tmp'), JSON.stringify({ pid: process.pid }));
fs.renameSync(path.join(stateDir, 'held.json.tmp'), path.join(stateDir, 'held.json'));
const timer = setInterval(() => {
  if (!fs.existsSync(path.join(stateDir, 'release'))) return;
  clearInterval(timer);
  require(process.env.STAND_IN_HOST);
}, 50);
