#!/usr/bin/env bash
# Two builds' tunnels side by side on one resource (the yardstick's nettool),
# measured in alternating rounds so that the shared machine's load falls on
# both alike. Prints, per build, the medians over the rounds of bulk up and
# down (MB/s and the three roles' CPU ticks), RTT p50/p99 (µs) and connect +
# first byte p50/p99 (ms).
#   bash bench/sidebyside.sh BUILD_A BUILD_B   (folders holding bin/tq-agent and bin/tq-service)
#   PERF_DIR (default ../shared/perf)  ROUNDS (3)  BYTES (64 MiB)  RTTS (10000)  CONNS (500)
# The roles inherit the caller's environment (e.g. TQ_SERVICE_ANSWER_CACHE).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
A=$(realpath "$1") B=$(realpath "$2")
PERF_DIR=${PERF_DIR:-$ROOT/../shared/perf}
ROUNDS=${ROUNDS:-3} BYTES=${BYTES:-67108864} RTTS=${RTTS:-10000} CONNS=${CONNS:-500}
BUILD_DIR=$A
source bench/roles.sh
TOP=$WORK
trap 'WORK=$TOP; stop_all' EXIT

cc -O2 -pthread -o "$TOP/nettool" "$PERF_DIR/nettool.c"
RES_PORT=$(free_port)
"$TOP/nettool" serve "$RES_PORT" 3600 >"$TOP/nettool.log" 2>&1 &
PIDS+=($!)

declare -A PORT ROLES
for side in A B; do
  dir=${!side}
  AGENT=$dir/bin/tq-agent SERVICE=$dir/bin/tq-service
  WORK=$TOP/$side; mkdir -p "$WORK"
  start_roles
  PORT[$side]=$CLIENT_PORT ROLES[$side]="$GW $SRV $CLI"
done

ticks() {  # utime + stime of the given pids
  local sum=0 pid f
  for pid in "$@"; do
    read -ra f <"/proc/$pid/stat"
    sum=$((sum + f[13] + f[14]))
  done
  echo $sum
}
OUTF=$TOP/figures
for round in $(seq "$ROUNDS"); do
  for side in A B; do
    port=${PORT[$side]}
    for t in up down; do
      before=$(ticks ${ROLES[$side]})
      mbs=$("$TOP/nettool" $t "$port" "$BYTES")
      echo "$side $t $mbs $(( $(ticks ${ROLES[$side]}) - before ))" >>"$OUTF"
    done
    echo "$side rtt $("$TOP/nettool" rtt "$port" "$RTTS")" >>"$OUTF"
    echo "$side conn $("$TOP/nettool" conn "$port" "$CONNS")" >>"$OUTF"
  done
done
python3 - "$OUTF" "$A" "$B" <<'PY'
import re, statistics, sys
rows = [l.split(None, 2) for l in open(sys.argv[1])]
med = lambda xs: statistics.median(xs) if xs else float("nan")
def nums(side, test):
    out = []
    for r in (r for r in rows if r[0] == side and r[1] == test):
        if test in ("up", "down"):
            out.append([float(re.search(r"MBps=([0-9.]+)", r[2]).group(1)), float(r[2].split()[-1])])
        else:
            out.append([float(re.search(k + r"=([0-9.]+)", r[2]).group(1)) for k in ("p50", "p99")])
    return out
print("| build | up MB/s | up ticks | down MB/s | down ticks | RTT p50 / p99 µs | connect p50 / p99 ms |")
print("|---|---|---|---|---|---|---|")
for side, path in (("A", sys.argv[2]), ("B", sys.argv[3])):
    up, down, rtt, conn = (nums(side, t) for t in ("up", "down", "rtt", "conn"))
    col = lambda rs, i: med([r[i] for r in rs])
    print(f"| {path} | {col(up,0):.1f} | {col(up,1):.0f} | {col(down,0):.1f} | {col(down,1):.0f} "
          f"| {col(rtt,0):.0f} / {col(rtt,1):.0f} | {col(conn,0):.2f} / {col(conn,1):.2f} |")
PY
