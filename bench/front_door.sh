#!/usr/bin/env bash
# The HTTP front door alone: for every build in BUILDS its own roles
# (bench/holders.sh), then `http_connect` (bench/http_connect.c: connect, one
# GET no route serves, the answer read to the close, N times) against each
# build's gateway listener, ROUNDS times, every other round in reverse order.
# Prints the medians and the median same-round ratio to the first build.
#   BUILDS  build folders (default: "build")   ROUNDS (10)   N requests per run (400)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILDS=(${BUILDS:-build})
ENVS=()
ROUNDS=${ROUNDS:-10} N=${N:-400}
WORK_TAG=tq-front-door
source scripts/processes.sh

cc -O2 -o "$WORK/http_connect" bench/http_connect.c
RES_PORT=$(free_port)  # nothing listens: no session is set up
source bench/holders.sh
start_holders
gw_ports=()
for i in "${!BUILDS[@]}"; do
  read -r -a pids <<<"${roles[$i]}"
  gw_ports+=($(ss -Htlnp | awk -v p="pid=${pids[0]}," 'index($0, p) {n = split($4, a, ":"); print a[n]; exit}'))
done
for ((r = 1; r <= ROUNDS; r++)); do
  [ $((r % 2)) -eq 1 ] && o=("${!BUILDS[@]}") || o=($(printf '%s\n' "${!BUILDS[@]}" | tac))
  for i in "${o[@]}"; do
    echo "round=$r build=$i load=$(cut -d' ' -f1 /proc/loadavg) $("$WORK/http_connect" "${gw_ports[$i]}" "$N")" |
      tee -a "$WORK/raw.txt"
  done
done
echo
$PY - "$WORK/raw.txt" "${labels[@]}" <<'PYEOF'
import re, statistics, sys
raw, builds = sys.argv[1], sys.argv[2:]
runs, loads = {}, []
for line in open(raw):
    r, b, load, p50, p90 = re.search(r"round=(\d+) build=(\d+) load=([0-9.]+) p50=([0-9.]+) p90=([0-9.]+)", line).groups()
    loads.append(float(load))
    runs[int(r), int(b)] = (float(p50), float(p90))
print(f"load average {min(loads):.1f}-{max(loads):.1f}\n")
print("| build | p50 µs | p90 µs | p50 / first build, same round |")
print("|---|---|---|---|")
for i, name in enumerate(builds):
    mine = {r: v for (r, b), v in runs.items() if b == i}
    ratios = [v[0] / runs[r, 0][0] for r, v in mine.items()]
    print(f"| {name} | {statistics.median(v[0] for v in mine.values()):.1f} | "
          f"{statistics.median(v[1] for v in mine.values()):.1f} | {statistics.median(ratios):.2f}× |")
PYEOF
