// Stand-in host for the desktop tests. Follows the host contract (readiness line with the
// address it listens on) and serves a page that exercises the shell: command calls through
// the invoke channel, a frame of another origin, an off-origin navigation. The page reports
// back over HTTP; the host writes what it learnt as JSON files into $E2E_STATE_DIR, which the
// test reads. It also starts a grandchild in its own process group, to show that stopping the
// host's group ends it too.
'use strict';
require('./watch_parent');
const http = require('http');
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');

const stateDir = process.env.E2E_STATE_DIR;
function record(name, value) {
  fs.writeFileSync(path.join(stateDir, name + '.tmp'), JSON.stringify(value));
  fs.renameSync(path.join(stateDir, name + '.tmp'), path.join(stateDir, name));
}

// With E2E_GRANDCHILD_IGNORES_TERM set, only the group's SIGKILL ends the grandchild.
const grandchildCode = (process.env.E2E_GRANDCHILD_IGNORES_TERM ? 'process.on("SIGTERM", () => {}); ' : '') +
  'setInterval(() => {}, 1000)';
const grandchild = spawn(process.execPath, ['-e', grandchildCode], { stdio: 'ignore' });
record('pids.json', { host: process.pid, grandchild: grandchild.pid, env: {
  parent: process.env.TAVRIX_HOST_PARENT_PID, flavor: process.env.APP_FLAVOR,
  bsHost: process.env.VELLMAR_BS_HOST, bsPort: process.env.VELLMAR_BS_PORT } });

const frameResults = [];
const offOriginHits = [];

// A second server on another port: any request reaching it is a navigation that escaped.
const other = http.createServer((req, res) => {
  offOriginHits.push(req.url);
  res.writeHead(200, { 'content-type': 'text/html' });
  res.end('<!doctype html><title>escaped</title><p>escaped</p>');
});

const page = (otherPort) => `<!doctype html><html><head><meta charset="utf-8"><title>e2e host page</title>
<style>body { background: #2b6cb0; color: #fff; font: 24px sans-serif; margin: 40px; }</style></head>
<body><h1>E2E host page</h1><p id="s">running</p><script>
async function call(name, args) {
  try { return { ok: true, value: await window.__WEXEL__.invoke(name, args) }; }
  catch (e) { return { ok: false, error: String(e) }; }
}
function post(url, body) { return fetch(url, { method: 'POST', body: JSON.stringify(body) }); }
(async () => {
  const results = { hasApi: !!window.__WEXEL__, origin: location.origin, calls: {} };
  for (const name of ['app_release_snapshot', 'python_runner_snapshot', 'ui_get_zoom', 'ui_set_zoom', 'no_such_command'])
    results.calls[name] = await call(name, name === 'ui_set_zoom' ? { scale: 1.5 } : undefined);
  // A frame of another origin (same server reached as "localhost") inside the host's page.
  const f = document.createElement('iframe');
  f.src = 'http://localhost:' + location.port + '/frame';
  document.body.appendChild(f);
  await post('/results', results);
  document.getElementById('s').textContent = 'reported';
  // An off-origin navigation must not happen; the following same-origin one must.
  setTimeout(() => { location.href = 'http://127.0.0.1:${otherPort}/'; }, 300);
  setTimeout(() => { location.href = '/after-guard'; }, 900);
})();
</script></body></html>`;

const framePage = `<!doctype html><script>
window.__WEXEL__.invoke('app_release_snapshot').then(
  v => fetch('/frame-result', { method: 'POST', body: JSON.stringify({ ok: true, value: v, origin: location.origin }) }),
  e => fetch('/frame-result', { method: 'POST', body: JSON.stringify({ ok: false, error: String(e), origin: location.origin }) }));
</script>`;

const afterGuard = `<!doctype html><html><head><meta charset="utf-8"><title>after</title>
<style>body { background: #2b6cb0; color: #fff; font: 24px sans-serif; margin: 40px; }</style></head>
<body><h1>E2E host page</h1><p>navigation guard checked</p>
<script>fetch('/done', { method: 'POST', body: JSON.stringify({ href: location.href }) });</script></body></html>`;

function readBody(req) {
  return new Promise((resolve) => { let b = ''; req.on('data', (c) => { b += c; }); req.on('end', () => resolve(b)); });
}

other.listen(0, '127.0.0.1', () => {
  const otherPort = other.address().port;
  const server = http.createServer(async (req, res) => {
    const url = req.url.split('?')[0];
    if (req.method === 'POST') {
      const body = JSON.parse((await readBody(req)) || 'null');
      if (url === '/results') record('results.json', body);
      if (url === '/frame-result') frameResults.push(body);
      if (url === '/done') {
        // Give a frame that did load time to have reported; the guard's verdict is final.
        setTimeout(() => record('done.json', { after: body, offOriginHits, frameResults }), 500);
      }
      res.writeHead(204);
      res.end();
      return;
    }
    const pages = { '/': page(otherPort), '/frame': framePage, '/after-guard': afterGuard };
    if (pages[url]) {
      if (url === '/frame') frameResults.push({ loaded: true, host: req.headers.host });
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end(pages[url]);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  server.listen(Number(process.env.VELLMAR_BS_PORT), process.env.VELLMAR_BS_HOST, () => {
    const port = server.address().port;
    // IPv6 loopback too, so that "localhost" reaches this server whichever address it picks.
    const v6 = http.createServer(server.listeners('request')[0]);
    v6.on('error', () => {});
    v6.listen(port, '::1');
    console.log('some line before readiness');
    console.log('TAVRIX_HOST_READY ' + JSON.stringify({ host: '127.0.0.1', port, extra: 'ignored' }));
  });
});
