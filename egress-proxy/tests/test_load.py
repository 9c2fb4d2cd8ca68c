"""Many tunnels at once: clients that reset mid-transfer or stall must not disturb the
others, and every descriptor the proxy opened is given back."""

import asyncio
import random
import resource
import socket
import struct
import unittest

from proxyutil import WAIT, start_proxy, wait_until

TUNNELS = 500
PAYLOAD = 96 * 1024


async def echo(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()


async def open_tunnel(proxy_port, target_port):
    reader, writer = await asyncio.open_connection("127.0.0.1", proxy_port)
    writer.write(f"CONNECT 127.0.0.1:{target_port} HTTP/1.1\r\n\r\n".encode())
    head = await reader.readuntil(b"\r\n\r\n")
    assert head == b"HTTP/1.1 200 Connection Established\r\ncontent-length: 0\r\n\r\n", head
    return reader, writer


async def transfer(proxy_port, target_port, index):
    reader, writer = await open_tunnel(proxy_port, target_port)
    payload = random.Random(index).randbytes(PAYLOAD)

    async def send():
        for i in range(0, len(payload), 8192):
            writer.write(payload[i:i + 8192])
            await writer.drain()

    sender = asyncio.create_task(send())
    echoed = await reader.readexactly(len(payload))
    await sender
    writer.close()
    return echoed == payload


async def reset_midway(proxy_port, target_port):
    reader, writer = await open_tunnel(proxy_port, target_port)
    writer.write(b"r" * 50000)
    await writer.drain()
    await reader.readexactly(1000)
    sock = writer.get_extra_info("socket")
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    writer.transport.abort()


async def stall(proxy_port, target_port, release):
    reader, writer = await open_tunnel(proxy_port, target_port)
    # Sends more than the buffers on the way hold, and never reads the echo.
    writer.write(b"s" * (4 << 20))
    await release.wait()
    writer.transport.abort()


class ManyTunnels(unittest.TestCase):
    def setUp(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < 4 * TUNNELS:
            self.skipTest(f"descriptor limit {hard} is too low for {TUNNELS} tunnels")
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))

    def test_500_tunnels_with_resets_and_stalls(self):
        asyncio.run(self.run_load())

    async def run_load(self):
        server = await asyncio.start_server(echo, "127.0.0.1", 0, backlog=1024)
        target_port = server.sockets[0].getsockname()[1]
        with start_proxy("--bind", "127.0.0.1:0", "--allow", f"127.0.0.1:{target_port}") as proxy:
            # One whole tunnel first, so that whatever start-up still holds open for a moment
            # (the bind address lookup, for one) is done before the count is taken.
            self.assertTrue(await transfer(proxy.port, target_port, 0))
            baseline = proxy.open_fds()
            release = asyncio.Event()
            kinds = ["transfer"] * TUNNELS
            for i in range(0, TUNNELS, 10):
                kinds[i] = "reset"
                kinds[i + 5] = "stall"
            tasks = []
            for i, kind in enumerate(kinds):
                if kind == "transfer":
                    tasks.append(transfer(proxy.port, target_port, i))
                elif kind == "reset":
                    tasks.append(reset_midway(proxy.port, target_port))
                else:
                    tasks.append(stall(proxy.port, target_port, release))
            stalls = [asyncio.ensure_future(t) for t, k in zip(tasks, kinds) if k == "stall"]
            others = [t for t, k in zip(tasks, kinds) if k != "stall"]
            results = await asyncio.wait_for(asyncio.gather(*others), timeout=10 * WAIT)
            transfers = [r for r, k in zip(results, [k for k in kinds if k != "stall"]) if k == "transfer"]
            self.assertEqual(len(transfers), TUNNELS * 8 // 10)
            self.assertTrue(all(transfers), "a tunnel delivered altered bytes")
            self.assertIsNone(proxy.proc.poll())
            release.set()
            await asyncio.wait_for(asyncio.gather(*stalls), timeout=WAIT)

            # A leak would keep hundreds of descriptors; fewer than at the start only means
            # something of the start-up was still closing when the count was taken.
            fds = await asyncio.to_thread(wait_until, lambda: proxy.open_fds() <= baseline, 2 * WAIT)
            self.assertTrue(fds, f"descriptors: {proxy.open_fds()} now, {baseline} at start")
        server.close()
        await server.wait_closed()


if __name__ == "__main__":
    unittest.main()
