// Stand-in host for the update tests. Its page listens to `app-update-state`, then runs the
// commands that the test drops into $E2E_STATE_DIR as cmd-<n>.json ({"command": name}), one
// after another, and reports each answer (answer-<n>.json) and every event seen so far
// (events.json). page.json says that the page is listening; page-error.json, that the page
// can no longer do its part (the test fails on it at once instead of waiting for nothing).
// cmd-read-<n>.json says how many bytes the page last found in cmd-<n>.json.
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

const page = `<!doctype html><html><head><meta charset="utf-8"><title>update host page</title></head>
<body><p id="s">running</p><script>
const events = [];
let reports = Promise.resolve();
async function post(url, body) {
  const r = await fetch(url, { method: 'POST', body: JSON.stringify(body) });
  if (!r.ok) throw new Error(url + ' answered ' + r.status);
}
function fail(what, e) {
  const error = String(e) + (e && e.stack ? ' at ' + e.stack : '');
  document.getElementById('s').textContent = what + ': ' + error;
  return fetch('/page-error', { method: 'POST', body: JSON.stringify({ what, error }) }).catch(() => {});
}
window.__WEXEL__.listen('app-update-state', (e) => {
  events.push(e.payload);
  // One report at a time: each carries every event so far, so the last one to land is the
  // whole list.
  reports = reports.then(() => post('/events', events)).catch((err) => fail('event reports failed', err));
});
async function nextCommand(n) {
  for (;;) {
    const r = await fetch('/cmd?n=' + n);
    if (r.status === 200) {
      // A command that does not parse is one not yet written whole: read it again.
      try { return await r.json(); } catch (_) {}
    }
    await new Promise((ok) => setTimeout(ok, 100));
  }
}
(async () => {
  await post('/page', { listening: true });
  for (let n = 1; ; n++) {
    const cmd = await nextCommand(n);
    if (typeof cmd.command !== 'string') throw new Error('cmd-' + n + ' names no command: ' + JSON.stringify(cmd));
    let answer;
    try { answer = { ok: true, value: await window.__WEXEL__.invoke(cmd.command) }; }
    catch (e) { answer = { ok: false, error: String(e) }; }
    await post('/answer?n=' + n, answer);
  }
})().catch((e) => fail('command loop stopped', e));
</script></body></html>`;

function readBody(req) {
  return new Promise((resolve) => { let b = ''; req.on('data', (c) => { b += c; }); req.on('end', () => resolve(b)); });
}

// The page's event reports must land in the order it made them. The first is held until the
// next arrives (or a second passes), so that reports made at once, which could land in any
// order, are caught every time rather than one run in many.
let recordedEvents = 0;
let releaseFirst = null;
let reportsSeen = 0;
async function onEvents(list) {
  if (++reportsSeen === 1) {
    await new Promise((resolve) => { releaseFirst = resolve; setTimeout(resolve, 1000); });
  } else if (releaseFirst) {
    setImmediate(releaseFirst);
    releaseFirst = null;
  }
  if (list.length < recordedEvents) {
    const error = `a report of ${list.length} events landed after one of ${recordedEvents}`;
    record('page-error.json', { what: 'event reports out of order', error });
    return;
  }
  recordedEvents = list.length;
  record('events.json', list);
}

const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  if (req.method === 'POST') {
    const body = JSON.parse((await readBody(req)) || 'null');
    if (url.pathname === '/page') record('page.json', body);
    if (url.pathname === '/events') await onEvents(body);
    if (url.pathname === '/answer') record('answer-' + url.searchParams.get('n') + '.json', body);
    if (url.pathname === '/page-error') record('page-error.json', body);
    res.writeHead(204);
    res.end();
    return;
  }
  if (url.pathname === '/cmd') {
    const n = url.searchParams.get('n');
    const file = path.join(stateDir, 'cmd-' + n + '.json');
    if (fs.existsSync(file)) {
      const data = fs.readFileSync(file);
      record('cmd-read-' + n + '.json', { bytes: data.length });
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(data);
    } else {
      res.writeHead(404);
      res.end();
    }
    return;
  }
  if (url.pathname === '/') {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(page);
    return;
  }
  res.writeHead(404);
  res.end();
});
server.listen(Number(process.env.VELLMAR_BS_PORT), process.env.VELLMAR_BS_HOST, () => {
  console.log('TAVRIX_HOST_READY ' + JSON.stringify({ host: '127.0.0.1', port: server.address().port }));
});
