"""Helpers for the socket-level tests: start the real proxy, small loopback servers,
raw HTTP exchanges, a throw-away certificate authority, and stops of the proxy's thread
at its system calls."""

import ctypes
import os
import platform
import re
import select
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time

BIN = os.environ.get("EGRESS_PROXY_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "egress-proxy", "tavrix-egress-proxy")

WAIT = 30.0  # generous hang guard, never a speed requirement


class Proxy:
    """A running proxy; `port` from its banner, `control_port` from its stdout line."""

    def __init__(self, args, env=None, control=False, preexec_fn=None, prefix=()):
        """`prefix` is a command that ends by running the proxy in its own place (exec)."""
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.proc = subprocess.Popen([*prefix, BIN, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL, env=full_env, preexec_fn=preexec_fn)
        self.banner = self._line(self.proc.stderr)
        m = re.fullmatch(r"egress proxy on (.*):(\d+) \(native\)\n", self.banner)
        if not m:
            self.stop()
            raise AssertionError(f"no banner, got {self.banner!r}")
        self.port = int(m.group(2))
        self.control_port = None
        if control:
            line = self._line(self.proc.stdout)
            m = re.fullmatch(r"EGRESS_CONTROL_PORT=(\d+)\n", line)
            if not m:
                self.stop()
                raise AssertionError(f"no control line, got {line!r}")
            self.control_port = int(m.group(1))

    def _line(self, stream):
        ready, _, _ = select.select([stream], [], [], WAIT)
        if not ready:
            return ""
        return stream.readline().decode("utf-8", "replace")

    def stop(self):
        if self.proc.stdout.closed:
            return b"", b""
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        out, err = self.proc.stdout.read(), self.proc.stderr.read()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return out, err

    def open_fds(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def start_proxy(*args, **kw):
    return Proxy(list(args), **kw)


def connect(port, host="127.0.0.1"):
    s = socket.create_connection((host, port), timeout=WAIT)
    return s


def recv_until_close(s, limit=1 << 24):
    chunks = []
    total = 0
    while total < limit:
        try:
            data = s.recv(65536)
        except ConnectionResetError:
            break
        if not data:
            break
        chunks.append(data)
        total += len(data)
    return b"".join(chunks)


def exchange(port, request, host="127.0.0.1"):
    """Sends raw bytes and returns everything the proxy sends until it closes."""
    with connect(port, host) as s:
        s.sendall(request)
        return recv_until_close(s)


def recv_exact(s, n):
    buf = bytearray()
    while len(buf) < n:
        data = s.recv(n - len(buf))
        if not data:
            break
        buf += data
    return bytes(buf)


def recv_head(s):
    """Reads a reply head byte by byte, leaving anything after it unread."""
    buf = bytearray()
    while not buf.endswith(b"\r\n\r\n"):
        b = s.recv(1)
        if not b:
            break
        buf += b
    return bytes(buf)


def status(code, reason):
    return f"HTTP/1.1 {code} {reason}\r\ncontent-length: 0\r\n\r\n".encode()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class TcpServer:
    """A loopback server that runs `handler(conn)` on a thread per connection and keeps
    what each connection received in `received` (when the handler stores it)."""

    def __init__(self, handler, host="127.0.0.1", family=socket.AF_INET, wrap=None):
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, 0))
        self.sock.listen(1024)
        self.port = self.sock.getsockname()[1]
        self.handler = handler
        self.wrap = wrap
        self.received = []
        self.accepted = 0
        self.lock = threading.Lock()
        self.threads = []
        self.closed = False
        threading.Thread(target=self._loop, daemon=True).start()

    def _loop(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.accepted += 1
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            t.start()
            self.threads.append(t)

    def _serve(self, conn):
        try:
            if self.wrap:
                try:
                    conn = self.wrap(conn)
                except (ssl.SSLError, OSError):
                    conn.close()
                    return
            conn.settimeout(WAIT)
            self.handler(self, conn)
        except OSError:
            pass
        finally:
            conn.close()

    def record(self, data):
        with self.lock:
            self.received.append(data)

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def echo_handler(server, conn):
    got = bytearray()
    while True:
        data = conn.recv(65536)
        if not data:
            break
        got += data
        conn.sendall(data)
    server.record(bytes(got))


def http_upstream_handler(response=b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok"):
    """Reads one request (head and Content-Length body), records it, answers, closes."""

    def handler(server, conn):
        data = bytearray()
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                server.record(bytes(data))
                return
            data += chunk
        head, _, body = bytes(data).partition(b"\r\n\r\n")
        m = re.search(rb"\r\nContent-Length: (\d+)", head)
        length = int(m.group(1)) if m else 0
        while len(body) < length:
            chunk = conn.recv(65536)
            if not chunk:
                break
            body += chunk
        server.record(head + b"\r\n\r\n" + body)
        conn.sendall(response)

    return handler


class TestCA:
    """A certificate authority and a server certificate made with openssl for this run;
    nothing is kept after `cleanup`."""

    def __init__(self, names=("DNS:localhost", "IP:127.0.0.1")):
        self.dir = tempfile.mkdtemp(prefix="egress-ca-")
        d = self.dir
        run = lambda *a: subprocess.run(a, check=True, capture_output=True)
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
            "-subj", "/CN=Egress Test CA", "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.pem",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
            "-keyout", f"{d}/server.key", "-out", f"{d}/server.csr")
        with open(f"{d}/ext.cnf", "w") as f:
            f.write(f"subjectAltName={','.join(names)}\n")
        run("openssl", "x509", "-req", "-in", f"{d}/server.csr", "-CA", f"{d}/ca.pem", "-CAkey", f"{d}/ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", f"{d}/ext.cnf", "-out", f"{d}/server.pem")
        self.ca_file = f"{d}/ca.pem"
        self.cert = f"{d}/server.pem"
        self.key = f"{d}/server.key"

    def server_context(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert, self.key)
        return ctx

    def wrapper(self):
        ctx = self.server_context()
        return lambda conn: ctx.wrap_socket(conn, server_side=True)

    def trust_env(self):
        """Environment that makes OpenSSL trust only this CA."""
        return {"SSL_CERT_FILE": self.ca_file, "SSL_CERT_DIR": self.dir + "/none"}

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def wait_until(predicate, timeout=WAIT, interval=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()


# x86-64 system call numbers of the writes a test may wait for.
SYS_WRITE, SYS_WRITEV, SYS_SENDTO, SYS_SENDMSG = 1, 20, 44, 46

_PTRACE_SYSCALL, _PTRACE_DETACH = 24, 17
_PTRACE_SEIZE, _PTRACE_INTERRUPT, _PTRACE_GET_SYSCALL_INFO = 0x4206, 0x4207, 0x420E
_PTRACE_O_TRACESYSGOOD = 1
_SYSCALL_INFO_ENTRY = 1
_WALL = 0x40000000


class _SyscallInfo(ctypes.Structure):
    _fields_ = [("op", ctypes.c_uint8), ("pad", ctypes.c_uint8 * 3), ("arch", ctypes.c_uint32),
                ("instruction_pointer", ctypes.c_uint64), ("stack_pointer", ctypes.c_uint64),
                ("nr", ctypes.c_uint64), ("args", ctypes.c_uint64 * 6), ("spare", ctypes.c_uint64)]


def syscall_stops_unavailable():
    """Why SyscallStops cannot run here, or None."""
    if platform.machine() != "x86_64":
        return "system call numbers are x86-64's"
    if os.geteuid() != 0:
        return "needs root to trace the proxy"
    return None


class SyscallStops:
    """Stops one thread of a child process at the entry of each of its system calls (ptrace),
    so that a test looks at the world exactly between two of them, whatever the machine's
    speed. Only that thread stops; the process's other threads run on. A process whose
    thread makes no system call for WAIT seconds is killed, so that a test waiting for a call
    that never comes fails instead of hanging."""

    def __init__(self, tid):
        self.tid = tid
        self._libc = ctypes.CDLL(None, use_errno=True)
        self._libc.ptrace.restype = ctypes.c_long
        self._libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
        self._ptrace(_PTRACE_SEIZE, 0, _PTRACE_O_TRACESYSGOOD)
        self._ptrace(_PTRACE_INTERRUPT, 0, 0)
        self._wait()
        self.attached = True
        self._stops = 0
        self._detached = threading.Event()
        threading.Thread(target=self._guard, daemon=True).start()

    def _guard(self):
        seen = -1
        while not self._detached.wait(WAIT):
            if self._stops == seen:
                os.kill(self.tid, signal.SIGKILL)
                return
            seen = self._stops

    def _ptrace(self, request, addr, data):
        if self._libc.ptrace(request, self.tid, addr, data) == -1:
            err = ctypes.get_errno()
            raise OSError(err, f"ptrace({request:#x}): {os.strerror(err)}")

    def _wait(self):
        _, status = os.waitpid(self.tid, _WALL)
        if os.WIFEXITED(status) or os.WIFSIGNALED(status):
            self.attached = False
            raise ProcessLookupError(f"traced thread {self.tid} ended")
        return status

    def next_entry(self):
        """Lets the thread run to the entry of its next system call: (number, arguments)."""
        signal_to_pass = 0
        while True:
            self._ptrace(_PTRACE_SYSCALL, 0, signal_to_pass)
            status = self._wait()
            stop, signal_to_pass = os.WSTOPSIG(status), 0
            if stop == signal.SIGTRAP | 0x80:
                self._stops += 1
                info = _SyscallInfo()
                self._ptrace(_PTRACE_GET_SYSCALL_INFO, ctypes.sizeof(info), ctypes.addressof(info))
                if info.op == _SYSCALL_INFO_ENTRY:
                    return info.nr, list(info.args)
            elif status >> 16 == 0:
                signal_to_pass = stop  # a signal on its way to the thread, not a stop of ours

    def detach(self):
        self._detached.set()
        if self.attached:
            self.attached = False
            self._ptrace(_PTRACE_DETACH, 0, 0)


def fd_target(pid, fd):
    try:
        return os.readlink(f"/proc/{pid}/fd/{fd}")
    except OSError:
        return None


def tcp_socket_fd(pid, local_port):
    """The descriptor of process `pid` for its IPv4 TCP socket bound to `local_port`."""
    with open(f"/proc/{pid}/net/tcp") as f:
        rows = [line.split() for line in f.readlines()[1:]]
    inodes = {row[9] for row in rows if int(row[1].split(":")[1], 16) == local_port}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        if fd_target(pid, fd) in {f"socket:[{inode}]" for inode in inodes}:
            return int(fd)
    return None
