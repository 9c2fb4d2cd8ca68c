// Serves the files of one directory on 127.0.0.1 for the installer tests; prints its port.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const root = process.argv[2];
setTimeout(() => process.exit(70), 120000).unref();
const server = http.createServer((req, res) => {
  const file = path.join(root, path.normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)));
  if (!file.startsWith(root) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
    res.writeHead(404).end();
    return;
  }
  const body = fs.readFileSync(file);
  res.writeHead(200, { 'content-length': body.length });
  // Several writes, so that the installer sees several progress steps.
  const step = Math.ceil(body.length / 8);
  let at = 0;
  const next = () => {
    if (at >= body.length) return res.end();
    res.write(body.subarray(at, at + step), next);
    at += step;
  };
  next();
});
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
