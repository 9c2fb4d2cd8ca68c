"""Real HTTP clients through the proxy: curl's CONNECT tunnel and Python's urllib."""

import shutil
import ssl
import subprocess
import unittest
import urllib.request

from proxyutil import WAIT, TcpServer, TestCA, http_upstream_handler, start_proxy, wait_until

PAGE = b"HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 12\r\nconnection: close\r\n\r\nhello, world"


class RealClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ca = TestCA()

    @classmethod
    def tearDownClass(cls):
        cls.ca.cleanup()

    def setUp(self):
        self.tls = TcpServer(http_upstream_handler(PAGE), wrap=self.ca.wrapper())
        self.addCleanup(self.tls.close)
        self.plain = TcpServer(http_upstream_handler(PAGE))
        self.addCleanup(self.plain.close)
        self.proxy = start_proxy("--bind", "127.0.0.1:0", "--allow", f"localhost:{self.tls.port}",
                                 "--inject-host", "127.0.0.1", "--inject-scheme", "http",
                                 "--inject-port", str(self.plain.port), "--inject-secret-env", "K",
                                 env={"K": "client-secret"})
        self.addCleanup(self.proxy.stop)
        self.proxy_url = f"http://127.0.0.1:{self.proxy.port}"

    def test_curl_tunnel_to_tls_server(self):
        if not shutil.which("curl"):
            self.skipTest("curl is not installed")
        out = subprocess.run(["curl", "-sS", "--max-time", str(int(WAIT)), "-p", "-x", self.proxy_url,
                              "--cacert", self.ca.ca_file, f"https://localhost:{self.tls.port}/tunnelled"],
                             capture_output=True, timeout=WAIT + 5)
        self.assertEqual((out.returncode, out.stdout, out.stderr), (0, b"hello, world", b""))
        self.assertTrue(self.tls.received[0].startswith(b"GET /tunnelled HTTP/1.1\r\n"))

    def test_curl_refused_host_fails(self):
        if not shutil.which("curl"):
            self.skipTest("curl is not installed")
        out = subprocess.run(["curl", "-sS", "--max-time", str(int(WAIT)), "-p", "-x", self.proxy_url,
                              "--cacert", self.ca.ca_file, f"https://127.0.0.1:{self.tls.port}/"],
                             capture_output=True, timeout=WAIT + 5)
        self.assertNotEqual(out.returncode, 0)
        self.assertIn(b"403", out.stderr)

    def opener(self):
        context = ssl.create_default_context(cafile=self.ca.ca_file)
        return urllib.request.build_opener(
            urllib.request.ProxyHandler({"http": self.proxy_url, "https": self.proxy_url}),
            urllib.request.HTTPSHandler(context=context))

    def test_urllib_https_through_tunnel(self):
        with self.opener().open(f"https://localhost:{self.tls.port}/py", timeout=WAIT) as r:
            self.assertEqual((r.status, r.read()), (200, b"hello, world"))

    def test_urllib_http_is_forwarded_with_credential(self):
        with self.opener().open("http://127.0.0.1/fwd?a=b", data=b"payload", timeout=WAIT) as r:
            self.assertEqual((r.status, r.read()), (200, b"hello, world"))
        self.assertTrue(wait_until(lambda: self.plain.received))
        head, _, body = self.plain.received[0].partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        self.assertEqual(lines[0], b"POST /fwd?a=b HTTP/1.1")
        self.assertEqual(lines[1], b"Host: 127.0.0.1")
        self.assertEqual(lines[-2:], [b"Authorization: client-secret", b"Connection: close"])
        self.assertIn(b"Content-Length: 7", lines)
        self.assertEqual(body, b"payload")


if __name__ == "__main__":
    unittest.main()
