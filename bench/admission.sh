#!/usr/bin/env bash
# A client's admission alone: for every build in BUILDS (its settings from
# ENVS) its own tq-service, gateway, server agent and client agent
# (bench/holders.sh), then a WebSocket client in Python dials each gateway
# as the client agent would (its "ko-options", its token) N times one after
# the other and closes at once after the upgrade, ROUNDS times, every other
# round in reverse order. Prints the median time to the upgrade's answer per
# build and the median same-round ratio to the first build. The admission's
# token and group questions are all of the gateway's work here, so this
# shows what they cost without the rest of a connect's wake-ups.
#   BUILDS (build)  ENVS  ROUNDS (6)  N (200)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILDS=(${BUILDS:-build})
ENVS=(${ENVS:-})
ROUNDS=${ROUNDS:-6} N=${N:-200}
WORK_TAG=tq-admission
source scripts/processes.sh
RES_PORT=$(free_port)  # nothing listens: no session is set up
source bench/holders.sh
start_holders

cat >"$WORK/admit.py" <<'PYEOF'
import asyncio, base64, json, statistics, sys, time
import websockets
url, n = sys.argv[1], int(sys.argv[2])
host = url.split("/")[2]
settings = {"ghost": {"Scheme": "ws", "Host": host, "Path": "/agent"}, "id": "client-a1",
            "oauthToken": "bench-client-token", "clientType": "client", "targetServerId": "server-s1",
            "groupId": "bench", "ip": ["127.0.0.1"], "op": "b0", "compressionLevel": 1}
headers = {"ko-options": base64.b64encode(json.dumps(settings).encode()).decode()}
async def main():
    took = []
    for _ in range(n):
        start = time.perf_counter()
        ws = await websockets.connect(url, extra_headers=headers, compression=None, ping_interval=None)
        took.append((time.perf_counter() - start) * 1000)
        await ws.close()
    print(f"p50={statistics.median(took):.3f}")
asyncio.run(main())
PYEOF
# The gateway's port, from its command line (-lpt).
gw_ports=()
for i in "${!BUILDS[@]}"; do
  gw=${roles[$i]%% *}
  gw_ports+=("$(tr '\0' ' ' <"/proc/$gw/cmdline" | grep -o -- '-lpt [0-9]*' | cut -d' ' -f2)")
done
order=("${!BUILDS[@]}")
for ((r = 1; r <= ROUNDS; r++)); do
  [ $((r % 2)) -eq 1 ] && o=("${order[@]}") || o=($(printf '%s\n' "${order[@]}" | tac))
  for i in "${o[@]}"; do
    out=$($PY "$WORK/admit.py" "ws://127.0.0.1:${gw_ports[$i]}/agent" "$N")
    echo "round=$r build=$i load=$(cut -d' ' -f1 /proc/loadavg) $out" | tee -a "$WORK/raw.txt"
  done
done
echo
$PY - "$WORK/raw.txt" "${labels[@]}" <<'PYEOF'
import re, statistics, sys
raw, builds = sys.argv[1], sys.argv[2:]
runs = {}
for line in open(raw):
    r, b, p50 = re.search(r"round=(\d+) build=(\d+) load=\S+ p50=([0-9.]+)", line).groups()
    runs[int(r), int(b)] = float(p50)
print("| build | upgrade answered, p50 ms | same-round ratio to the first |")
print("|---|---|---|")
for i, name in enumerate(builds):
    vals = [v for (r, b), v in runs.items() if b == i]
    ratios = [v / runs[r, 0] for (r, b), v in runs.items() if b == i and (r, 0) in runs]
    print(f"| {name} | {statistics.median(vals):.3f} | {statistics.median(ratios):.2f}× |" if i else
          f"| {name} | {statistics.median(vals):.3f} | - |")
PYEOF
