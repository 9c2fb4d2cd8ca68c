// A stand-in for the Node.js host: it follows the host contract of the desktop program and
// nothing more. It listens where VELLMAR_BS_HOST / VELLMAR_BS_PORT say (127.0.0.1 and 0),
// prints the readiness line with the address it really got, and serves one page that talks
// to the shell through the window's invoke channel and shows the answers.
//
// The page also obeys a driver: whoever POSTs {command, args} to /call gets back the page's
// outcome of that invoke call ({ok, value} or {ok: false, error}); GET /events lists the
// shell's events the page received, GET /frames how the page's frames loaded. When
// E2E_STATE_DIR is set, the host writes its port to host.json there, so that a test finds it.
'use strict';
const http = require('http');
const fs = require('fs');
const path = require('path');

const host = process.env.VELLMAR_BS_HOST || '127.0.0.1';
const port = Number(process.env.VELLMAR_BS_PORT || 0);
const flavor = process.env.APP_FLAVOR || '';
const stateDir = process.env.E2E_STATE_DIR || '';

const page = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Ostine stand-in host</title>
<style>
  body { font: 15px/1.45 sans-serif; margin: 28px 36px; background: #f4f6fb; color: #1d2433; }
  h1 { font-size: 24px; margin: 0 0 6px; }
  .card { background: #fff; border-radius: 10px; padding: 12px 20px; margin: 12px 0;
          box-shadow: 0 1px 4px rgba(0,0,0,.12); }
  code { background: #eef1f7; padding: 1px 5px; border-radius: 4px; }
  .ok { color: #137333; } .refused { color: #b3261e; }
  li { margin: 3px 0; } ul { margin: 4px 0; padding-left: 20px; }
  iframe { width: 1px; height: 1px; border: 0; position: absolute; left: -10px; }
  canvas { display: none; }
</style></head>
<body>
  <h1>Stand-in host for flavour <code>${flavor}</code></h1>
  <div class="card">
    <p id="status">Waiting for the shell…</p>
    <ul id="calls"></ul>
  </div>
  <div class="card"><p>Events from the shell (try the View menu or Ctrl+= / Ctrl+- / Ctrl+0, Ctrl+N, Ctrl+T, Ctrl+V):</p>
    <ul id="events"><li>none yet</li></ul></div>
  <div class="card"><p>Frames of this page: <span id="frames">checking…</span></p>
    <p>Served by <code>examples/stand-in-host/server.js</code> on <code id="origin"></code>.</p></div>
  <canvas id="shot" width="120" height="60"></canvas>
<script>
  document.getElementById('origin').textContent = location.origin;
  const post = (url, body) => fetch(url, { method: 'POST', body: JSON.stringify(body) });
  let eventReports = Promise.resolve();
  function short(value) {
    const text = JSON.stringify(value);
    return text && text.length > 120 ? text.slice(0, 117) + '…' : text;
  }
  function show(list, name, outcome) {
    const li = document.createElement('li');
    li.innerHTML = '<code></code> → <span></span>';
    li.firstChild.textContent = name;
    li.lastChild.textContent = outcome.ok ? 'answered ' + short(outcome.value) : 'refused: ' + outcome.error;
    li.lastChild.className = outcome.ok ? 'ok' : 'refused';
    list.appendChild(li);
  }
  async function call(name, args) {
    try { return { ok: true, value: await window.__WEXEL__.invoke(name, args) }; }
    catch (error) { return { ok: false, error: String(error) }; }
  }

  // Frames of each kind; each that loads reports itself to this page.
  const frameKinds = {};
  window.addEventListener('message', (e) => {
    if (e.data && e.data.frameKind) frameKinds[e.data.frameKind] = 'loaded';
  });
  function addFrames() {
    const report = (kind) => '<script>parent.postMessage({ frameKind: "' + kind + '" }, "*")<' + '/script>';
    const frames = {
      'same-origin': { src: '/frame-probe?kind=same-origin' },
      'srcdoc': { srcdoc: report('srcdoc') },
      'blob': { src: URL.createObjectURL(new Blob([report('blob')], { type: 'text/html' })) },
      'data': { src: 'data:text/html,' + encodeURIComponent(report('data')) },
      'another-origin': { src: 'http://localhost:' + location.port + '/frame-probe?kind=another-origin' },
    };
    for (const [kind, attrs] of Object.entries(frames)) {
      frameKinds[kind] = 'not loaded';
      const f = document.createElement('iframe');
      Object.assign(f, attrs);
      document.body.appendChild(f);
    }
    // about:blank has no script of its own: it counts as loaded when its document is this
    // page's to write into after its load event.
    frameKinds['about:blank'] = 'not loaded';
    const blank = document.createElement('iframe');
    blank.addEventListener('load', () => {
      try {
        if (blank.contentWindow.location.href === 'about:blank' && blank.contentDocument) {
          frameKinds['about:blank'] = 'loaded';
        }
      } catch (_) {}
    });
    blank.src = 'about:blank';
    document.body.appendChild(blank);
  }

  function canvasPng() {
    const canvas = document.getElementById('shot');
    const g = canvas.getContext('2d');
    g.fillStyle = '#2b6cb0'; g.fillRect(0, 0, 120, 60);
    g.fillStyle = '#f6ad55'; g.fillRect(10, 10, 50, 40);
    return canvas.toDataURL('image/png').slice('data:image/png;base64,'.length);
  }

  const pageInstance = Math.random().toString(36).slice(2);

  // The driver loop: the next call from /next, its outcome to /result.
  async function drive() {
    for (;;) {
      let job;
      try { job = await (await fetch('/next')).json(); } catch (_) { await new Promise((r) => setTimeout(r, 200)); continue; }
      if (!job || !job.id) continue;
      // "page:" jobs are for the page itself: its size in CSS pixels (which shows the zoom) and
      // which load of the page answers, a navigation of the whole page (the page stops taking
      // jobs when asked to), a call repeated in sequence with the time of each round trip
      // in microseconds, and a number of calls started at once without waiting for them.
      let outcome;
      let stop = false;
      let navigateTo = null;
      if (job.command === 'page:metrics') {
        outcome = { ok: true, value: { innerWidth: window.innerWidth, devicePixelRatio: window.devicePixelRatio,
                                       instance: pageInstance, href: location.href } };
      } else if (job.command === 'page:navigate') {
        navigateTo = job.args.url;
        stop = !!job.args.stop;
        outcome = { ok: true, value: pageInstance };
      } else if (job.command === 'page:repeat') {
        // The page's clock may be coarse (WebKit rounds it to a millisecond), so groups of ten
        // calls are timed too.
        const micros = [];
        const groupMicros = [];
        let last;
        const start = performance.now();
        let groupStart = start;
        for (let i = 0; i < job.args.count; i++) {
          const t = performance.now();
          last = await call(job.args.command, job.args.args);
          const now = performance.now();
          micros.push(Math.round((now - t) * 1000));
          if (i % 10 === 9) { groupMicros.push(Math.round((now - groupStart) * 100)); groupStart = now; }
        }
        const totalMicros = Math.round((performance.now() - start) * 1000);
        outcome = { ok: true, value: { micros, groupMicros, totalMicros, last: short(last) } };
      } else if (job.command === 'page:start') {
        for (let i = 0; i < job.args.count; i++) call(job.args.command, job.args.args);
        outcome = { ok: true, value: job.args.count };
      } else {
        outcome = await call(job.command, job.args);
      }
      await post('/result', { id: job.id, outcome });
      // Only once the outcome is out: a page that is replaced drops its requests in flight.
      if (navigateTo !== null) location.href = navigateTo;
      if (stop) return;
    }
  }

  (async () => {
    const status = document.getElementById('status');
    if (!window.__WEXEL__) { status.textContent = 'No shell: this page is not inside the desktop window.'; return; }
    const events = document.getElementById('events');
    for (const name of ['ui:zoom-changed', 'menu:new-chat', 'menu:open-terminal', 'menu:paste']) {
      window.__WEXEL__.listen(name, (e) => {
        if (events.firstChild && events.firstChild.textContent === 'none yet') events.textContent = '';
        show(events, e.event, { ok: true, value: e.payload });
        // One report at a time, so the host hears the events in the order the page got them.
        eventReports = eventReports.then(() => post('/event', { event: e.event, payload: e.payload })).catch(() => {});
      });
    }
    status.textContent = 'Connected to the desktop shell. Command calls through the invoke channel:';
    const calls = document.getElementById('calls');
    const results = {};
    const demo = [
      ['host_capture_screenshot', { image: { pngBase64: canvasPng(), width: 120, height: 60 } }],
      ['host_read_clipboard_text'],
      ['host_read_clipboard'],
      ['host_capture_screenshot', { image: { pngBase64: 'data:image/png;base64,AAAA', width: 1, height: 1 } }],
      ['host_save_text_file', { options: ['title', 'notes.md'] }],
      ['app_release_snapshot'],
      ['python_runner_snapshot'],
      ['ui_get_zoom'],
    ];
    for (const [name, args] of demo) {
      const outcome = await call(name, args);
      results[name] = results[name] || outcome;
      show(calls, name, outcome);
    }
    addFrames();
    drive();
    await post('/shown', results);
    setTimeout(() => {
      document.getElementById('frames').textContent =
        Object.entries(frameKinds).map(([k, v]) => k + ' ' + v).join(', ');
      post('/frames', frameKinds);
    }, 1500);
  })();
</script>
</body></html>`;

const frameProbe = (kind) =>
  `<!doctype html><script>parent.postMessage({ frameKind: ${JSON.stringify(kind)} }, '*');</script>`;

// The driver's queue: calls waiting for the page, the page's waiting /next requests, and
// the callers waiting for outcomes.
const queue = [];
const pagesWaiting = [];
const callers = new Map();
const events = [];
let frames = null;
let nextId = 1;

function sendJson(res, status, value) {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(JSON.stringify(value));
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });
}

function dispatch() {
  while (queue.length && pagesWaiting.length) sendJson(pagesWaiting.shift(), 200, queue.shift());
}

const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://stand-in');
  if (req.method === 'POST') {
    const body = JSON.parse((await readBody(req)) || 'null');
    switch (url.pathname) {
      case '/shown':
        console.log('page shown in the desktop window: ' + JSON.stringify(body));
        break;
      case '/event':
        events.push(body);
        break;
      case '/frames':
        frames = body;
        break;
      case '/result': {
        const caller = callers.get(body.id);
        callers.delete(body.id);
        if (caller) sendJson(caller, 200, body.outcome);
        break;
      }
      case '/call': {
        const id = nextId++;
        callers.set(id, res);
        queue.push({ id, command: body.command, args: body.args });
        dispatch();
        return;  // answered when the page reports the outcome
      }
      default:
        res.writeHead(404);
        res.end();
        return;
    }
    res.writeHead(204);
    res.end();
    return;
  }
  switch (url.pathname) {
    case '/':
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end(page);
      return;
    case '/frame-probe':
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end(frameProbe(url.searchParams.get('kind') || ''));
      return;
    case '/next':
      pagesWaiting.push(res);
      dispatch();
      return;
    case '/events':
      sendJson(res, 200, events);
      return;
    case '/frames':
      sendJson(res, 200, frames);
      return;
    default:
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not found\n');
  }
});
server.keepAliveTimeout = 0;
server.requestTimeout = 0;

server.listen(port, host, () => {
  const addr = server.address();
  // "localhost" reaches this server too (IPv6 loopback included), as another origin.
  const v6 = http.createServer(server.listeners('request')[0]);
  v6.on('error', () => {});
  v6.listen(addr.port, '::1');
  if (stateDir) {
    fs.writeFileSync(path.join(stateDir, 'host.json.tmp'), JSON.stringify({ port: addr.port, pid: process.pid }));
    fs.renameSync(path.join(stateDir, 'host.json.tmp'), path.join(stateDir, 'host.json'));
  }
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
