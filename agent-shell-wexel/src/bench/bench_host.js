// Host for the start-up benchmark. Follows the host contract; its page reports, after its
// first two animation frames (so after its first paint), the wall-clock time in ms. The host
// writes to $BENCH_STATE_DIR: ready.json (its own start and readiness times) and
// painted.json (the page's report).
'use strict';
const http = require('http');
const fs = require('fs');
const path = require('path');
const { performance } = require('perf_hooks');

const dir = process.env.BENCH_STATE_DIR;
const write = (name, value) => {
  fs.writeFileSync(path.join(dir, name + '.tmp'), JSON.stringify(value));
  fs.renameSync(path.join(dir, name + '.tmp'), path.join(dir, name));
};

const page = `<!doctype html><html><head><meta charset="utf-8"><title>bench</title>
<style>body { font: 18px sans-serif; margin: 40px; background: #fafafa; }
.card { background: #fff; border-radius: 8px; padding: 16px; margin: 12px 0; box-shadow: 0 1px 3px #0002; }</style>
</head><body><h1>Benchmark page</h1>
${Array.from({ length: 12 }, (_, i) => `<div class="card">Card ${i + 1}: some text to lay out and paint.</div>`).join('')}
<script>
requestAnimationFrame(() => requestAnimationFrame(() => {
  const t = performance.timeOrigin + performance.now();
  fetch('/painted', { method: 'POST', body: JSON.stringify({ t }) });
}));
</script></body></html>`;

const server = http.createServer((req, res) => {
  if (req.method === 'POST' && req.url === '/painted') {
    let b = '';
    req.on('data', (c) => { b += c; });
    req.on('end', () => { write('painted.json', JSON.parse(b)); res.writeHead(204); res.end(); });
    return;
  }
  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
  res.end(page);
});
server.listen(Number(process.env.VELLMAR_BS_PORT || 0), process.env.VELLMAR_BS_HOST || '127.0.0.1', () => {
  const port = server.address().port;
  write('ready.json', { start: performance.timeOrigin, ready: performance.timeOrigin + performance.now(), port });
  console.log('TAVRIX_HOST_READY ' + JSON.stringify({ host: '127.0.0.1', port }));
});
process.on('SIGTERM', () => process.exit(0));
