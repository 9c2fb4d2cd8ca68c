"""The control endpoint: its failure table, its answers and the allow list it feeds."""

import socket
import unittest

from proxyutil import (WAIT, TcpServer, connect, echo_handler, exchange, recv_head, recv_until_close, start_proxy,
                       status)

TOKEN = "tok-123"
AUTH = f"Authorization: Bearer {TOKEN}\r\n"


def post(body, auth=AUTH, length=None, line="POST /allow HTTP/1.1"):
    body = body.encode() if isinstance(body, str) else body
    length = len(body) if length is None else length
    return f"{line}\r\n{auth}Content-Length: {length}\r\n\r\n".encode() + body


def ok(body):
    return (f"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: {len(body)}\r\n\r\n"
            f"{body}").encode()


class ControlEndpoint(unittest.TestCase):
    def setUp(self):
        self.echo = TcpServer(echo_handler)
        self.addCleanup(self.echo.close)
        self.proxy = start_proxy("--bind", "127.0.0.1:0", "--allow", "example.com",
                                 "--control-token-env", "CTRL", env={"CTRL": TOKEN}, control=True)
        self.addCleanup(self.proxy.stop)

    def control(self, request):
        return exchange(self.proxy.control_port, request)

    def test_failure_table(self):
        unauthorized, not_found, bad = status(401, "Unauthorized"), status(404, "Not Found"), status(400, "Bad Request")
        host = '{"host": "a.test"}'
        cases = [
            (post(host, auth=""), unauthorized),
            (post(host, auth="Authorization: Bearer wrong\r\n"), unauthorized),
            (post(host, auth=f"Authorization: Bearer {TOKEN}x\r\n"), unauthorized),
            (post(host, auth=f"Authorization: bearer {TOKEN}\r\n"), unauthorized),
            (post(host, auth=f"Authorization: Bearer  {TOKEN}\r\n"), unauthorized),
            (post(host, auth=f"X-Authorization: Bearer {TOKEN}\r\n"), unauthorized),
            (f"GET /other HTTP/1.1\r\nAuthorization: nope\r\n\r\n".encode(), unauthorized),
            (post(host, auth=AUTH + "authorization: Bearer old\r\n"), unauthorized),
            (f"GET /allow HTTP/1.1\r\n{AUTH}\r\n".encode(), not_found),
            (post(host, line="post /allow HTTP/1.1"), not_found),
            (post(host, line="POST /allow?x=1 HTTP/1.1"), not_found),
            (post(host, line="POST /allow/ HTTP/1.1"), not_found),
            (post(host, line="POST  /allow HTTP/1.1"), not_found),
            (post(host, auth="authorization: Bearer old\r\n  AUTHORIZATION  :   " + f"Bearer {TOKEN}  \r\n",
                  line="GET /allow HTTP/1.1"), not_found),
            (post(host, line="POST"), bad),
            (f"POST /allow HTTP/1.1\r\n{AUTH}\r\n".encode(), bad),
            (post(host, length=0), bad),
            (post(host, length="abc"), bad),
            (post(host, length=4097), bad),
            (post(host, length="-5"), bad),
            (post("[1, 2]"), bad),
            (post('"a.test"'), bad),
            (post('{"host": 5}'), bad),
            (post('{"host": "a.test"} x'), bad),
            (post("not json"), bad),
            (post('{"host": "bad entry"}'), bad),
            (post('{"host": "a.test:0"}'), bad),
            (b"POST /allow HTTP/1.1\r\n" + b"x" * 16400, status(431, "Request Header Fields Too Large")),
        ]
        for request, expected in cases:
            with self.subTest(request=request[:120]):
                self.assertEqual(self.control(request), expected)

    def test_answers(self):
        cases = [
            ('{"host": "Example.COM"}', '{"allowed": "example.com", "ports": "80,443"}'),
            ('{"extra": [1], "host": " LocalHost:00005 "}', '{"allowed": "localhost", "ports": "5"}'),
            ('{"host": "[LocalHost]"}', '{"allowed": "localhost", "ports": "80,443"}'),
            ('{"host": "Example.COM"}', '{"allowed": "example.com", "ports": "80,443"}'),
        ]
        for body, answer in cases:
            with self.subTest(body=body):
                self.assertEqual(self.control(post(body)), ok(answer))
        # Without a protocol version, with "+" in the length, and a body of exactly 4096 bytes.
        body = '{"host": "b.test:1"}'.ljust(4096)
        self.assertEqual(self.control(post(body, length="+4096", line="POST /allow")),
                         ok('{"allowed": "b.test", "ports": "1"}'))

    def test_short_body_gets_no_answer(self):
        with connect(self.proxy.control_port) as s:
            s.sendall(post('{"host": "a.test"}', length=100))
            s.shutdown(socket.SHUT_WR)
            self.assertEqual(recv_until_close(s), b"")

    def test_stalled_client_does_not_block_others(self):
        with connect(self.proxy.control_port) as stalled, connect(self.proxy.control_port) as half:
            stalled.sendall(b"POST /allow HTTP/1.1\r\n")
            half.sendall(post('{"host": "a.test"}', length=100))
            self.assertEqual(self.control(post('{"host": "c.test"}')), ok('{"allowed": "c.test", "ports": "80,443"}'))

    def test_added_entry_allows_next_connect(self):
        target = f"127.0.0.1:{self.echo.port}"
        request = f"CONNECT {target} HTTP/1.1\r\n\r\n".encode()
        self.assertEqual(exchange(self.proxy.port, request), status(403, f"Forbidden; egress denied for {target}"))
        self.assertEqual(self.control(post(f'{{"host": "{target}"}}')),
                         ok(f'{{"allowed": "127.0.0.1", "ports": "{self.echo.port}"}}'))
        with connect(self.proxy.port) as s:
            s.sendall(request + b"through")
            self.assertEqual(recv_head(s), b"HTTP/1.1 200 Connection Established\r\ncontent-length: 0\r\n\r\n")
            self.assertEqual(s.recv(7), b"through")

    def test_control_listens_on_ipv4_loopback_only(self):
        with socket.socket(socket.AF_INET6) as s:
            s.settimeout(WAIT)
            self.assertNotEqual(s.connect_ex(("::1", self.proxy.control_port)), 0)


if __name__ == "__main__":
    unittest.main()
