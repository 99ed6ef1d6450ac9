#!/usr/bin/env bash
# Builds side by side on one resource: starts the yardstick's nettool server,
# then for every build in BUILDS its own tq-service, gateway, server agent and
# client agent (bench/roles.sh), and runs nettool's clients against each
# client agent in turn, ROUNDS times, every other round in reverse order, so
# that the shared machine's load falls on all alike. Prints every run, the
# medians per build and, for every build after the first, the median of its
# same-round ratio to the first. Stops what it started by pid.
#   BUILDS  build folders holding bin/tq-agent and bin/tq-service (default: build)
#   ENVS    per build, in BUILDS' order: settings of its roles' environment,
#           joined by commas, "-" for none (e.g. BUILDS="build build"
#           ENVS="- TQ_RELAY_SPIN_MICROSECONDS=50" compares a lever of one build)
#   TESTS   any of: up down rtt conn (default: all four)
#   ROUNDS (5)   BYTES per bulk run (64 MiB)   RTTS round trips (10000)   N connects (500)
#   PERF_DIR  the yardstick's folder (default: ../shared/perf from the repository)
#   LOAD    busy processes spinning during the rounds (default 0; bench/load.sh)
# Bulk runs also count the CPU ticks of the three roles. The roles inherit
# the environment (e.g. TQ_SERVICE_ANSWER_CACHE=5).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILDS=(${BUILDS:-build})
ENVS=(${ENVS:-})
TESTS=(${TESTS:-up down rtt conn})
ROUNDS=${ROUNDS:-5} BYTES=${BYTES:-67108864} RTTS=${RTTS:-10000} N=${N:-500}
PERF_DIR=${PERF_DIR:-$ROOT/../shared/perf}
[ -f "$PERF_DIR/nettool.c" ] || { echo "no nettool.c in $PERF_DIR; set PERF_DIR" >&2; exit 1; }
WORK_TAG=tq-sidebyside
source scripts/processes.sh
source bench/load.sh

source bench/holders.sh
start_nettool_holders

ticks() {  # utime + stime of the given pids
  local sum=0 pid f
  for pid in "$@"; do
    read -ra f <"/proc/$pid/stat"
    sum=$((sum + f[13] + f[14]))
  done
  echo "$sum"
}
start_load
order=("${!BUILDS[@]}")
for ((r = 1; r <= ROUNDS; r++)); do
  load_note "round $r"
  [ $((r % 2)) -eq 1 ] && o=("${order[@]}") || o=($(printf '%s\n' "${order[@]}" | tac))
  for i in "${o[@]}"; do
    for t in "${TESTS[@]}"; do
      case $t in up | down) amount=$BYTES ;; rtt) amount=$RTTS ;; conn) amount=$N ;; esac
      before=$(ticks ${roles[$i]})
      out=$(NETTOOL_TIMEOUT=120 "$WORK/nettool" "$t" "${ports[$i]}" "$amount" 1 2>&1 | tail -1)
      echo "round=$r build=$i test=$t $out ticks=$(($(ticks ${roles[$i]}) - before))" | tee -a "$WORK/raw.txt"
    done
  done
done
echo
$PY - "$WORK/raw.txt" "${labels[@]}" <<'PYEOF'
import re, statistics, sys
raw, builds = sys.argv[1], sys.argv[2:]
figures = {"up": ("MBps", "ticks"), "down": ("MBps", "ticks"), "rtt": ("p50", "p99"), "conn": ("p50", "p99")}
units = {"MBps": "MB/s", "ticks": "CPU ticks", "p50": "p50", "p99": "p99"}
runs = {}  # (test, figure, round, build) -> value
for line in open(raw):
    r, b, t = re.search(r"round=(\d+) build=(\d+) test=(\w+) ", line).groups()
    for k in figures[t]:
        m = re.search(r"\b" + k + r"=([0-9.]+)", line)
        if m: runs[t, k, int(r), int(b)] = float(m.group(1))
tests = sorted({t for t, *_ in runs}, key=list(figures).index)
print("| build | " + " | ".join(f"{t} {units[k]}" for t in tests for k in figures[t]) + " |")
print("|---" * (1 + sum(len(figures[t]) for t in tests)) + "|")
for i, b in enumerate(builds):
    cells = []
    for t in tests:
        for k in figures[t]:
            vals = [v for (tt, kk, _, bb), v in runs.items() if (tt, kk, bb) == (t, k, i)]
            cell = f"{statistics.median(vals):.4g}" if vals else "-"
            if i:
                ratios = [runs[t, k, r, i] / runs[t, k, r, 0] for (tt, kk, r, bb) in runs
                          if (tt, kk, bb) == (t, k, i) and (t, k, r, 0) in runs and runs[t, k, r, 0]]
                if ratios: cell += f" ({statistics.median(ratios):.2f}×)"
            cells.append(cell)
    print(f"| {b} | " + " | ".join(cells) + " |")
print("\nMedians over the rounds; in brackets the median same-round ratio to the first build.")
PYEOF
