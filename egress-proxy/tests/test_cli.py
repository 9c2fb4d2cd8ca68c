"""The command line of the real program: every error line and exit code, and what a
valid command line announces."""

import socket
import subprocess
import unittest

from proxyutil import BIN, WAIT, start_proxy

EMPTY = "error: allow-list is empty: an egress proxy with no entries is either a mistake or should not be run at all\n"
TOGETHER = "error: --inject-host and --inject-secret-env must come together\n"
OK_ALLOW = ["--allow", "example.com", "--bind", "127.0.0.1:0"]


def run(args, env=None):
    p = subprocess.run([BIN, *args], capture_output=True, timeout=WAIT, env=env or {"PATH": "/usr/bin:/bin"},
                       stdin=subprocess.DEVNULL)
    return p.returncode, p.stderr.decode("utf-8", "replace"), p.stdout.decode()


class CommandLineErrors(unittest.TestCase):
    def test_error_table(self):
        env = {"SECRET": "s3cret", "EMPTY": "", "TOKEN": "tok", "SPLIT": "IT=value"}
        cases = [
            ([], EMPTY),
            (["--bogus", "x"], "error: unknown argument --bogus\n"),
            (["--bind=127.0.0.1:0", "--allow", "a"], "error: unknown argument --bind=127.0.0.1:0\n"),
            (["--BIND", "127.0.0.1:0"], "error: unknown argument --BIND\n"),
            (["--allow", "a", "positional"], "error: unknown argument positional\n"),
            # Missing values and unreadable numbers end silently.
            (["--allow"], ""),
            (["--allow", "a", "--control-port"], ""),
            (["--allow", "a", "--control-port", "65536"], ""),
            (["--allow", "a", "--control-port", "-1"], ""),
            (["--allow", "a", "--control-port", "+"], ""),
            (["--allow", "a", "--inject-port", "8o"], ""),
            (["--allow", "a", "--connect-timeout", "10s"], ""),
            (["--allow", "a", "--connect-timeout", "."], ""),
            (["--allow", "a", "--connect-timeout", "0x10"], ""),
            (["--allow", "a", "--connect-timeout", " 1"], ""),
            # An unknown option stops parsing before a later missing value.
            (["--nope", "--allow"], "error: unknown argument --nope\n"),
            (["--allow", "a", "--inject-host", "api.test"], TOGETHER),
            (["--allow", "a", "--inject-secret-env", "SECRET", "--record-requests", "/tmp/r"], TOGETHER),
            (["--allow", "a", "--record-requests", "/tmp/r"], "error: --record-requests requires --inject-host\n"),
            (["--allow", "a", "--inject-host", "h", "--inject-secret-env", "UNSET_VAR"],
             'error: inject secret env var "UNSET_VAR" is empty or unset\n'),
            (["--allow", "a", "--inject-host", "h", "--inject-secret-env", "EMPTY"],
             'error: inject secret env var "EMPTY" is empty or unset\n'),
            (["--allow", "a", "--inject-host", "h", "--inject-secret-env", 'A"B\\C\t'],
             'error: inject secret env var "A\\"B\\\\C\\t" is empty or unset\n'),
            # No variable is named SPLIT=IT, whatever the value of SPLIT.
            (["--allow", "a", "--inject-host", "h", "--inject-secret-env", "SPLIT=IT"],
             'error: inject secret env var "SPLIT=IT" is empty or unset\n'),
            (["--allow", "a", "--control-token-env", "SPLIT=IT"],
             'error: control token env var "SPLIT=IT" is empty or unset\n'),
            (["--allow", "a", "--inject-host", "", "--inject-secret-env", "SECRET"],
             "error: InjectRule.host is required\n"),
            (["--allow", "a", "--inject-host", "h", "--inject-secret-env", "SECRET", "--inject-scheme", "HTTPS"],
             'error: InjectRule.scheme must be https|http, got "HTTPS"\n'),
            (["--allow", "a", "--control-token-env", "EMPTY"], 'error: control token env var "EMPTY" is empty or unset\n'),
            (["--allow", "a", "--control-token-env", "NOPE"], 'error: control token env var "NOPE" is empty or unset\n'),
            (["--allow", "a", "--bind", "8899"], 'error: --bind must be host:port, got "8899"\n'),
            (["--allow", "a", "--bind", ":8899"], 'error: --bind must be host:port, got ":8899"\n'),
            (["--allow", "a", "--bind", "127.0.0.1:"], 'error: --bind must be host:port, got "127.0.0.1:"\n'),
            (["--allow", "a", "--bind", "127.0.0.1:70000"], 'error: --bind must be host:port, got "127.0.0.1:70000"\n'),
            (["--allow", "a", "--allow", "b:x"], 'error: invalid allow entry "b:x": expected host or host:port\n'),
            (["--allow", " c:0 "], 'error: invalid allow entry " c:0 ": port out of range\n'),
            # Checks run in order: a bad --bind is reported before a bad entry.
            (["--allow", "b:x", "--bind", "nope"], 'error: --bind must be host:port, got "nope"\n'),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                code, err, out = run(args, env)
                self.assertEqual((code, err, out), (2, expected, ""))

    def test_unusable_timeouts_are_refused_in_order(self):
        for value in ["-1", "inf", "-Infinity", "NaN", "1e20", "2e19"]:
            with self.subTest(value=value):
                code, err, _ = run(["--allow", "a", "--connect-timeout", value, "--bind", "127.0.0.1:0"])
                self.assertEqual(code, 2)
                self.assertTrue(err.startswith("error: ") and err.endswith("\n") and err.count("\n") == 1, err)

    def test_listener_that_cannot_bind_exits_1(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            code, err, _ = run(["--allow", "a", "--bind", f"127.0.0.1:{port}"])
            self.assertEqual((code, err), (1, "error: Address already in use\n"))

    def test_taken_control_port_after_banner(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            code, err, out = run(["--allow", "a", "--bind", "127.0.0.1:0", "--control-token-env", "T",
                                  "--control-port", str(port)], {"T": "tok"})
            self.assertEqual(code, 1)
            self.assertEqual(out, "")
            banner, error = err.splitlines(keepends=True)
            self.assertRegex(banner, r"^egress proxy on 127\.0\.0\.1:\d+ \(native\)\n$")
            self.assertEqual(error, "error: Address already in use\n")


class CommandLineAccepted(unittest.TestCase):
    def serving(self, args, env=None, control=False):
        proxy = start_proxy(*args, env=env, control=control)
        self.addCleanup(proxy.stop)
        self.assertIsNone(proxy.proc.poll())
        return proxy

    def test_port_zero_banner_shows_bound_port(self):
        p = self.serving(OK_ALLOW)
        self.assertNotEqual(p.port, 0)
        self.assertEqual(p.banner, f"egress proxy on 127.0.0.1:{p.port} (native)\n")
        socket.create_connection(("127.0.0.1", p.port), timeout=WAIT).close()

    def test_later_bind_wins_and_plus_ports_and_numbers_accepted(self):
        p = self.serving(["--bind", "nowhere", "--allow", "a", "--bind", "127.0.0.1:+0",
                          "--connect-timeout", "1e1", "--inject-port", "+00443", "--control-port", "+0"])
        self.assertEqual(p.banner, f"egress proxy on 127.0.0.1:{p.port} (native)\n")

    def test_localhost_name_is_resolved(self):
        p = self.serving(["--allow", "a", "--bind", "localhost:0", "--connect-timeout", "0"])
        self.assertTrue(p.banner.startswith("egress proxy on localhost:"))

    def test_ipv6_bind_without_brackets(self):
        try:
            socket.create_server(("::1", 0), family=socket.AF_INET6).close()
        except OSError:
            self.skipTest("no IPv6 loopback")
        p = self.serving(["--allow", "a", "--bind", "::1:0"])
        self.assertTrue(p.banner.startswith("egress proxy on ::1:"))
        socket.create_connection(("::1", p.port), timeout=WAIT).close()

    def test_control_line_only_with_token(self):
        p = self.serving(OK_ALLOW + ["--control-token-env", "T", "--control-port", "0"], {"T": "tok"}, control=True)
        self.assertNotEqual(p.control_port, 0)
        socket.create_connection(("127.0.0.1", p.control_port), timeout=WAIT).close()
        # No token: the control port is ignored and standard output stays empty.
        q = self.serving(OK_ALLOW + ["--control-port", "0"])
        out, err = q.stop()
        self.assertEqual((out, err), (b"", b""))


if __name__ == "__main__":
    unittest.main()
