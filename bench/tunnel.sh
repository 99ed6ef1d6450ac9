#!/usr/bin/env bash
# The tunnel against the yardstick: starts tq-service, a gateway, a server
# agent dialling 127.0.0.1:$BASE (the resource the yardstick starts) and a
# client agent (bench/roles.sh), runs the yardstick's run.sh on the client
# agent's port with the roles' pids for relay CPU, then bench/threads.sh for
# threads, descriptors and RSS per open session. Needs root, cc, python3,
# socat, sshd and ssh (see bench/README.md).
#   PERF_DIR   the yardstick's folder (default: ../shared/perf from the repository)
#   BUILD_DIR  build folder (default: build)   OUT  report folder (default: perf-out)
#   ROUNDS, BASE, ...  passed on to run.sh
#   LOAD       busy processes spinning during run.sh (default 0; bench/load.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD_DIR=${BUILD_DIR:-build}
PERF_DIR=${PERF_DIR:-$ROOT/../shared/perf}
[ -f "$PERF_DIR/run.sh" ] || { echo "no run.sh in $PERF_DIR; set PERF_DIR" >&2; exit 1; }
export BASE=${BASE:-27100} OUT=${OUT:-$ROOT/perf-out}
RES_PORT=$BASE
source bench/roles.sh
source bench/load.sh
start_roles
start_load
load_note before
TUNNEL_PORT=$CLIENT_PORT TUNNEL_PIDS="$GW $SRV $CLI" bash "$PERF_DIR/run.sh"
load_note after
stop_all
trap - EXIT
BUILD_DIR=$BUILD_DIR bash bench/threads.sh
