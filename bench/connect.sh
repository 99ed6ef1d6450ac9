#!/usr/bin/env bash
# Connect + first echoed byte beside ssh with TCP_NODELAY on sshd (the
# yardstick's "sshnd" row): starts the yardstick's nettool server, an sshd
# (TCP_NODELAY through the yardstick's nodelay.c shim) with `ssh -R` and
# `ssh -L` in front of it, and for every build in BUILDS its own tq-service,
# gateway, server agent and client agent (bench/holders.sh); then runs
# `nettool conn` against ssh and every build in turn, ROUNDS times, every
# other round in reverse order, and prints the medians and the median
# same-round ratio to ssh. Needs root (sshd), cc, socat is not used; sshd and
# ssh from openssh-server / openssh-client (bench only, not for the tests).
#   BUILDS  build folders (default: "build build")
#   ENVS    per build, settings of its roles' environment joined by commas,
#           "-" for none (default: "- TQ_SERVICE_ANSWER_CACHE=5")
#   ROUNDS (6)   N connects per run (300)
#   LOAD    busy loops to spin during the runs (default 0), stopped by pid
#   PERF_DIR  the yardstick's folder (default: ../shared/perf)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILDS=(${BUILDS:-build build})
ENVS=(${ENVS:-- TQ_SERVICE_ANSWER_CACHE=5})
ROUNDS=${ROUNDS:-6} N=${N:-300} LOAD=${LOAD:-0}
PERF_DIR=${PERF_DIR:-$ROOT/../shared/perf}
[ -f "$PERF_DIR/nettool.c" ] || { echo "no nettool.c in $PERF_DIR; set PERF_DIR" >&2; exit 1; }
WORK_TAG=tq-connect
source scripts/processes.sh

cc -O2 -pthread -o "$WORK/nettool" "$PERF_DIR/nettool.c"
cc -shared -fPIC -o "$WORK/nodelay.so" "$PERF_DIR/nodelay.c" -ldl
RES_PORT=$(free_port)
"$WORK/nettool" serve "$RES_PORT" 3600 >/dev/null &
PIDS+=($!)

# sshd stands in for the gateway, ssh -R for the server agent, ssh -L for
# the client agent.
SSHD_PORT=$(free_port) RELAY_PORT=$(free_port) SSH_PORT=$(free_port)
mkdir -p /run/sshd
ssh-keygen -q -t ed25519 -N '' -f "$WORK/hostkey"
ssh-keygen -q -t ed25519 -N '' -f "$WORK/userkey"
cp "$WORK/userkey.pub" "$WORK/authorized_keys"
cat >"$WORK/sshd.conf" <<CONF
Port $SSHD_PORT
ListenAddress 127.0.0.1
HostKey $WORK/hostkey
PidFile $WORK/sshd.pid
AuthorizedKeysFile $WORK/authorized_keys
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
AllowTcpForwarding yes
X11Forwarding no
PermitTTY no
UseDNS no
MaxStartups 100
LogLevel ERROR
CONF
listening() { for _ in $(seq 100); do [ -n "$(ss -Htln "sport = :$1")" ] && return 0; sleep 0.1; done; return 1; }
env LD_PRELOAD="$WORK/nodelay.so" /usr/sbin/sshd -D -e -f "$WORK/sshd.conf" 2>>"$WORK/sshd.log" &
PIDS+=($!)
listening "$SSHD_PORT"
ssh=(ssh -F /dev/null -i "$WORK/userkey" -p "$SSHD_PORT" -o IdentitiesOnly=yes -o BatchMode=yes -o LogLevel=ERROR
     -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o ExitOnForwardFailure=yes)
"${ssh[@]}" -N -R "127.0.0.1:$RELAY_PORT:127.0.0.1:$RES_PORT" root@127.0.0.1 &
PIDS+=($!)
listening "$RELAY_PORT"
"${ssh[@]}" -N -L "127.0.0.1:$SSH_PORT:127.0.0.1:$RELAY_PORT" root@127.0.0.1 &
PIDS+=($!)
listening "$SSH_PORT"

source bench/holders.sh
start_holders

source bench/load.sh
start_load

targets=(-1 "${!BUILDS[@]}")  # -1: ssh
for ((r = 1; r <= ROUNDS; r++)); do
  [ $((r % 2)) -eq 1 ] && o=("${targets[@]}") || o=($(printf '%s\n' "${targets[@]}" | tac))
  for i in "${o[@]}"; do
    [ "$i" = -1 ] && port=$SSH_PORT || port=${ports[$i]}
    out=$(NETTOOL_TIMEOUT=120 "$WORK/nettool" conn "$port" "$N" 1 2>&1 | tail -1)
    echo "round=$r build=$i load=$(cut -d' ' -f1 /proc/loadavg) $out" | tee -a "$WORK/raw.txt"
  done
done
echo
$PY - "$WORK/raw.txt" "$LOAD" "${labels[@]}" <<'PYEOF'
import re, statistics, sys
raw, spin, builds = sys.argv[1], sys.argv[2], sys.argv[3:]
runs, loads = {}, []
for line in open(raw):
    r, b, load = re.search(r"round=(\d+) build=(-?\d+) load=([0-9.]+) ", line).groups()
    loads.append(float(load))
    for k in ("p50", "p99"):
        m = re.search(r"\b" + k + r"=([0-9.]+)", line)
        if m: runs[k, int(r), int(b)] = float(m.group(1))
print(f"load average {min(loads):.1f}-{max(loads):.1f} (busy loops: {spin})\n")
print("| path | p50 ms | p99 ms | p50 / ssh, same round |")
print("|---|---|---|---|")
for i, name in [(-1, "ssh, TCP_NODELAY")] + list(enumerate(builds)):
    cells = []
    for k in ("p50", "p99"):
        vals = [v for (kk, _, b), v in runs.items() if (kk, b) == (k, i)]
        cells.append(f"{statistics.median(vals):.3f}" if vals else "-")
    ratios = [v / runs["p50", r, -1] for (kk, r, b), v in runs.items()
              if kk == "p50" and b == i and runs.get(("p50", r, -1))]
    cells.append(f"{statistics.median(ratios):.2f}×" if i >= 0 and ratios else "-")
    print(f"| {name} | " + " | ".join(cells) + " |")
print("\nMedians over the rounds.")
PYEOF
