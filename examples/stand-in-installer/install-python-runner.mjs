// A stand-in for the Python runner installer, following its contract: the command line
//   install-python-runner.mjs --url URL --destination DIR --runner REL --progress true [--sha256 HEX]
// JSON progress and phase lines on standard output, the reason for a failure on standard
// error, exit code 0 once DIR/REL exists. It fetches a .tar.gz over http and unpacks it with
// the system's tar.
//
// STAND_IN_INSTALLER_MODE varies the behaviour for tests: "fail" (a message and code 2),
// "fail-silent" (code 1, nothing said), "no-runner" (code 0 without unpacking), "hang" (stops
// after the download with a child in its process group, until it is ended), "junk" (bad lines
// between the good ones). STAND_IN_INSTALLER_INFO names a file that gets its process ids and
// arguments. STAND_IN_INSTALLER_MIRROR, when set, is fetched from in place of the URL's own
// location (the archive's file name kept), so that the default archive comes from loopback.
import { spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const mode = process.env.STAND_IN_INSTALLER_MODE || 'normal';
setTimeout(() => process.exit(70), 60000).unref();  // never outlive a test that lost track of us

function arg(name) {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : undefined;
}
const say = (value) => fs.writeSync(1, (typeof value === 'string' ? value : JSON.stringify(value)) + '\n');
const fail = (text, code = 1) => { fs.writeSync(2, text + '\n'); process.exit(code); };

const url = arg('--url');
const destination = arg('--destination');
const runner = arg('--runner');
const sha256 = arg('--sha256');
if (process.env.STAND_IN_INSTALLER_INFO) {
  fs.writeFileSync(process.env.STAND_IN_INSTALLER_INFO, JSON.stringify({ pid: process.pid, argv: process.argv.slice(2) }));
}
if (mode === 'fail') fail('could not fetch the archive: 404 Not Found', 2);
if (mode === 'fail-silent') process.exit(1);
if (mode === 'no-runner') process.exit(0);

say({ type: 'phase', phase: 'downloading' });
if (mode === 'junk') {
  say('not json at all');
  say('[1, 2, 3]');
  say({ type: 'progress', downloaded: -5, total: 'many' });
  say({ type: 'progress', downloaded: 1.5 });
  say({ kind: 'progress' });
  fs.writeSync(1, Buffer.from([0x7b, 0xff, 0x7d, 0x0a]));  // not UTF-8: the rest of the output is not used
}

const mirror = process.env.STAND_IN_INSTALLER_MIRROR;
const source = mirror ? mirror + url.slice(url.lastIndexOf('/') + 1) : url;
http.get(source, (res) => {
  if (res.statusCode !== 200) fail(`could not fetch the archive: ${res.statusCode}`);
  const total = Number(res.headers['content-length']);
  const chunks = [];
  let downloaded = 0;
  res.on('data', (chunk) => {
    chunks.push(chunk);
    downloaded += chunk.length;
    say({ type: 'progress', downloaded, total });
  });
  res.on('end', () => {
    const archive = Buffer.concat(chunks);
    if (mode === 'hang') {
      // A worker in our own process group, which a cancel must end with us.
      const child = spawn('sleep', ['1000'], { stdio: 'ignore' });
      fs.writeFileSync(process.env.STAND_IN_INSTALLER_INFO + '.child', String(child.pid));
      say({ type: 'phase', phase: 'waiting' });
      setInterval(() => {}, 1000);
      return;
    }
    if (sha256 && createHash('sha256').update(archive).digest('hex') !== sha256) fail('checksum mismatch');
    say({ type: 'phase', phase: 'extracting' });
    fs.mkdirSync(destination, { recursive: true });
    const file = path.join(destination, '.download.tar.gz');
    fs.writeFileSync(file, archive);
    const tar = spawnSync('tar', ['-xzf', file, '-C', destination]);
    fs.rmSync(file);
    if (tar.status !== 0) fail(`could not unpack: ${tar.stderr}`);
    if (!fs.existsSync(path.join(destination, runner))) fail(`runner ${runner} is not in the archive`);
    process.exit(0);
  });
}).on('error', (err) => fail(`could not fetch the archive: ${err.message}`));
