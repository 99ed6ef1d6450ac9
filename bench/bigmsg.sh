#!/usr/bin/env bash
# Memory under maximal messages: starts the roles of bench/roles.sh in front
# of a resource that reads and drops what it gets, opens TUNNELS tunnels
# straight to the gateway with the client agent's token (a WebSocket client
# in Python, as any holder of a client token could write), sends one message
# of SIZE bytes on each at once, and reports the resident memory of the
# gateway and the server agent at rest and at its peak (VmHWM), and how each
# tunnel ended ("still open" 30 s after its message left). Stops what it
# started by pid.
#   BUILD_DIR  build folder (default: build)   TUNNELS (24)   SIZE bytes (66060288: 63 MiB)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD_DIR=${BUILD_DIR:-build}
TUNNELS=${TUNNELS:-24}
SIZE=${SIZE:-66060288}
source bench/roles.sh
# Paired clients are not removed for sending nothing within 12 s: the
# messages may take longer than that to arrive on a loaded machine.
export TQ_PENDING_UNPAIRED_ONLY=true
kib() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }

RES_PORT=$(free_port)
$PY - "$RES_PORT" >"$WORK/resource.log" 2>&1 <<'PYEOF' &
import socket, sys, threading
s = socket.create_server(("127.0.0.1", int(sys.argv[1])), backlog=512)
def drop(c):
    with c:
        while c.recv(1 << 16):
            pass
while True:
    c, _ = s.accept()
    threading.Thread(target=drop, args=(c,), daemon=True).start()
PYEOF
PIDS+=($!)
start_roles
sleep 1
declare -A rest
for r in GW SRV; do rest[$r]=$(kib ${!r} VmRSS); done

# Each tunnel: dial with "ko-options", answer b1 with b2, wait for b3, send
# the message, then wait for the end (a close frame, or the connection cut).
cat >"$WORK/tunnels.py" <<'PYEOF'
import asyncio, base64, collections, json, sys
import websockets
from websockets.frames import OP_PING
from websockets.legacy.client import WebSocketClientProtocol

url, token, n, size = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
host = url.split("/")[2]

class Agent(WebSocketClientProtocol):
    """Hands the control messages (ping payloads) to the tunnel."""
    def __init__(self, *a, **k):
        super().__init__(*a, **k)
        self.control = asyncio.Queue()
    async def read_frame(self, max_size):
        frame = await super().read_frame(max_size)
        if frame.opcode == OP_PING and frame.data:
            self.control.put_nowait(json.loads(frame.data))
        return frame

settings = {"ghost": {"Scheme": "ws", "Host": host, "Path": "/agent"}, "id": "client-a1",
            "oauthToken": token, "clientType": "client", "targetServerId": "server-s1",
            "groupId": "bench", "ip": ["127.0.0.1"], "op": "b0", "compressionLevel": 1}
headers = {"ko-options": base64.b64encode(json.dumps(settings).encode()).decode()}
message = b"m" * size

async def tunnel(opened, go):
    async with websockets.connect(url, extra_headers=headers, create_protocol=Agent, max_size=None,
                                  compression=None, ping_interval=None, close_timeout=5) as ws:
        b1 = await ws.control.get()
        await ws.ping(json.dumps({"a1": "b2", "a2": b1["a2"]}))  # the pong never comes
        while (await ws.control.get())["a1"] != "b3":
            pass
        opened.release()
        await go.wait()
        try:
            await ws.send(message)
            await asyncio.wait_for(ws.wait_closed(), 30)
        except websockets.ConnectionClosed:
            pass
        except asyncio.TimeoutError:
            return "still open"
        return ws.close_code

async def main():
    opened, go = asyncio.Semaphore(0), asyncio.Event()
    tasks = [asyncio.create_task(tunnel(opened, go)) for _ in range(n)]
    for _ in range(n):
        await opened.acquire()
    print("open", n, flush=True)
    await asyncio.sleep(1)
    go.set()
    ends = collections.Counter(await asyncio.gather(*tasks, return_exceptions=True))
    print("ends", dict(ends), flush=True)

asyncio.run(main())
PYEOF
$PY "$WORK/tunnels.py" "$GW_URL" bench-client-token "$TUNNELS" "$SIZE" >"$WORK/tunnels.log" 2>&1 &
APPS=$!; PIDS+=($APPS)
wait_for "$WORK/tunnels.log" "open $TUNNELS" 120
# The messages are on their way once every tunnel is open; the peaks are
# read after the tunnels ended or after two minutes.
for _ in $(seq 1200); do kill -0 $APPS 2>/dev/null || break; sleep 0.1; done
echo "tunnels: $TUNNELS, one message of $SIZE bytes each   ($BUILD_DIR)"
printf '%-14s %10s %10s %10s\n' role "MB rest" "MB peak" "MB added"
for r in GW SRV; do
  peak=$(kib ${!r} VmHWM)
  name=$(case $r in GW) echo gateway;; SRV) echo "server agent";; esac)
  printf '%-14s %10d %10d %10d\n' "$name" $((rest[$r] / 1024)) $((peak / 1024)) $(((peak - rest[$r]) / 1024))
done
grep -h '^ends' "$WORK/tunnels.log" || cat "$WORK/tunnels.log"
