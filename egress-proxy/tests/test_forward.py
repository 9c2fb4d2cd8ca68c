"""Credential-injecting forwarding against local plain and TLS upstreams, and the
record file."""

import json
import os
import random
import re
import resource
import shutil
import socket
import subprocess
import tempfile
import threading
import unittest

from proxyutil import (SYS_SENDMSG, SYS_SENDTO, SYS_WRITE, SYS_WRITEV, WAIT, SyscallStops, TcpServer, TestCA,
                       connect, echo_handler, exchange, fd_target, free_port, http_upstream_handler, recv_exact,
                       recv_head, recv_until_close, start_proxy, status, syscall_stops_unavailable, tcp_socket_fd,
                       wait_until)

SECRET = "s3cret-Value"
RESPONSE = b"HTTP/1.1 201 Created\r\nX-Up: 1\r\ncontent-length: 5\r\n\r\nhello"


def counting_upstream_handler(server, conn):
    """Reads one request, keeps only its body's length, and answers."""
    data = bytearray()
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return
        data += chunk
    head, _, rest = bytes(data).partition(b"\r\n\r\n")
    length = int(re.search(rb"\r\nContent-Length: (\d+)", head).group(1))
    got = len(rest)
    while got < length:
        chunk = conn.recv(1 << 20)
        if not chunk:
            break
        got += len(chunk)
    server.record(got)
    conn.sendall(RESPONSE)


def peak_kib(proxy):
    with open(f"/proc/{proxy.proc.pid}/status") as f:
        return int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1))


def expected_record(method, path, body):
    """The record line, made independently of the proxy: Python's lossy UTF-8 decoding also
    replaces each maximal ill-formed subpart, and its JSON writer escapes the same characters."""
    return json.dumps({"body": body.decode("utf-8", "replace"), "body_bytes": len(body), "method": method,
                       "path": path}, ensure_ascii=False, separators=(",", ":")).encode() + b"\n"


def assert_same_lines(test, got, expected):
    """Compares record files of large lines, naming the first difference instead of a diff of
    megabytes."""
    if got == expected:
        return
    at = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b), min(len(got), len(expected)))
    test.fail(f"{len(got)} bytes recorded, {len(expected)} expected; first difference at byte {at}: "
              f"{got[at:at + 40]!r} instead of {expected[at:at + 40]!r}")


