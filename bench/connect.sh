#!/usr/bin/env bash
# Connect + first echoed byte through the tunnel, builds side by side: starts
# the yardstick's echo resource (nettool), then for every build in BUILDS its
# own tq-service, gateway, server agent and client agent (bench/roles.sh), and
# runs nettool's conn client against each client agent in turn, ROUNDS times,
# alternating, so that the shared machine's load falls on all alike. Prints
# every run, the medians of p50 and p99 per build and, for every build after
# the first, the median of its same-round p50 ratio to the first. Stops what
# it started by pid.
#   BUILDS    build folders (default: build)   ROUNDS  (default: 5)   N  connects per run (default: 500)
#   PERF_DIR  the yardstick's folder (default: ../shared/perf from the repository)
# The roles inherit the environment (e.g. TQ_SERVICE_ANSWER_CACHE=5).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILDS=(${BUILDS:-build})
ROUNDS=${ROUNDS:-5}
N=${N:-500}
PERF_DIR=${PERF_DIR:-$ROOT/../shared/perf}
[ -f "$PERF_DIR/nettool.c" ] || { echo "no nettool.c in $PERF_DIR; set PERF_DIR" >&2; exit 1; }
WORK_TAG=tq-connect
source scripts/processes.sh

cc -O2 -pthread -o "$WORK/nettool" "$PERF_DIR/nettool.c"
RES_PORT=$(free_port)
"$WORK/nettool" serve "$RES_PORT" 3600 &
PIDS+=($!)

# One holder per build: it starts the roles, says the client agent's port,
# and stops them by pid when it is stopped.
ports=()
for i in "${!BUILDS[@]}"; do
  BUILD_DIR=${BUILDS[$i]} ROOT=$ROOT RES_PORT=$RES_PORT bash -c '
    source bench/roles.sh
    trap "exit 0" TERM
    start_roles
    echo "$CLIENT_PORT" >"$0"
    sleep infinity & PIDS+=($!); wait $!' "$WORK/port.$i" >"$WORK/holder.$i.log" 2>&1 &
  PIDS+=($!)
done
for i in "${!BUILDS[@]}"; do
  for _ in $(seq 900); do [ -s "$WORK/port.$i" ] && break; sleep 0.1; done
  [ -s "$WORK/port.$i" ] || { cat "$WORK/holder.$i.log" >&2; exit 1; }
  ports+=($(cat "$WORK/port.$i"))
done

order=("${!BUILDS[@]}")
for ((r = 1; r <= ROUNDS; r++)); do
  # every other round in reverse order, so that no build always runs first
  [ $((r % 2)) -eq 1 ] && o=("${order[@]}") || o=($(printf '%s\n' "${order[@]}" | tac))
  for i in "${o[@]}"; do
    out=$(NETTOOL_TIMEOUT=120 "$WORK/nettool" conn "${ports[$i]}" "$N" 1)
    echo "round=$r build=$i ${BUILDS[$i]} $out" | tee -a "$WORK/raw.txt"
  done
done
echo
$PY - "$WORK/raw.txt" "${BUILDS[@]}" <<'PYEOF'
import re, statistics, sys
raw, builds = sys.argv[1], sys.argv[2:]
runs = {}  # (round, build index) -> (p50, p99)
for line in open(raw):
    r, b = re.search(r"round=(\d+) build=(\d+) ", line).groups()
    runs[int(r), int(b)] = tuple(float(re.search(k + r"=([0-9.]+)", line).group(1)) for k in ("p50", "p99"))
rounds = sorted({r for r, _ in runs})
for i, b in enumerate(builds):
    p50 = [runs[r, i][0] for r in rounds]
    p99 = [runs[r, i][1] for r in rounds]
    line = f"{b}: median p50 {statistics.median(p50):.3f} ms, median p99 {statistics.median(p99):.3f} ms"
    if i:
        ratio = statistics.median(runs[r, i][0] / runs[r, 0][0] for r in rounds)
        line += f", p50 / {builds[0]}'s in the same round: median {ratio:.2f}"
    print(line + f" ({len(rounds)} rounds)")
PYEOF
