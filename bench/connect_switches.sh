#!/usr/bin/env bash
# Context switches and system calls per connect + first byte, per role: for
# every build in BUILDS its own tq-service, gateway, server agent and client
# agent (bench/holders.sh) before the yardstick's nettool server; then, ROUNDS
# times and every other round in reverse order, `perf stat` on each role's
# process while `nettool conn` makes N connects through that build. Prints
# the medians per role and build. The load moves these counts much less than
# it moves the times, so two builds compare in the same rounds even on a busy
# machine. Needs root (perf) and cc.
#   BUILDS  build folders (default: "build")   ENVS  per build, as in connect.sh (default: -)
#   ROUNDS (4)   N connects per run (300)   PERF_DIR  the yardstick's folder (default: ../shared/perf)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILDS=(${BUILDS:-build})
ENVS=(${ENVS:--})
ROUNDS=${ROUNDS:-4} N=${N:-300}
PERF_DIR=${PERF_DIR:-$ROOT/../shared/perf}
[ -f "$PERF_DIR/nettool.c" ] || { echo "no nettool.c in $PERF_DIR; set PERF_DIR" >&2; exit 1; }
WORK_TAG=tq-switches
source scripts/processes.sh

source bench/holders.sh
start_nettool_holders

names=(gateway server client)
for ((r = 1; r <= ROUNDS; r++)); do
  [ $((r % 2)) -eq 1 ] && o=("${!BUILDS[@]}") || o=($(printf '%s\n' "${!BUILDS[@]}" | tac))
  for i in "${o[@]}"; do
    read -r -a pids <<<"${roles[$i]}"
    "$WORK/nettool" conn "${ports[$i]}" 20 1 >/dev/null 2>&1 || true  # warm-up
    stats=()
    for k in 0 1 2; do
      perf stat -x, -e context-switches,raw_syscalls:sys_enter -p "${pids[$k]}" -o "$WORK/perf.$k" &
      stats+=($!)
    done
    sleep 0.5
    NETTOOL_TIMEOUT=120 "$WORK/nettool" conn "${ports[$i]}" "$N" 1 >/dev/null 2>&1
    for pid in "${stats[@]}"; do kill -INT "$pid"; done
    for pid in "${stats[@]}"; do wait "$pid" || true; done
    for k in 0 1 2; do
      cs=$(awk -F, '$3 == "context-switches" {print $1}' "$WORK/perf.$k")
      sc=$(awk -F, '$3 == "raw_syscalls:sys_enter" {print $1}' "$WORK/perf.$k")
      echo "round=$r build=$i role=${names[$k]} load=$(cut -d' ' -f1 /proc/loadavg) switches=$cs syscalls=$sc" |
        tee -a "$WORK/raw.txt"
    done
  done
done
echo
$PY - "$WORK/raw.txt" "$N" "${labels[@]}" <<'PYEOF'
import re, statistics, sys
raw, n, builds = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
runs, loads = {}, []
for line in open(raw):
    b, role, load, cs, sc = re.search(r"build=(\d+) role=(\w+) load=([0-9.]+) switches=(\d+) syscalls=(\d+)", line).groups()
    loads.append(float(load))
    runs.setdefault((int(b), role), []).append((int(cs) / n, int(sc) / n))
print(f"load average {min(loads):.1f}-{max(loads):.1f}; per connect, medians over the rounds\n")
print("| build | gateway switches | server agent switches | client agent switches | all switches | all system calls |")
print("|---|---|---|---|---|---|")
for i, name in enumerate(builds):
    med = {role: [statistics.median(v[j] for v in runs[i, role]) for j in (0, 1)] for role in ("gateway", "server", "client")}
    print(f"| {name} | " + " | ".join(f"{med[r][0]:.1f}" for r in ("gateway", "server", "client")) +
          f" | {sum(m[0] for m in med.values()):.1f} | {sum(m[1] for m in med.values()):.0f} |")
PYEOF