def post(port, path, body):
    """Sends a POST of `body` for the plain upstream and returns the reply."""
    return exchange(port, f"POST http://localhost{path} HTTP/1.1\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body)


def plain_proxy(upstream_port, *extra, host="LocalHost", env=None, **kw):
    return start_proxy("--bind", "127.0.0.1:0", "--allow", "unused.test",
                       "--inject-host", host, "--inject-secret-env", "INJECT_SECRET",
                       "--inject-scheme", "http", "--inject-port", str(upstream_port), *extra,
                       env={"INJECT_SECRET": SECRET, **(env or {})}, **kw)


class PlainForwarding(unittest.TestCase):
    def setUp(self):
        self.upstream = TcpServer(http_upstream_handler(RESPONSE))
        self.addCleanup(self.upstream.close)
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.record = os.path.join(self.tmp.name, "new", "dir", "requests.jsonl")
        self.proxy = plain_proxy(self.upstream.port, "--record-requests", self.record)
        self.addCleanup(self.proxy.stop)

    def forwarded(self, request):
        """Sends `request`, checks the relayed response and returns what the upstream got."""
        before = len(self.upstream.received)
        self.assertEqual(exchange(self.proxy.port, request), RESPONSE)
        self.assertTrue(wait_until(lambda: len(self.upstream.received) > before))
        return self.upstream.received[-1]

    def test_rewritten_heads(self):
        tail = f"Authorization: {SECRET}\r\nConnection: close\r\n\r\n".encode()
        cases = [
            (b"GET http://LOCALHOST/api/x?y=1#f HTTP/1.0\r\nHost: evil\r\nAuthorization: client\r\n"
             b"aUTHORIZATION : c2\r\nX-Trace:abc\r\nConnection: keep-alive\r\nProxy-Authorization: x\r\n"
             b"Keep-Alive: 5\r\nTE: trailers\r\nUpgrade: h2\r\nExpect: 100-continue\r\nProxy-Connection: x\r\n"
             b"Trailer: x\r\nTransfer-Encoding: gzip\r\n  Accept  :  */*  \r\nAccept: again\r\n\r\n",
             b"GET /api/x?y=1#f HTTP/1.1\r\nHost: LocalHost\r\nX-Trace: abc\r\nAccept: */*\r\nAccept: again\r\n" + tail),
            (b"post http://localhost HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: +7\r\n\r\n1234567EXTRA",
             b"post / HTTP/1.1\r\nHost: LocalHost\r\nContent-Length: 7\r\n" + tail + b"1234567"),
            (b"GET http://localhost:8080/ HTTP/2\r\nContent-Length: 0\r\n\r\n",
             b"GET / HTTP/1.1\r\nHost: LocalHost\r\n" + tail),
            (b"PUT http://[localhost]:1/a/b HTTP/1.1\r\nX-Bin: a\xffb\r\n\r\n",
             b"PUT /a/b HTTP/1.1\r\nHost: LocalHost\r\nX-Bin: a\xef\xbf\xbdb\r\n" + tail),
            (b"GET http://localhost/caf\xc3\xa9 HTTP/1.1\r\n\r\n",
             b"GET /caf\xc3\xa9 HTTP/1.1\r\nHost: LocalHost\r\n" + tail),
        ]
        for request, expected in cases:
            with self.subTest(request=request):
                self.assertEqual(self.forwarded(request), expected)

    def test_refusals(self):
        forbidden, bad = status(403, "Forbidden"), status(400, "Bad Request")
        cases = [
            (b"GET https://localhost/ HTTP/1.1\r\n\r\n", forbidden),
            (b"GET /origin-form HTTP/1.1\r\nHost: localhost\r\n\r\n", forbidden),
            (b"GET HTTP://localhost/ HTTP/1.1\r\n\r\n", forbidden),
            (b"GET http://user@localhost/ HTTP/1.1\r\n\r\n", forbidden),
            (b"GET http://localhost:/ HTTP/1.1\r\n\r\n", forbidden),
            (b"GET http://other.test/ HTTP/1.1\r\n\r\n", forbidden),
            (b"GET http://localhost.evil/ HTTP/1.1\r\n\r\n", forbidden),
            (b"GET http://[localhost/ HTTP/1.1\r\n\r\n", forbidden),
            (b"GET http:///x HTTP/1.1\r\n\r\n", forbidden),
            (b"GET http://localhost/ HTTP/1.1\r\nContent-Length: abc\r\n\r\n", bad),
            (b"GET http://localhost/ HTTP/1.1\r\nContent-Length: -1\r\n\r\n", bad),
            (b"GET http://localhost/ HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", bad),
            (b"GET http://localhost/ HTTP/1.1\r\nNoColonHere\r\n\r\n", bad),
            (b"GET http://localhost/ HTTP/1.1\r\nTransfer-Encoding\0: chunked\r\nContent-Length: 1\r\n\r\nx", bad),
            (b"GET http://localhost/ HTTP/1.1\r\nTransfer-Encoding\x01: chunked\r\nContent-Length: 1\r\n\r\nx", bad),
            (b"GET http://localhost/ HTTP/1.1\r\nTransfer Encoding: chunked\r\nContent-Length: 1\r\n\r\nx", bad),
            (b"GET http://localhost/ HTTP/1.1\r\nX-A\x7f: 1\r\n\r\n", bad),
            # Methods go upstream as sent, values as trimmed: no control bytes in either.
            (b"G\x01T http://localhost/ HTTP/1.1\r\n\r\n", bad),
            (b"GET\t/admin http://localhost/ HTTP/1.1\r\n\r\n", bad),
            (b" http://localhost/ HTTP/1.1\r\n\r\n", bad),
            # A target goes upstream as sent too: a tab splits it for many upstreams.
            (b"GET http://localhost/a\x01b HTTP/1.1\r\n\r\n", bad),
            (b"GET http://localhost/a\tb HTTP/1.1\r\n\r\n", bad),
            (b"GET http://localhost/a\x0bb HTTP/1.1\r\n\r\n", bad),
            (b"GET http://localhost/\x1b[2J HTTP/1.1\r\n\r\n", bad),
            (b"GET http://localhost/a\x7f HTTP/1.1\r\n\r\n", bad),
            # A target that is never forwarded is refused as such, control bytes or not.
            (b"GET /a\x01b HTTP/1.1\r\n\r\n", forbidden),
            (b"GET /a\rb\0 HTTP/1.1\r\n\r\n", forbidden),
            (b"GET https://localhost/a\x01b HTTP/1.1\r\n\r\n", forbidden),
            (b"GET http://other.test/a\tb HTTP/1.1\r\n\r\n", forbidden),
            (b"G\x01T /a HTTP/1.1\r\nX-A: \x1b[2J\r\n\r\n", forbidden),
            (b"GET http://localhost/ HTTP/1.1\r\nX-A: a\x01b\r\n\r\n", bad),
            (b"GET http://localhost/ HTTP/1.1\r\nX-A: \x1b[2J\r\n\r\n", bad),
            (b"GET http://localhost/ HTTP/1.1\r\nX-A: a\x7f\r\n\r\n", bad),
            (b"GET http://localhost/ HTTP/1.1\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n",
             status(501, "Not Implemented")),
        ]
        for request, expected in cases:
            with self.subTest(request=request):
                self.assertEqual(exchange(self.proxy.port, request), expected)
        self.assertEqual(self.upstream.accepted, 0)
        self.assertFalse(os.path.exists(self.record))

    def test_record_lines(self):
        self.forwarded(b"POST http://localhost/r?q=\"1\" HTTP/1.1\r\nContent-Length: 3\r\n\r\n\xff\xff\xff")
        self.forwarded(b"post http://localhost/e HTTP/1.1\r\nContent-Length: 12\r\n\r\n\"\\\b\t\n\f\r\x01\xc3\xa9/\x7f")
        self.forwarded(b"GET http://localhost HTTP/1.1\r\n\r\n")
        with open(self.record, "rb") as f:
            data = f.read()
        self.assertEqual(data,
                         '{"body":"\ufffd\ufffd\ufffd","body_bytes":3,"method":"POST","path":"/r?q=\\"1\\""}\n'
                         '{"body":"\\"\\\\\\b\\t\\n\\f\\r\\u0001\u00e9/\x7f","body_bytes":12,"method":"post","path":"/e"}\n'
                         '{"body":"","body_bytes":0,"method":"GET","path":"/"}\n'.encode())
        for line in data.splitlines():
            self.assertEqual(list(json.loads(line)), ["body", "body_bytes", "method", "path"])
        self.assertNotIn(SECRET.encode(), data)

    @unittest.skipIf(os.environ.get("EGRESS_PROXY_SANITIZED") == "1", "sanitizer allocators keep freed memory")
    def test_large_recorded_body_costs_about_one_copy(self):
        size = 64 << 20
        upstream = TcpServer(counting_upstream_handler)
        self.addCleanup(upstream.close)
        record = os.path.join(self.tmp.name, "large.jsonl")
        with plain_proxy(upstream.port, "--record-requests", record) as p:
            before = peak_kib(p)
            with connect(p.port) as s:
                s.sendall(f"POST http://localhost/big HTTP/1.1\r\nContent-Length: {size}\r\n\r\n".encode())
                chunk = (b"x" * 1023 + b"\n") * 1024
                for _ in range(size // len(chunk)):
                    s.sendall(chunk)
                self.assertEqual(recv_until_close(s), RESPONSE)
            growth = (peak_kib(p) - before) * 1024
        self.assertEqual(upstream.received, [size])
        self.assertEqual(os.path.getsize(record), size + size // 1024 + len('{"body":"","body_bytes":67108864,'
                                                                         '"method":"POST","path":"/big"}\n'))
        # The body copy and a piece of its line at a time; never several copies.
        self.assertLess(growth, 1.5 * size)

    @unittest.skipIf(syscall_stops_unavailable(), syscall_stops_unavailable())
    def test_other_connections_run_while_a_line_is_written(self):
        # A byte sent into a tunnel once the line has begun must go out to the tunnel's target
        # while most of the line is still to come: the line's making and writing leave the
        # scheduler thread free between pieces. The thread is stopped at each of its system
        # calls, so the test sees how much of the line was written when the byte went out.
        target = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(target.close)
        target.settimeout(WAIT)
        body = random.Random(3).randbytes(8 << 20)
        expected = expected_record("POST", "/big", body)
        record = os.path.realpath(self.record)
        with plain_proxy(self.upstream.port, "--record-requests", record,
                         "--allow", f"127.0.0.1:{target.getsockname()[1]}") as p, connect(p.port) as tunnel:
            tunnel.sendall(f"CONNECT 127.0.0.1:{target.getsockname()[1]} HTTP/1.1\r\n\r\n".encode())
            self.assertIn(b" 200 ", recv_head(tunnel))
            far, _ = target.accept()
            self.addCleanup(far.close)
            to_target = tcp_socket_fd(p.proc.pid, far.getpeername()[1])
            self.assertIsNotNone(to_target)

            replies = []
            stops = SyscallStops(p.proc.pid)
            try:
                poster = threading.Thread(target=lambda: replies.append(post(p.port, "/big", body)))
                poster.start()
                written, sent, written_when_relayed = 0, False, None
                while written < len(expected):
                    number, args = stops.next_entry()
                    if number == SYS_WRITE and fd_target(p.proc.pid, args[0]) == record:
                        if not sent:
                            tunnel.sendall(b"p")
                            sent = True
                        written += args[2]
                    elif (number in (SYS_WRITE, SYS_WRITEV, SYS_SENDTO, SYS_SENDMSG) and args[0] == to_target
                          and sent and written_when_relayed is None):
                        written_when_relayed = written
            finally:
                stops.detach()
            poster.join()
            self.assertEqual(far.recv(1), b"p")
        self.assertEqual(replies, [RESPONSE])
        with open(record, "rb") as f:
            assert_same_lines(self, f.read(), expected)
        self.assertIsNotNone(written_when_relayed, "the byte went to the target only after the line")
        self.assertLess(written_when_relayed, len(expected) // 2)

    def test_lines_recorded_at_once_stay_whole(self):
        # Each line goes out in pieces with other connections served in between; lines of
        # requests recorded at the same time must neither interleave nor lose a byte.
        rng = random.Random(5)
        bodies = [rng.randbytes(3 << 20) for _ in range(4)]
        replies = []
        threads = [threading.Thread(target=lambda i=i: replies.append(post(self.proxy.port, f"/{i}", bodies[i])))
                   for i in range(len(bodies))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(replies, [RESPONSE] * len(bodies))
        with open(self.record, "rb") as f:
            lines = f.read().splitlines(keepends=True)
        expected = sorted(expected_record("POST", f"/{i}", b) for i, b in enumerate(bodies))
        # In path order, since the order of the requests is not known.
        assert_same_lines(self, b"".join(sorted(lines)), b"".join(expected))

    def test_client_ending_body_early_sends_nothing_back(self):
        with connect(self.proxy.port) as s:
            s.sendall(b"POST http://localhost/ HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + b"x" * 50)
            s.shutdown(socket.SHUT_WR)
            self.assertEqual(recv_until_close(s), b"")
        self.assertFalse(os.path.exists(self.record))

    def test_client_copy_of_an_unnamed_credential_header_is_dropped(self):
        with plain_proxy(self.upstream.port, "--inject-header", "") as p:
            self.assertEqual(exchange(p.port, b"GET http://localhost/ HTTP/1.1\r\n: mine\r\nX-A: a\tb\r\n\r\n"),
                             RESPONSE)
            self.assertTrue(wait_until(lambda: self.upstream.received))
        self.assertEqual(self.upstream.received[0], b"GET / HTTP/1.1\r\nHost: LocalHost\r\nX-A: a\tb\r\n: "
                                                    + SECRET.encode() + b"\r\nConnection: close\r\n\r\n")

    def test_unopenable_record_path_does_not_stop_forwarding(self):
        with plain_proxy(self.upstream.port, "--record-requests", self.tmp.name) as p:
            self.assertEqual(exchange(p.port, b"GET http://localhost/ HTTP/1.1\r\n\r\n"), RESPONSE)

    def size_limited_proxy(self, limit=1 << 20):
        return plain_proxy(self.upstream.port, "--record-requests", self.record,
                           preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))

    def test_file_size_limit_costs_the_line_not_the_proxy(self):
        with self.size_limited_proxy() as p:
            assert_lines_that_do_not_fit_left_out(self, p, self.upstream, self.record)

    @unittest.skipIf(syscall_stops_unavailable(), syscall_stops_unavailable())
    def test_outside_truncation_never_pads_the_file_with_zero_bytes(self):
        # Rotation by copy and truncate empties the file under the proxy. Cutting a failed line
        # back to where it began would then fill the file up to that point with zero bytes. The
        # proxy's thread is stopped at each system call, so the truncation lands exactly after
        # the line's last write failed and before the proxy looks at the file to cut it.
        record = os.path.realpath(self.record)
        small, large, failing = b"first", b"x" * (100 << 10), b"y" * (2 << 20)
        with self.size_limited_proxy() as p:
            self.assertEqual(post(p.port, "/0", small), RESPONSE)
            os.truncate(record, 0)  # between lines
            self.assertEqual(post(p.port, "/1", large), RESPONSE)
            with open(record, "rb") as f:
                self.assertEqual(f.read(), expected_record("POST", "/1", large))

            replies = []
            stops = SyscallStops(p.proc.pid)
            try:
                poster = threading.Thread(target=lambda: replies.append(post(p.port, "/2", failing)))
                poster.start()
                writing = False
                while True:
                    number, args = stops.next_entry()
                    on_record = fd_target(p.proc.pid, args[0]) == record
                    if number == SYS_WRITE and on_record:
                        writing = True
                    elif writing and on_record:
                        # The first other call on the file after the line's writes: the line,
                        # larger than the limit, has failed, and this call begins its cut.
                        os.truncate(record, 0)
                        break
            finally:
                stops.detach()
            poster.join()
            self.assertEqual(replies, [RESPONSE])
            self.assertEqual(os.path.getsize(record), 0)

            self.assertEqual(post(p.port, "/3", b"after"), RESPONSE)
            with open(record, "rb") as f:
                data = f.read()
            self.assertEqual(data, expected_record("POST", "/3", b"after"))
            _, err = p.stop()
        self.assertEqual(err, b"")

    def test_fifo_at_the_record_path_is_left_alone_and_holds_up_nothing(self):
        # Opening a FIFO for writing waits for a reader, and writing to it for the reader to
        # read: either would hold every connection of the proxy. Only a regular file is a
        # record file; anything else is a path that cannot be opened.
        fifo = os.path.join(self.tmp.name, "record.pipe")
        os.mkfifo(fifo)
        echo = TcpServer(echo_handler)
        self.addCleanup(echo.close)
        with plain_proxy(self.upstream.port, "--record-requests", fifo, "--allow", f"127.0.0.1:{echo.port}",
                         "--control-token-env", "CTRL", env={"CTRL": "tok"}, control=True) as p, \
                connect(p.port) as tunnel:
            tunnel.sendall(f"CONNECT 127.0.0.1:{echo.port} HTTP/1.1\r\n\r\n".encode())
            self.assertIn(b" 200 ", recv_head(tunnel))
            for with_reader in (False, True):
                if with_reader:
                    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
                    self.addCleanup(os.close, reader)
                with self.subTest(with_reader=with_reader):
                    self.assertEqual(post(p.port, "/p", b"abc"), RESPONSE)
                    tunnel.sendall(b"still echoing")
                    self.assertEqual(recv_exact(tunnel, 13), b"still echoing")
                    with connect(p.port) as another:
                        another.sendall(f"CONNECT 127.0.0.1:{echo.port} HTTP/1.1\r\n\r\n".encode())
                        self.assertIn(b" 200 ", recv_head(another))
                    control = exchange(p.control_port, b"POST /allow HTTP/1.1\r\nAuthorization: Bearer tok\r\n"
                                                       b"Content-Length: 18\r\n\r\n{\"host\": \"a.test\"}")
                    self.assertTrue(control.startswith(b"HTTP/1.1 200 OK\r\n"), control)
                    if with_reader:
                        self.assertEqual(os.read(reader, 1 << 16), b"")  # never opened for writing
        self.assertEqual(len(self.upstream.received), 2)

    def test_unreachable_upstream_gets_502(self):
        with plain_proxy(free_port(), "--connect-timeout", "5") as p:
            self.assertEqual(exchange(p.port, b"GET http://localhost/ HTTP/1.1\r\n\r\n"), status(502, "Bad Gateway"))


def assert_lines_that_do_not_fit_left_out(test, proxy, upstream, record):
    """Records a small line, two that do not fit in what is left, and two small ones: all five
    are forwarded, the file holds the three small lines, and standard error stays empty."""
    bodies = [b"first", b"x" * (3 << 20), random.Random(7).randbytes(700 << 10), b"after", b'"last"\n']
    for i, body in enumerate(bodies):
        test.assertEqual(post(proxy.port, f"/{i}", body), RESPONSE)
    test.assertEqual([r.endswith(body) for r, body in zip(upstream.received, bodies)], [True] * 5)
    with open(record, "rb") as f:
        data = f.read()
    test.assertEqual(data, b"".join(expected_record("POST", f"/{i}", bodies[i]) for i in (0, 3, 4)))
    for line in data.splitlines():
        json.loads(line)
    _, err = proxy.stop()
    test.assertEqual(err, b"")


def small_file_system_unavailable():
    """Why the proxy cannot be given a small file system of its own here, or None."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return "needs root and unshare to mount a file system in a mount namespace"
    with tempfile.TemporaryDirectory() as d:
        probe = subprocess.run(["unshare", "-m", "--propagation", "private", "mount", "-t", "tmpfs", "probe", d],
                               capture_output=True, text=True)
    return f"cannot mount a tmpfs: {probe.stderr.strip()}" if probe.returncode else None


@unittest.skipIf(small_file_system_unavailable(), small_file_system_unavailable())
class RecordFileOnAFullDisk(unittest.TestCase):
    """The record file on a 1 MiB file system that the proxy alone sees (its own mount namespace);
    the test reaches it through /proc/PID/root."""

    def setUp(self):
        self.upstream = TcpServer(http_upstream_handler(RESPONSE))
        self.addCleanup(self.upstream.close)
        self.dir = tempfile.mkdtemp(prefix="egress-full-")
        self.addCleanup(os.rmdir, self.dir)
        mount = ["unshare", "-m", "--propagation", "private", "--", "sh", "-c",
                 'mount -t tmpfs -o size=1m egress-record "$1" && shift && exec "$@"', "sh", self.dir]
        self.proxy = plain_proxy(self.upstream.port, "--record-requests", f"{self.dir}/requests.jsonl", prefix=mount)
        self.addCleanup(self.proxy.stop)
        self.record = f"/proc/{self.proxy.proc.pid}/root{self.dir}/requests.jsonl"

    def test_a_line_that_does_not_fit_is_left_out_whole(self):
        assert_lines_that_do_not_fit_left_out(self, self.proxy, self.upstream, self.record)


class TlsForwarding(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ca = TestCA(names=("DNS:localhost",))
        cls.other_ca = TestCA(names=("DNS:localhost",))

    @classmethod
    def tearDownClass(cls):
        cls.ca.cleanup()
        cls.other_ca.cleanup()

    def setUp(self):
        self.upstream = TcpServer(http_upstream_handler(RESPONSE), wrap=self.ca.wrapper())
        self.addCleanup(self.upstream.close)

    def tls_proxy(self, trusted_ca, host="localhost", header="X-Api-Key"):
        return start_proxy("--bind", "127.0.0.1:0", "--allow", "unused.test", "--inject-host", host,
                           "--inject-secret-env", "K", "--inject-port", str(self.upstream.port),
                           "--inject-header", header, env={"K": SECRET, **trusted_ca.trust_env()})

    def test_forwarded_over_tls_with_custom_header(self):
        with self.tls_proxy(self.ca) as p:
            reply = exchange(p.port, b"PATCH http://localhost/v1 HTTP/1.1\r\nx-api-key: mine\r\n"
                                     b"Authorization: kept\r\nContent-Length: 2\r\n\r\nhi")
            self.assertEqual(reply, RESPONSE)
            self.assertTrue(wait_until(lambda: self.upstream.received))
            self.assertEqual(self.upstream.received[0],
                             b"PATCH /v1 HTTP/1.1\r\nHost: localhost\r\nAuthorization: kept\r\nContent-Length: 2\r\n"
                             b"X-Api-Key: " + SECRET.encode() + b"\r\nConnection: close\r\n\r\nhi")

    def test_trust_store_read_once_and_every_connection_checked(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        trust = os.path.join(tmp.name, "trust.pem")
        shutil.copy(self.other_ca.ca_file, trust)
        contexts = [self.ca.server_context()]
        upstream = TcpServer(http_upstream_handler(RESPONSE),
                             wrap=lambda conn: contexts[0].wrap_socket(conn, server_side=True))
        self.addCleanup(upstream.close)
        env = {"K": SECRET, "SSL_CERT_FILE": trust, "SSL_CERT_DIR": tmp.name + "/none"}
        request = b"GET http://localhost/ HTTP/1.1\r\n\r\n"
        with start_proxy("--bind", "127.0.0.1:0", "--allow", "unused.test", "--inject-host", "localhost",
                         "--inject-secret-env", "K", "--inject-port", str(upstream.port), env=env) as p:
            # Read at the first TLS request, not at start-up...
            shutil.copy(self.ca.ca_file, trust)
            self.assertEqual(exchange(p.port, request), RESPONSE)
            # ...and kept: a changed file no longer matters.
            shutil.copy(self.other_ca.ca_file, trust)
            self.assertEqual(exchange(p.port, request), RESPONSE)
            # Each connection still checks the chain it is shown.
            contexts[0] = self.other_ca.server_context()
            self.assertEqual(exchange(p.port, request), status(502, "Bad Gateway"))
            self.assertEqual(len(upstream.received), 2)

    def test_rejected_certificates_get_no_forwarding(self):
        # A chain from a CA the trust store lacks, and a certificate for another name.
        for ca, host in [(self.other_ca, "localhost"), (self.ca, "127.0.0.1")]:
            with self.subTest(host=host), self.tls_proxy(ca, host=host) as p:
                request = f"GET http://{host}/ HTTP/1.1\r\n\r\n".encode()
                self.assertEqual(exchange(p.port, request), status(502, "Bad Gateway"))
        self.assertEqual(self.upstream.received, [])


if __name__ == "__main__":
    unittest.main()
