#!/usr/bin/env bash
# Token validations per second and their p50/p99 at 1, 16 and 64 callers
# (bench/validation_load.cpp: each caller one kept-alive connection, one
# call after the other) against tq-service on a SQLite store, on a
# PostgreSQL store (a server of its own, started here), and, given
# OLD_BUILD, the tq-service of that build folder (the one before the store,
# which holds everything in memory). Every call presents an agent's own
# token for its id, as a gateway does when an agent connects.
#   BUILD_DIR  build folder (default: build)    RUN_SECONDS  per run (default: 5)
#   CALLERS    default: "1 16 64"                OLD_BUILD  folder of the older build
#   STORES     default: "sqlite postgresql"
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD_DIR=${BUILD_DIR:-build}
RUN_SECONDS=${RUN_SECONDS:-5}
CALLERS=${CALLERS:-1 16 64}
STORES=${STORES:-sqlite postgresql}
case $BUILD_DIR in /*) BIN=$BUILD_DIR/bin ;; *) BIN=$ROOT/$BUILD_DIR/bin ;; esac
SERVICE=$(realpath "$BIN/tq-service")
LOAD=$(realpath "$BIN/../bench/validation_load")
WORK_TAG=tq-bench-validations
source scripts/processes.sh

PG_BIN=/usr/lib/postgresql/15/bin
TOKEN=bench-server-token
make_pki bench-passphrase

# PostgreSQL refuses to run as root: then its server runs as nobody.
as_pg() { if [ "$(id -u)" = 0 ]; then runuser -u nobody -- "$@"; else "$@"; fi; }
start_postgres() {
  PG_DIR=$(mktemp -d /tmp/tq-bench-pg.XXXXXX)  # outside $WORK, which only root may enter
  PG_PORT=$(free_port)
  echo bench-db-password >"$PG_DIR/pw"
  if [ "$(id -u)" = 0 ]; then chown -R nobody: "$PG_DIR"; fi
  as_pg "$PG_BIN/initdb" -D "$PG_DIR/data" -U tq --pwfile="$PG_DIR/pw" -A scram-sha-256 -E UTF8 >"$PG_DIR/initdb.log"
  as_pg "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -l "$PG_DIR/server.log" -w \
    -o "-p $PG_PORT -k $PG_DIR -c listen_addresses=127.0.0.1" start >/dev/null
}
stop_postgres() {
  if [ -n "${PG_DIR:-}" ]; then
    as_pg "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -m fast -w stop >/dev/null || true
    rm -rf "$PG_DIR"
  fi
  PG_DIR=
}
trap 'stop_postgres; stop_all' EXIT

# tq-service of `program` on `store` (empty: the older build's settings,
# which know no store): sets SVC_PORT.
start_validating_service() {  # program store
  cat >"$WORK/service.yml" <<YML
listen: 127.0.0.1:0
zone: zone-1
identity: {cert: pki/service.crt, key: pki/service.key, passphrase_env: TQ_SERVICE_PASS}
tokens:
  sha256: ["$(sha bench-gateway-token)"]
  agents:
    - {sha256: "$(sha "$TOKEN")", ids: [server-s1]}
agents:
  - {id: server-s1, groups: [bench]}
YML
  if [ -n "$2" ]; then echo "store: $2" >>"$WORK/service.yml"; fi
  rm -f "$WORK"/tq-service.db*
  TQ_SERVICE_PASS=bench-passphrase TQ_SERVICE_DB_PASSWORD=bench-db-password \
    "$1" -config "$WORK/service.yml" >"$WORK/service.log" 2>&1 &
  SVC_PID=$!
  PIDS+=($SVC_PID)
  wait_for "$WORK/service.log" "listening on" 15
  SVC_PORT=$(grep -o 'listening on [0-9.:]*' "$WORK/service.log" | head -1 | sed 's/.*://')
}
stop_validating_service() {
  kill -TERM "$SVC_PID"
  wait "$SVC_PID" || true
}

measure() {  # label program store
  start_validating_service "$2" "$3"
  for n in $CALLERS; do
    printf '%-12s ' "$1"
    "$LOAD" 127.0.0.1 "$SVC_PORT" "$TOKEN" server-s1 "$n" "$RUN_SECONDS"
  done
  stop_validating_service
}

if [ -n "${OLD_BUILD:-}" ]; then
  measure memory "$(realpath "$OLD_BUILD/bin/tq-service")" ""
fi
for store in $STORES; do
  case $store in
    sqlite) measure sqlite "$SERVICE" "sqlite:tq-service.db" ;;
    postgresql)
      start_postgres
      measure postgresql "$SERVICE" "postgresql://tq@127.0.0.1:$PG_PORT/postgres"
      stop_postgres ;;
  esac
done
