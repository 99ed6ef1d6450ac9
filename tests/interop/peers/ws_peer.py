"""WebSocket peer for the interop tests, built on the websockets package.

server: listens on 127.0.0.1 (free port printed on the first line) and acts
        by request path:
          /echo      echo every message
          /fragment  send b"abc"+b"def"+b"ghi" as three fragments, then echo
          /ping      ping with b"peer-ping" and send b"pinged"; on the next
                     data message answer b"pong" or b"no pong" (the other
                     side read the ping before it wrote that message, so any
                     pong came first)
          /close     close with 4002 "server bye"
client URL: drives a server of ours (/echo, /handler with a ping handler,
        /closehandler with a close handler, /close) and prints one line per
        check; exits non-zero on the first failure.
"""
import asyncio
import sys

import websockets
from websockets.frames import Close


def pattern(n):
    return bytes((i * 7 + n) & 0xFF for i in range(n)) if n < 1 << 16 else (bytes(range(256)) * (n // 256 + 1))[:n]


async def serve(ws, path):
    try:
        if path == "/fragment":
            await ws.send([b"abc", b"def", b"ghi"])
        elif path == "/ping":
            waiter = await ws.ping(b"peer-ping")
            await ws.send(b"pinged")
            await ws.recv()
            await ws.send(b"pong" if waiter.done() else b"no pong")
        elif path == "/close":
            await ws.close(4002, "server bye")
            return
        async for msg in ws:
            await ws.send(msg)
    except websockets.ConnectionClosed:
        pass


async def server():
    async with websockets.serve(serve, "127.0.0.1", 0, max_size=None, compression="deflate") as srv:
        print(srv.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


def check(ok, what):
    print(("ok " if ok else "FAIL ") + what, flush=True)
    if not ok:
        sys.exit(1)


async def client(base):
    async with websockets.connect(base + "/echo", max_size=None, compression="deflate") as ws:
        check(bool(ws.extensions), "deflate negotiated")
        for n in (0, 125, 64 * 1024, 10 << 20):
            m = pattern(n)
            await ws.send(m)
            check(await ws.recv() == m, "echo %d" % n)
        await ws.send([b"frag", b"ment", b"ed"])
        check(await ws.recv() == b"fragmented", "fragments reassembled")
        waiter = await ws.ping(b"auto")
        await asyncio.wait_for(waiter, 10)
        check(True, "ping answered")
        await ws.close(4001, "done")
        check(ws.close_code == 4001, "close echoed")
    async with websockets.connect(base + "/handler", max_size=None, compression=None) as ws:
        waiter = await ws.ping(b"for-handler")
        check(await ws.recv() == b"got:for-handler", "handler saw ping")
        check(not waiter.done(), "no pong from handler")
    # A close reason that is not UTF-8 (0xC3 0x28) is a fault: answered with
    # 1007, whether or not a close handler is installed.
    for path in ("/echo", "/closehandler"):
        async with websockets.connect(base + path, compression=None) as ws:
            await ws.write_close_frame(Close(1000, ""), b"\x03\xe8\xc3\x28")
            await ws.wait_closed()
            check(ws.close_code == 1007, "bad close reason answered 1007 on " + path)
    async with websockets.connect(base + "/close", compression=None) as ws:
        try:
            await ws.recv()
            check(False, "server close")
        except websockets.ConnectionClosed as e:
            check(e.code == 4002 and e.reason == "server bye", "server close")


if __name__ == "__main__":
    if sys.argv[1] == "server":
        asyncio.run(server())
    else:
        asyncio.run(client(sys.argv[2]))
