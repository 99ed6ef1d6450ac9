#!/usr/bin/env bash
# Threads and descriptors per role at rest and per open tunnel: starts
# tq-service, a gateway, a server agent in front of an echo resource and a
# client agent from BUILD_DIR, opens TUNNELS tunnels (each echoes one
# message, then stays open), and reads /proc/<pid>/status and /proc/<pid>/fd
# of every role before and while they are open. Stops what it started by pid.
#   BUILD_DIR  build folder (default: build)   TUNNELS  open tunnels (default: 40)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD_DIR=${BUILD_DIR:-build}
TUNNELS=${TUNNELS:-40}
PY=/usr/bin/python3
AGENT=$(realpath "$BUILD_DIR/bin/tq-agent")
SERVICE=$(realpath "$BUILD_DIR/bin/tq-service")

WORK=$(mktemp -d /tmp/tq-threads.XXXXXX)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { $PY -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() {  # file text seconds
  for _ in $(seq $(( $3 * 10 ))); do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "!! timed out waiting for '$2' in $(basename "$1")" >&2; cat "$1" >&2; return 1
}
sha() { printf '%s' "$1" | sha256sum | cut -d' ' -f1; }
threads() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }
fds() { ls "/proc/$1/fd" | wc -l; }

bash scripts/testpki.sh "$WORK/pki" bench-passphrase >/dev/null
export TQ_ROOT_CERT_FILE=$WORK/pki/root.crt HOME=$WORK/home
mkdir -p "$HOME"
GW_TOKEN=bench-gateway-token SRV_TOKEN=bench-server-token CLI_TOKEN=bench-client-token
cat >"$WORK/service.yml" <<EOF
listen: 127.0.0.1:0
zone: zone-1
identity: {cert: pki/service.crt, key: pki/service.key, passphrase_env: BENCH_SERVICE_PASS}
tokens:
  sha256: ["$(sha $GW_TOKEN)"]
  agents:
    - {sha256: "$(sha $SRV_TOKEN)", ids: [server-s1]}
    - {sha256: "$(sha $CLI_TOKEN)", ids: [client-a1]}
agents:
  - {id: client-a1, groups: [bench]}
  - {id: server-s1, groups: [bench]}
EOF

RES_PORT=$(free_port)
$PY - "$RES_PORT" >"$WORK/resource.log" 2>&1 <<'EOF' &
import socket, sys, threading
s = socket.create_server(("127.0.0.1", int(sys.argv[1])), backlog=512)
def echo(c):
    with c:
        while (d := c.recv(4096)):
            c.sendall(d)
while True:
    c, _ = s.accept()
    threading.Thread(target=echo, args=(c,), daemon=True).start()
EOF
PIDS+=($!)

cd "$WORK"
BENCH_SERVICE_PASS=bench-passphrase "$SERVICE" -config service.yml >service.log 2>&1 &
PIDS+=($!)
wait_for service.log "listening on" 15
SVC_URL="http://$(grep -o 'listening on [0-9.:]*' service.log | head -1 | cut -d' ' -f3)"

GW_PORT=$(free_port) CLIENT_PORT=$(free_port)
GW_URL="ws://127.0.0.1:$GW_PORT/agent"
PBK=$(cat pki/agent.crt.b64) PKS=$(cat pki/agent.key.b64)
"$AGENT" -mod gateway -ins 1 -zon zone-1 -sst "$SVC_URL" -lpt "$GW_PORT" -gpt "$GW_PORT" -hst "$GW_URL" \
  -tkn "$GW_TOKEN" >gateway.log 2>&1 &
GW=$!; PIDS+=($GW)
wait_for gateway.log "gateway is listening on the port#" 30
"$AGENT" -mod server -ins 1 -hst "$GW_URL" -grp bench -aid server-s1 -zon zone-1 -sst "$SVC_URL" \
  -pbk "$PBK" -pks "$PKS" -tkn "$SRV_TOKEN" -rht 127.0.0.1 -rpt "$RES_PORT" >server.log 2>&1 &
SRV=$!; PIDS+=($SRV)
wait_for server.log "super connection established for gateway inst#" 40
"$AGENT" -mod client -ins 1 -hst "$GW_URL" -grp bench -aid client-a1 -tid server-s1 -lpt "$CLIENT_PORT" \
  -pbk "$PBK" -pks "$PKS" -tkn "$CLI_TOKEN" >client.log 2>&1 &
CLI=$!; PIDS+=($CLI)
wait_for client.log "client is listening on port# $CLIENT_PORT" 15
sleep 2

declare -A rest_t rest_f
for r in GW SRV CLI; do rest_t[$r]=$(threads ${!r}); rest_f[$r]=$(fds ${!r}); done

# Opens the tunnels, checks each echo, holds them open until told on stdin.
cat >apps.py <<'EOF'
import socket, sys
port, n = int(sys.argv[1]), int(sys.argv[2])
conns = []
for i in range(n):
    c = socket.create_connection(("127.0.0.1", port), timeout=30)
    msg = b"tunnel %d" % i
    c.sendall(msg)
    got = b""
    while len(got) < len(msg):
        got += c.recv(len(msg) - len(got))
    assert got == msg, (got, msg)
    conns.append(c)
print("open", len(conns), flush=True)
sys.stdin.read()
EOF
mkfifo hold
$PY apps.py "$CLIENT_PORT" "$TUNNELS" <hold >apps.log 2>&1 &
APPS=$!; PIDS+=($APPS)
exec 9>hold
wait_for apps.log "open $TUNNELS" 120
sleep 2

echo "tunnels open: $TUNNELS   ($BUILD_DIR)"
printf '%-14s %12s %12s %14s %12s %12s %14s\n' role "threads rest" "threads open" "per tunnel" "fds rest" "fds open" "per tunnel"
for r in GW SRV CLI; do
  t=$(threads ${!r}) f=$(fds ${!r})
  name=$(case $r in GW) echo gateway;; SRV) echo "server agent";; CLI) echo "client agent";; esac)
  printf '%-14s %12s %12s %14s %12s %12s %14s\n' "$name" "${rest_t[$r]}" "$t" \
    "$($PY -c "print(f'{($t-${rest_t[$r]})/$TUNNELS:.2f}')")" "${rest_f[$r]}" "$f" \
    "$($PY -c "print(f'{($f-${rest_f[$r]})/$TUNNELS:.2f}')")"
done
exec 9>&-
