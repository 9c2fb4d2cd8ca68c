"""Client connections and the CONNECT tunnel, against local TCP servers."""

import os
import resource
import socket
import threading
import unittest

from proxyutil import (WAIT, TcpServer, connect, echo_handler, exchange, free_port, recv_exact, recv_head,
                       recv_until_close, start_proxy, status, wait_until)

ESTABLISHED = b"HTTP/1.1 200 Connection Established\r\ncontent-length: 0\r\n\r\n"


class Refusals(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.closed_port = free_port()
        cls.proxy = start_proxy("--bind", "127.0.0.1:0", "--allow", "example.com",
                                "--allow", f"127.0.0.1:{cls.closed_port}", "--connect-timeout", "5")

    @classmethod
    def tearDownClass(cls):
        cls.proxy.stop()

    def test_reply_table(self):
        bad = status(400, "Bad Request")
        cases = [
            (b"GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n", status(405, "Method Not Allowed")),
            (b"POST / HTTP/1.1\r\n\r\n", status(405, "Method Not Allowed")),
            (b"CONNECT example.com HTTP/1.1\r\n\r\n", bad),
            (b"CONNECT example.com:0 HTTP/1.1\r\n\r\n", bad),
            (b"CONNECT :443 HTTP/1.1\r\n\r\n", bad),
            (b"CONNECT example.com:99999 HTTP/1.1\r\n\r\n", bad),
            (b"CONNECT example.com:-1 HTTP/1.1\r\n\r\n", bad),
            (b"CONNECT example.com:443 http/1.1\r\n\r\n", bad),
            (b"CONNECT  example.com:443 HTTP/1.1\r\n\r\n", bad),
            (b"CONNECT example.com:443\r\n\r\n", bad),
            (b"CONNECT ex\xffample.com:443 HTTP/1.1\r\n\r\n", bad),
            # The client's own bytes must never split the status line of a reply.
            (b"CONNECT evil\rx-injected:1:443 HTTP/1.1\r\n\r\n", bad),
            (b"CONNECT evil\0x:443 HTTP/1.1\r\n\r\n", bad),
            (b"CONNECT evil\x01x:443 HTTP/1.1\r\n\r\n", bad),
            # A tab may stand in a reason phrase.
            (b"CONNECT Tab\tHost:443 HTTP/1.1\r\n\r\n", status(403, "Forbidden; egress denied for tab\thost:443")),
            (b"\r\n\r\n", bad),
            (b"CONNECT Example.com:8443 HTTP/1.1\r\n\r\n",
             b"HTTP/1.1 403 Forbidden; egress denied for example.com:8443\r\ncontent-length: 0\r\n\r\n"),
            (b"CONNECT [::1]:443 HTTP/1.1\r\n\r\n", status(403, "Forbidden; egress denied for [::1]:443")),
            (b"CONNECT sub.example.com:443 HTTP/2\r\n\r\n", status(403, "Forbidden; egress denied for sub.example.com:443")),
            (b"CONNECT 127.0.0.1:+9 HTTP/9.9\r\n\r\n", status(403, "Forbidden; egress denied for 127.0.0.1:9")),
            # Allowed, but nobody listens there.
            (f"CONNECT 127.0.0.1:{self.closed_port} HTTP/1.1\r\n\r\n".encode(), status(502, "Bad Gateway")),
        ]
        for request, expected in cases:
            with self.subTest(request=request):
                self.assertEqual(exchange(self.proxy.port, request), expected)

    def test_peer_that_closes_at_once_gets_400(self):
        with connect(self.proxy.port) as s:
            s.shutdown(socket.SHUT_WR)
            self.assertEqual(recv_until_close(s), status(400, "Bad Request"))

    def test_head_size_limit(self):
        # A blank line ending exactly at byte 16,385 is still a head.
        prefix = b"CONNECT denied.test:443 HTTP/1.1\r\nX-Pad: "
        fill = 16385 - len(prefix) - 4
        self.assertEqual(exchange(self.proxy.port, prefix + b"a" * fill + b"\r\n\r\n"),
                         status(403, "Forbidden; egress denied for denied.test:443"))
        self.assertEqual(exchange(self.proxy.port, prefix + b"a" * (fill + 1) + b"\r\n\r\n"),
                         status(431, "Request Header Fields Too Large"))
        self.assertEqual(exchange(self.proxy.port, b"x" * 16385),
                         status(431, "Request Header Fields Too Large"))

    def test_head_arriving_byte_by_byte(self):
        with connect(self.proxy.port) as s:
            for b in b"CONNECT Example.com:1 HTTP/1.1\r\n\r\n":
                s.sendall(bytes([b]))
            self.assertEqual(recv_until_close(s), status(403, "Forbidden; egress denied for example.com:1"))

    def test_unreachable_within_connect_timeout(self):
        # A listener whose accept queue is full leaves new connects hanging, so only
        # the connect time-out can end the attempt.
        with socket.socket() as full:
            full.bind(("127.0.0.1", 0))
            full.listen(0)
            port = full.getsockname()[1]
            fillers = []
            for _ in range(8):
                f = socket.socket()
                f.setblocking(False)
                f.connect_ex(("127.0.0.1", port))
                fillers.append(f)
            with start_proxy("--bind", "127.0.0.1:0", "--allow", f"127.0.0.1:{port}",
                             "--connect-timeout", "0.3") as p:
                self.assertEqual(exchange(p.port, f"CONNECT 127.0.0.1:{port} HTTP/1.1\r\n\r\n".encode()),
                                 status(502, "Bad Gateway"))
            for f in fillers:
                f.close()


class Tunnel(unittest.TestCase):
    def setUp(self):
        self.echo = TcpServer(echo_handler)
        self.addCleanup(self.echo.close)
        self.proxy = start_proxy("--bind", "127.0.0.1:0", "--allow", f"127.0.0.1:{self.echo.port}",
                                 "--allow", f"localhost:{self.echo.port}")
        self.addCleanup(self.proxy.stop)

    def open_tunnel(self, target=None, extra=b""):
        s = connect(self.proxy.port)
        target = target or f"127.0.0.1:{self.echo.port}"
        s.sendall(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n".encode() + extra)
        self.assertEqual(recv_head(s), ESTABLISHED)
        return s

    def test_bytes_sent_before_200_arrive_first(self):
        with self.open_tunnel(extra=b"early|") as s:
            s.sendall(b"late")
            self.assertEqual(recv_exact(s, 10), b"early|late")
        wait_until(lambda: self.echo.received)
        self.assertEqual(self.echo.received, [b"early|late"])

    def test_method_case_host_case_and_names(self):
        for target in [f"LOCALHOST:{self.echo.port}", f"127.0.0.1:+{self.echo.port}"]:
            with self.subTest(target=target):
                s = connect(self.proxy.port)
                s.sendall(f"connect {target} HTTP/1.1\r\n\r\nping".encode())
                self.assertEqual(recv_head(s), ESTABLISHED)
                self.assertEqual(recv_exact(s, 4), b"ping")
                s.close()

    def test_large_relay_both_ways(self):
        payload = os.urandom(8 << 20)
        with self.open_tunnel() as s:
            received = []
            reader = threading.Thread(target=lambda: received.append(recv_exact(s, len(payload))))
            reader.start()
            s.sendall(payload)
            reader.join(WAIT)
            self.assertEqual(received[0], payload)

    def test_target_close_ends_tunnel(self):
        def bye(server, conn):
            conn.sendall(b"bye")
        with TcpServer(bye) as target:
            with start_proxy("--bind", "127.0.0.1:0", "--allow", f"127.0.0.1:{target.port}") as p:
                s = connect(p.port)
                s.sendall(f"CONNECT 127.0.0.1:{target.port} HTTP/1.1\r\n\r\n".encode())
                self.assertEqual(recv_head(s), ESTABLISHED)
                # The client keeps its side open; the proxy still closes it.
                self.assertEqual(recv_until_close(s), b"bye")
                s.close()

    def test_client_close_ends_tunnel(self):
        ended = threading.Event()

        def wait_for_end(server, conn):
            while conn.recv(65536):
                pass
            ended.set()
        with TcpServer(wait_for_end) as target:
            with start_proxy("--bind", "127.0.0.1:0", "--allow", f"127.0.0.1:{target.port}") as p:
                s = connect(p.port)
                s.sendall(f"CONNECT 127.0.0.1:{target.port} HTTP/1.1\r\n\r\nsome".encode())
                self.assertEqual(recv_head(s), ESTABLISHED)
                s.close()
                self.assertTrue(ended.wait(WAIT))

    def test_ipv6_entry(self):
        try:
            v6 = TcpServer(echo_handler, host="::1", family=socket.AF_INET6)
        except OSError:
            self.skipTest("no IPv6 loopback")
        with v6, start_proxy("--bind", "127.0.0.1:0", "--allow", f"::1:{v6.port}") as p:
            s = connect(p.port)
            s.sendall(f"CONNECT ::1:{v6.port} HTTP/1.1\r\n\r\nsix".encode())
            self.assertEqual(recv_head(s), ESTABLISHED)
            self.assertEqual(recv_exact(s, 3), b"six")
            s.close()


class DescriptorExhaustion(unittest.TestCase):
    # The undefined-behaviour checker needs a spare descriptor to inspect memory and
    # reports false faults without one, so this runs in the plain build only.
    @unittest.skipIf(os.environ.get("EGRESS_PROXY_SANITIZED") == "1", "sanitizers need spare descriptors")
    def test_proxy_survives_running_out_of_descriptors(self):
        def low_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (24, 24))
        with start_proxy("--bind", "127.0.0.1:0", "--allow", "a", preexec_fn=low_limit) as p:
            idle = [connect(p.port) for _ in range(40)]
            wait_until(lambda: p.open_fds() >= 24)
            for s in idle:
                s.close()
            self.assertIsNone(p.proc.poll())
            self.assertEqual(exchange(p.port, b"GET / HTTP/1.1\r\n\r\n"), status(405, "Method Not Allowed"))


if __name__ == "__main__":
    unittest.main()
