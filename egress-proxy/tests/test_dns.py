"""Name lookups behind a name server that never answers: lookups stuck on one name must
not hold up a name the hosts file knows. The test takes a network namespace of its own (a
silent name server on 127.0.0.1:53) and starts the proxy in a mount namespace whose
/etc/resolv.conf and /etc/hosts are the test's."""

import ctypes
import os
import select
import shutil
import socket
import subprocess
import tempfile
import threading
import unittest

from proxyutil import WAIT, TcpServer, connect, echo_handler, recv_exact, recv_head, start_proxy, wait_until

ESTABLISHED = b"HTTP/1.1 200 Connection Established\r\ncontent-length: 0\r\n\r\n"
CLONE_NEWNET = 0x40000000
STUCK = 12  # more than the four lookup threads the proxy once had


def own_network_namespace():
    """Moves this process into a new network namespace with loopback up; a reason when it cannot."""
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("ip"):
        return "needs root with unshare and ip"
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        return "unshare(CLONE_NEWNET): " + os.strerror(ctypes.get_errno())
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    return None


class SilentNameServer:
    """Takes DNS queries on 127.0.0.1:53 and never answers; `clients` holds the source
    ports seen, one per lookup in progress."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 53))
        self.clients = set()
        self.lock = threading.Lock()
        threading.Thread(target=self._loop, daemon=True).start()

    def _loop(self):
        while True:
            try:
                _, (_, port) = self.sock.recvfrom(2048)
            except OSError:
                return
            with self.lock:
                self.clients.add(port)

    def lookups(self):
        with self.lock:
            return len(self.clients)

    def close(self):
        self.sock.close()


class StuckNameServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reason = own_network_namespace()
        if reason:
            raise unittest.SkipTest(reason)
        cls.tmp = tempfile.mkdtemp(prefix="egress-dns-")
        with open(f"{cls.tmp}/resolv.conf", "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:30 attempts:5\n")
        with open(f"{cls.tmp}/hosts", "w") as f:
            f.write("127.0.0.1 localhost good.test\n")
        cls.dns = SilentNameServer()
        cls.target = TcpServer(echo_handler)
        port = cls.target.port
        mounts = ["unshare", "-m", "--", "sh", "-c",
                  'mount --bind "$1" /etc/resolv.conf && mount --bind "$2" /etc/hosts && shift 2 && exec "$@"',
                  "sh", f"{cls.tmp}/resolv.conf", f"{cls.tmp}/hosts"]
        cls.proxy = start_proxy("--bind", "127.0.0.1:0", "--allow", f"good.test:{port}",
                                "--allow", f"stuck.test:{port}", "--connect-timeout", "600", prefix=mounts)

    @classmethod
    def tearDownClass(cls):
        cls.proxy.stop()
        cls.target.close()
        cls.dns.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_known_name_connects_while_lookups_hang(self):
        stuck = []
        self.addCleanup(lambda: [s.close() for s in stuck])
        for _ in range(STUCK):
            s = connect(self.proxy.port)
            s.sendall(f"CONNECT stuck.test:{self.target.port} HTTP/1.1\r\n\r\n".encode())
            stuck.append(s)
        self.assertTrue(wait_until(lambda: self.dns.lookups() >= STUCK),
                        f"only {self.dns.lookups()} of {STUCK} lookups reached the name server")

        with connect(self.proxy.port) as s:
            s.sendall(f"CONNECT good.test:{self.target.port} HTTP/1.1\r\n\r\n".encode())
            self.assertEqual(recv_head(s), ESTABLISHED)
            s.sendall(b"ping")
            self.assertEqual(recv_exact(s, 4), b"ping")

        readable, _, _ = select.select(stuck, [], [], 0)
        self.assertEqual(readable, [], "the stuck CONNECTs are still waiting for their names")


if __name__ == "__main__":
    unittest.main()
