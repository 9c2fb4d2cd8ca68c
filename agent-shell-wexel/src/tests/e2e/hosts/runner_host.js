// Stand-in host for the Python-runner tests. It records the runner variables it was given,
// serves a page that listens to "python-runner-state" and makes the command calls listed in
// $E2E_RUNNER_CALLS (a JSON array of [command, args]) one after another, and writes what the
// page saw as JSON files into $E2E_STATE_DIR: env.json, results.json, events.json.
'use strict';
require('./watch_parent');
const http = require('http');
const fs = require('fs');
const path = require('path');

const stateDir = process.env.E2E_STATE_DIR;
function record(name, value) {
  fs.writeFileSync(path.join(stateDir, name + '.tmp'), JSON.stringify(value));
  fs.renameSync(path.join(stateDir, name + '.tmp'), path.join(stateDir, name));
}
record('env.json', { python: process.env.TAVRIX_PYTHON ?? null, sidecar: process.env.TAVRIX_SIDECAR_PYTHON });
record('pids.json', { host: process.pid });

const calls = process.env.E2E_RUNNER_CALLS || '[]';
const page = `<!doctype html><html><head><meta charset="utf-8"><title>runner page</title></head>
<body><h1>runner page</h1><script>
function post(url, body) { return fetch(url, { method: 'POST', body: JSON.stringify(body) }); }
// One report at a time, so that the host hears the events in the order the page got them.
let reports = Promise.resolve();
window.__WEXEL__.listen('python-runner-state', (e) => {
  reports = reports.then(() => post('/event', e.payload)).catch(() => {});
});
(async () => {
  const results = [];
  for (const [name, args] of ${calls}) {
    try { results.push({ ok: true, value: await window.__WEXEL__.invoke(name, args) }); }
    catch (e) { results.push({ ok: false, error: String(e) }); }
  }
  await post('/results', results);
})();
</script></body></html>`;

// The first event report is held until the next arrives (or a second passes), so that
// reports made at once, which could land in any order, show up out of order every time
// rather than one run in many.
const events = [];
let releaseFirst = null;
let reportsSeen = 0;
async function holdFirst() {
  if (++reportsSeen === 1) {
    await new Promise((resolve) => { releaseFirst = resolve; setTimeout(resolve, 1000); });
  } else if (releaseFirst) {
    setImmediate(releaseFirst);
    releaseFirst = null;
  }
}
function readBody(req) {
  return new Promise((resolve) => { let b = ''; req.on('data', (c) => { b += c; }); req.on('end', () => resolve(b)); });
}
const server = http.createServer(async (req, res) => {
  if (req.method === 'POST') {
    const body = JSON.parse((await readBody(req)) || 'null');
    if (req.url === '/results') record('results.json', body);
    if (req.url === '/event') { await holdFirst(); events.push(body); record('events.json', events); }
    res.writeHead(204).end();
    return;
  }
  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
  res.end(page);
});
server.listen(Number(process.env.VELLMAR_BS_PORT), process.env.VELLMAR_BS_HOST, () => {
  console.log('TAVRIX_HOST_READY ' + JSON.stringify({ host: '127.0.0.1', port: server.address().port }));
});
