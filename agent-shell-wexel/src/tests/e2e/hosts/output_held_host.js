// Stand-in host that fails before readiness but leaves a child behind: the child, in the host's
// process group, holds the host's standard output open after the host exits with 3. So the
// launcher sees the exit while the output is still open.
'use strict';
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');

const stateDir = process.env.E2E_STATE_DIR;
const grandchild = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'], { stdio: ['ignore', 'inherit', 'ignore'] });
fs.writeFileSync(path.join(stateDir, 'pids.json.tmp'), JSON.stringify({ host: process.pid, grandchild: grandchild.pid }));
fs.renameSync(path.join(stateDir, 'pids.json.tmp'), path.join(stateDir, 'pids.json'));
process.exit(3);
