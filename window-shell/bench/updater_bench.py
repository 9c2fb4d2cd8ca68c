"""Runs the updater benchmark: verify and install of a 100 MiB package, then its download
from an HTTPS server on loopback (test CA through SSL_CERT_FILE), five downloads, median of
the peak-memory growth. Run inside a network namespace of its own:
  scripts/in-netns.sh python3 window-shell/bench/updater_bench.py build/window-shell/updater_bench
"""
import http.server
import os
import re
import shutil
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading

bench = os.path.abspath(sys.argv[1])
tmp = tempfile.mkdtemp(prefix="updater-bench-")
try:
    run = lambda *a: subprocess.run(a, check=True, capture_output=True, cwd=tmp)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=bench CA",
        "-keyout", "ca.key", "-out", "ca.pem", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", "s.key", "-out", "s.csr")
    with open(os.path.join(tmp, "ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    run("openssl", "x509", "-req", "-in", "s.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-days", "1", "-extfile", "ext.cnf", "-out", "s.pem")
    run(bench, "--write-package", "package.tar")
    with open(os.path.join(tmp, "package.tar"), "rb") as f:
        package = f.read()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        def log_message(self, *a):
            pass
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Length", str(len(package)))
            self.end_headers()
            for at in range(0, len(package), 1 << 16):
                self.wfile.write(package[at:at + (1 << 16)])

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(tmp, "s.pem"), os.path.join(tmp, "s.key"))
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()

    print(subprocess.run([bench], check=True, capture_output=True, text=True).stdout, end="")
    env = dict(os.environ, SSL_CERT_FILE=os.path.join(tmp, "ca.pem"))
    ratios = []
    for _ in range(5):
        out = subprocess.run([bench, "--download", f"https://127.0.0.1:{httpd.server_address[1]}/p"],
                             check=True, capture_output=True, text=True, env=env).stdout
        ratios.append(float(re.search(r"\(([\d.]+) x package\)", out).group(1)))
    print(out, end="")
    print(f"download peak growth / package size: median {statistics.median(ratios):.2f} of 5")
    httpd.shutdown()
finally:
    shutil.rmtree(tmp, ignore_errors=True)
