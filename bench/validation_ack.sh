#!/usr/bin/env bash
# Connect + first byte through a tunnel whose gateway asks a management
# service written on Python's http.server (bench/validation_front.py: it
# answers the token and group validations itself, in two sends per answer,
# and passes the rest on to tq-service). Every tunnel set-up makes the
# gateway ask two validations on its kept service connection, so a wait
# for a delayed ACK there shows in every set-up. Prints the median, p90
# and mean of COUNT set-ups, one after the other.
#   BUILD_DIR  build folder (default: build)   COUNT  set-ups (default: 200)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD_DIR=${BUILD_DIR:-build}
COUNT=${COUNT:-200}
case $BUILD_DIR in /*) BIN=$BUILD_DIR/bin ;; *) BIN=$ROOT/$BUILD_DIR/bin ;; esac
AGENT=$(realpath "$BIN/tq-agent")
SERVICE=$(realpath "$BIN/tq-service")
WORK_TAG=tq-bench-ack
source scripts/processes.sh

make_pki bench-passphrase
start_service bench bench-passphrase bench-gateway-token bench-server-token bench-client-token
$PY bench/validation_front.py "$SVC_URL" bench >"$WORK/front.port" 2>"$WORK/front.log" &
PIDS+=($!)
for _ in $(seq 50); do [ -s "$WORK/front.port" ] && break; sleep 0.1; done
SVC_URL="http://127.0.0.1:$(head -1 "$WORK/front.port")"

RES_PORT=$(free_port)
$PY -c '
import socket, sys, threading
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(64)
def echo(c):
    with c:
        while (d := c.recv(4096)): c.sendall(d)
while True: threading.Thread(target=echo, args=(s.accept()[0],), daemon=True).start()
' "$RES_PORT" &
PIDS+=($!)

start_gateway bench-gateway-token
start_server_agent bench "$RES_PORT" -tkn bench-server-token
CLIENT_PORT=$(free_port)
start_client_agent bench "$CLIENT_PORT" -tkn bench-client-token

$PY - "$CLIENT_PORT" "$COUNT" <<'PYEOF'
import socket, statistics, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
def once():
    t = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        c.sendall(b"x")
        if c.recv(1) != b"x":
            raise SystemExit("no echo")
    return (time.perf_counter() - t) * 1000
for _ in range(5):
    once()
ms = sorted(once() for _ in range(count))
print(f"connect + first byte over {count} set-ups: median {statistics.median(ms):.1f} ms, "
      f"p90 {ms[int(0.9 * (count - 1))]:.1f} ms, mean {statistics.mean(ms):.1f} ms")
PYEOF
