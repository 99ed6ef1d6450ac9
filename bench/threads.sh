#!/usr/bin/env bash
# Threads, descriptors and resident memory per role at rest and per open
# tunnel: starts the roles of bench/roles.sh in front of an echo resource,
# opens TUNNELS tunnels (each echoes one message, then stays open), and reads
# /proc/<pid>/status and /proc/<pid>/fd of every role before (after one
# tunnel opened and closed) and while they are open. Stops what it started by pid.
#   BUILD_DIR  build folder (default: build)   TUNNELS  open tunnels (default: 40)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD_DIR=${BUILD_DIR:-build}
TUNNELS=${TUNNELS:-40}
source bench/roles.sh
threads() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }
fds() { ls "/proc/$1/fd" | wc -l; }
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }   # KiB

RES_PORT=$(free_port)
$PY - "$RES_PORT" >"$WORK/resource.log" 2>&1 <<'PYEOF' &
import socket, sys, threading
s = socket.create_server(("127.0.0.1", int(sys.argv[1])), backlog=512)
def echo(c):
    with c:
        while (d := c.recv(4096)):
            c.sendall(d)
while True:
    c, _ = s.accept()
    threading.Thread(target=echo, args=(c,), daemon=True).start()
PYEOF
PIDS+=($!)
start_roles
# One tunnel opened and closed first, so that "at rest" already holds the
# code and library pages every first tunnel brings in: the figures per
# tunnel are then what each further session costs.
$PY - "$CLIENT_PORT" <<'PYEOF'
import socket, sys
c = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=30)
c.sendall(b"warm")
got = b""
while len(got) < 4:
    got += c.recv(4)
c.close()
PYEOF
sleep 2

declare -A rest_t rest_f rest_m
for r in GW SRV CLI; do rest_t[$r]=$(threads ${!r}); rest_f[$r]=$(fds ${!r}); rest_m[$r]=$(rss ${!r}); done

# Opens the tunnels, checks each echo, holds them open until told on stdin.
cat >"$WORK/apps.py" <<'PYEOF'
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
PYEOF
mkfifo "$WORK/hold"
$PY "$WORK/apps.py" "$CLIENT_PORT" "$TUNNELS" <"$WORK/hold" >"$WORK/apps.log" 2>&1 &
APPS=$!; PIDS+=($APPS)
exec 9>"$WORK/hold"
wait_for "$WORK/apps.log" "open $TUNNELS" 120
sleep 2

per() { $PY -c "print(f'{($1-$2)/$TUNNELS:.2f}')"; }
echo "tunnels open: $TUNNELS   ($BUILD_DIR)"
printf '%-14s %8s %8s %10s %8s %8s %10s %9s %9s %12s\n' role "thr rest" "thr open" "per tunnel" \
  "fds rest" "fds open" "per tunnel" "KiB rest" "KiB open" "KiB/tunnel"
for r in GW SRV CLI; do
  t=$(threads ${!r}) f=$(fds ${!r}) m=$(rss ${!r})
  name=$(case $r in GW) echo gateway;; SRV) echo "server agent";; CLI) echo "client agent";; esac)
  printf '%-14s %8s %8s %10s %8s %8s %10s %9s %9s %12s\n' "$name" "${rest_t[$r]}" "$t" "$(per $t ${rest_t[$r]})" \
    "${rest_f[$r]}" "$f" "$(per $f ${rest_f[$r]})" "${rest_m[$r]}" "$m" "$(per $m ${rest_m[$r]})"
done
exec 9>&-
