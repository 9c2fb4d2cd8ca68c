// A stand-in for the Node.js host used by the launcher's tests. FAKE_HOST_MODE picks the
// behaviour; FAKE_HOST_INFO names a file where the host records what it was started with
// (argument list, working directory, environment, process ids) before it says anything.
'use strict';
const fs = require('fs');
const http = require('http');
const { spawn } = require('child_process');

const mode = process.env.FAKE_HOST_MODE || 'ready';

// Never outlive the test program that started us (TAVRIX_HOST_PARENT_PID), however long its
// test takes: a fixed time would end a slow test's host under it. Once the parent is gone, so
// is our process group. The watch also keeps a host that does nothing else running.
const parent = Number(process.env.TAVRIX_HOST_PARENT_PID || 0);
setInterval(() => {
  let there = parent > 0 && process.ppid === parent;
  try { process.kill(parent, 0); } catch (_) { there = false; }
  if (there) return;
  try { process.kill(-process.pid, 'SIGKILL'); } catch (_) {}
  process.exit(70);
}, 1000);

function say(text) { fs.writeSync(1, text + '\n'); }
function complain(text) { fs.writeSync(2, text + '\n'); }

function record(extra) {
  const info = {
    argv: process.argv,
    cwd: process.cwd(),
    pid: process.pid,
    stdin: fs.readlinkSync('/proc/self/fd/0'),
    env: process.env,
    ...extra,
  };
  fs.writeFileSync(process.env.FAKE_HOST_INFO, JSON.stringify(info));
}

// A child in our own process group, as the real host's workers are.
function startGrandchild(stdio) {
  return spawn('sleep', ['1000'], { stdio }).pid;
}

switch (mode) {
  case 'ready': {
    const server = http.createServer((req, res) => res.end('ok'));
    server.listen(0, process.env.VELLMAR_BS_HOST, () => {
      const port = server.address().port;
      record({ port });
      say('hello from host');
      complain('a warning on stderr');
      say(`TAVRIX_HOST_READY {"host":"127.0.0.1","port":${port},"pid":${process.pid}}`);
      say('TAVRIX_HOST_READY {"host":"127.0.0.1","port":1}');
    });
    break;
  }
  case 'garbled-after-ready': {
    // After readiness: bytes that are not UTF-8 on the stream FAKE_HOST_GARBLED_FD names, then
    // steady logging on both streams. A write that fails (a closed pipe) throws and ends us, as
    // it would a real host. The page answers with the number of lines written since.
    let written = 0;
    const server = http.createServer((req, res) => res.end(String(written)));
    server.listen(0, process.env.VELLMAR_BS_HOST, () => {
      const port = server.address().port;
      record({ port });
      say(`TAVRIX_HOST_READY {"host":"127.0.0.1","port":${port}}`);
      fs.writeSync(Number(process.env.FAKE_HOST_GARBLED_FD), Buffer.from([0xff, 0xfe, 0x0a]));
      setInterval(() => {
        say(`tick ${written}`);
        complain(`tock ${written}`);
        written++;
      }, 5);
    });
    break;
  }
  case 'group':
    record({ grandchild: startGrandchild('ignore') });
    say('TAVRIX_HOST_READY {"host":"127.0.0.1","port":8080}');
    break;
  case 'member-ignores-term': {
    // A worker of our group that ignores SIGTERM; we ourselves end at SIGTERM.
    const worker = spawn('sh', ['-c', 'trap "" TERM; echo set; exec sleep 1000'], { stdio: ['ignore', 'pipe', 'ignore'] });
    worker.stdout.once('data', () => {
      record({ grandchild: worker.pid });
      say('TAVRIX_HOST_READY {"host":"127.0.0.1","port":8080}');
    });
    break;
  }
  case 'long-line':
    // 1 MiB without a line feed, then the readiness line.
    record({});
    for (let i = 0; i < 16; i++) fs.writeSync(1, 'x'.repeat(65536));
    say('');
    say('TAVRIX_HOST_READY {"host":"127.0.0.1","port":8080}');
    break;
  case 'ignore-term':
    process.on('SIGTERM', () => complain('ignoring SIGTERM'));
    record({});
    say('TAVRIX_HOST_READY {"host":"127.0.0.1","port":8080}');
    break;
  case 'exit-early':
    record({});
    say('starting');
    complain('failed to start: no luck');
    process.exit(3);
    break;
  case 'store-owned':
    record({});
    say('opening the data store');
    complain('Error: StoreAlreadyOwnedError: the data store is used by process 4242');
    process.exit(1);
    break;
  case 'two-markers':
    record({});
    say('web build not found: /old');
    say('failed to start: port in use');
    say('shutting down');
    process.exit(1);
    break;
  case 'marker-pushed-out':
    record({});
    say('web build not found: /nowhere');
    for (let i = 1; i <= 40; i++) say(`line ${i}`);
    process.exit(1);
    break;
  case 'exit-held':
    // The grandchild keeps our standard output open after we are gone.
    record({ grandchild: startGrandchild(['ignore', 'inherit', 'ignore']) });
    process.exit(3);
    break;
  case 'silent':
    record({});
    break;
  case 'silent-group':
    record({ grandchild: startGrandchild('ignore') });
    break;
  case 'ready-at-term':
    // Becomes ready only when asked to stop, then ends: ready just after the exit has begun.
    process.on('SIGTERM', () => {
      say('TAVRIX_HOST_READY {"host":"127.0.0.1","port":8080}');
      process.exit(0);
    });
    record({});
    break;
  case 'bad-host':
    record({});
    say('TAVRIX_HOST_READY {"host":"::1","port":8080}');  // IPv6 without brackets
    break;
  case 'bad-line':
    record({});
    say('TAVRIX_HOST_READY {"host":"127.0.0.1"}');
    break;
  case 'not-utf8':
    record({});
    fs.writeSync(1, Buffer.from([0x66, 0xff, 0x0a]));
    break;
  case 'close-stdout':
    record({});
    fs.closeSync(1);
    break;
  default:
    complain(`unknown FAKE_HOST_MODE ${mode}`);
    process.exit(64);
}
