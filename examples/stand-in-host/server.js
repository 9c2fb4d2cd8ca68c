// A stand-in for the Node.js host: it follows the host contract of the desktop program and
// nothing more. It listens where VELLMAR_BS_HOST / VELLMAR_BS_PORT say (127.0.0.1 and 0),
// prints the readiness line with the address it really got, and serves one page that talks
// to the shell through the window's invoke channel and shows the answers.
'use strict';
const http = require('http');

const host = process.env.VELLMAR_BS_HOST || '127.0.0.1';
const port = Number(process.env.VELLMAR_BS_PORT || 0);
const flavor = process.env.APP_FLAVOR || '';

const page = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Ostine stand-in host</title>
<style>
  body { font: 16px/1.5 sans-serif; margin: 40px; background: #f4f6fb; color: #1d2433; }
  h1 { font-size: 28px; margin: 0 0 8px; }
  .card { background: #fff; border-radius: 10px; padding: 20px 24px; margin: 16px 0;
          box-shadow: 0 1px 4px rgba(0,0,0,.12); }
  code { background: #eef1f7; padding: 1px 5px; border-radius: 4px; }
  .ok { color: #137333; } .refused { color: #b3261e; }
  li { margin: 6px 0; }
</style></head>
<body>
  <h1>Stand-in host for flavour <code>${flavor}</code></h1>
  <div class="card">
    <p id="status">Waiting for the shell…</p>
    <ul id="calls"></ul>
  </div>
  <div class="card"><p>This page is served by <code>examples/stand-in-host/server.js</code> on
  <code id="origin"></code>.</p></div>
<script>
  document.getElementById('origin').textContent = location.origin;
  const calls = document.getElementById('calls');
  function show(name, outcome) {
    const li = document.createElement('li');
    li.innerHTML = '<code></code> → <span></span>';
    li.firstChild.textContent = name;
    li.lastChild.textContent = outcome.ok ? 'answered ' + JSON.stringify(outcome.value) : 'refused: ' + outcome.error;
    li.lastChild.className = outcome.ok ? 'ok' : 'refused';
    calls.appendChild(li);
  }
  async function call(name, args) {
    try { return { ok: true, value: await window.__WEXEL__.invoke(name, args) }; }
    catch (error) { return { ok: false, error: String(error) }; }
  }
  (async () => {
    const status = document.getElementById('status');
    if (!window.__WEXEL__) { status.textContent = 'No shell: this page is not inside the desktop window.'; return; }
    status.textContent = 'Connected to the desktop shell. Command calls through the invoke channel:';
    const results = {};
    for (const name of ['app_release_snapshot', 'python_runner_snapshot', 'ui_get_zoom']) {
      results[name] = await call(name);
      show(name, results[name]);
    }
    await fetch('/shown', { method: 'POST', body: JSON.stringify(results) });
  })();
</script>
</body></html>`;

const server = http.createServer((req, res) => {
  if (req.method === 'POST' && req.url === '/shown') {
    let body = '';
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => {
      console.log('page shown in the desktop window: ' + body);
      res.writeHead(204);
      res.end();
    });
    return;
  }
  if (req.method === 'GET' && (req.url === '/' || req.url.startsWith('/?'))) {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(page);
    return;
  }
  res.writeHead(404, { 'content-type': 'text/plain' });
  res.end('not found\n');
});

server.listen(port, host, () => {
  const addr = server.address();
  console.log('TAVRIX_HOST_READY ' + JSON.stringify({ host: addr.address, port: addr.port }));
});

// The desktop program stops the host through its process group; should it vanish without
// doing so, the host ends too instead of outliving it.
const parent = Number(process.env.TAVRIX_HOST_PARENT_PID || 0);
if (parent > 0) {
  setInterval(() => {
    try { process.kill(parent, 0); } catch (_) { process.exit(0); }
  }, 1000).unref();
}
process.on('SIGTERM', () => process.exit(0));
