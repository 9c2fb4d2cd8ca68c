// Stand-in host for the update tests. Its page listens to `app-update-state`, then runs the
// commands that the test drops into $E2E_STATE_DIR as cmd-<n>.json ({"command": name}), one
// after another, and reports each answer (answer-<n>.json) and every event seen so far
// (events.json). page.json says that the page is listening.
'use strict';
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
function post(url, body) { return fetch(url, { method: 'POST', body: JSON.stringify(body) }); }
window.__WEXEL__.listen('app-update-state', (e) => { events.push(e.payload); post('/events', events); });
(async () => {
  await post('/page', { listening: true });
  for (let n = 1; ; n++) {
    let cmd = null;
    while (!cmd) {
      const r = await fetch('/cmd?n=' + n);
      if (r.status === 200) cmd = await r.json(); else await new Promise((ok) => setTimeout(ok, 100));
    }
    let answer;
    try { answer = { ok: true, value: await window.__WEXEL__.invoke(cmd.command) }; }
    catch (e) { answer = { ok: false, error: String(e) }; }
    await post('/answer?n=' + n, answer);
  }
})();
</script></body></html>`;

function readBody(req) {
  return new Promise((resolve) => { let b = ''; req.on('data', (c) => { b += c; }); req.on('end', () => resolve(b)); });
}

const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  if (req.method === 'POST') {
    const body = JSON.parse((await readBody(req)) || 'null');
    if (url.pathname === '/page') record('page.json', body);
    if (url.pathname === '/events') record('events.json', body);
    if (url.pathname === '/answer') record('answer-' + url.searchParams.get('n') + '.json', body);
    res.writeHead(204);
    res.end();
    return;
  }
  if (url.pathname === '/cmd') {
    const file = path.join(stateDir, 'cmd-' + url.searchParams.get('n') + '.json');
    if (fs.existsSync(file)) {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(fs.readFileSync(file));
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
