#!/usr/bin/env bash
# Follows "A first deployment" of docs/operations.md on the installed .deb:
# the blocks marked "<!-- walkthrough: NAME -->" there are taken from the
# guide itself, in order, and run in one shell as root in a scratch folder
# outside the checkout, with the two passphrases on standard input. After
# each block the check of the same name below (if any) judges the result:
# every role up, running as tq-agent with umask 0077, /health of each, the
# bytes through the tunnel byte for byte. Everything started is stopped by
# its pid, the files the guide wrote are removed and so is the package.
# Run as root after a build in BUILD_DIR (default: build); no systemd needed.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
GUIDE=$PWD/docs/operations.md
[ "$(id -u)" -eq 0 ] || { echo "!! run as root: the guide installs the package and runs the roles as tq-agent" >&2; exit 1; }

NAMES="tq-service gateway-main server-db client-db"
ETC_FILES="root.crt service.crt service.key tq-service.yml tq-service.env
  gateway-main.yml gateway-main.env gateway-main.token server-db.yml server-db.env server-db.token
  client-db.yml client-db.env client-db.token"
for f in $ETC_FILES; do
  [ ! -e "/etc/tq-agent/$f" ] || { echo "!! /etc/tq-agent/$f exists; the walkthrough would overwrite it" >&2; exit 1; }
done
for n in $NAMES; do
  [ ! -e "/var/lib/tq-agent/$n" ] || { echo "!! /var/lib/tq-agent/$n exists" >&2; exit 1; }
done
STATE_WAS_THERE=$([ -d /var/lib/tq-agent ] && echo 1 || true)

cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
cmake --build "$BUILD_DIR" --target package
WORK=$(mktemp -d /tmp/tq-walkthrough.XXXXXX)
cp "$(ls -t "$BUILD_DIR"/tq-agent_*.deb | head -1)" "$WORK/"
mkdir -m 0700 "$WORK/home"

stop_and_clean() {
  local status=$?
  for n in $NAMES; do
    local pidfile=/var/lib/tq-agent/$n/pid
    [ -f "$pidfile" ] || continue
    if [ "$status" -ne 0 ]; then echo "== /var/lib/tq-agent/$n/out.log" >&2; cat "/var/lib/tq-agent/$n/out.log" >&2 || true; fi
    stop_pid "$(cat "$pidfile")"
  done
  [ -f "$WORK/home/resource.pid" ] && stop_pid "$(cat "$WORK/home/resource.pid")"
  for f in $ETC_FILES; do rm -f "/etc/tq-agent/$f"; done
  for n in $NAMES; do rm -rf "/var/lib/tq-agent/$n"; done
  [ -n "$STATE_WAS_THERE" ] || rmdir /var/lib/tq-agent 2>/dev/null || true
  dpkg --purge tq-agent >/dev/null 2>&1 || true
  rm -rf "$WORK"
  [ "$status" -eq 0 ] && echo "walkthrough check passed" || echo "!! walkthrough check failed" >&2
}
stop_pid() {
  kill -TERM "$1" 2>/dev/null || return 0
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
}
trap stop_and_clean EXIT

# The checks run inside the guide's shell, after the block of their name.
checks() {
  fail() { echo "!! $*" >&2; exit 1; }
  wait_log() {  # name text seconds
    for _ in $(seq $(( $3 * 10 ))); do grep -qF -- "$2" "/var/lib/tq-agent/$1/out.log" 2>/dev/null && return 0; sleep 0.1; done
    cat "/var/lib/tq-agent/$1/out.log" >&2; fail "$1 did not log '$2' within $3 s"
  }
  # As the unit would run it: the account and umask 0077.
  runs_like_unit() {  # name
    local pid; pid=$(cat "/var/lib/tq-agent/$1/pid")
    [ "$(stat -c %U "/proc/$pid")" = tq-agent ] || fail "$1 does not run as tq-agent"
    grep -q '^Umask:[[:space:]]*0077$' "/proc/$pid/status" || fail "$1 does not run with umask 0077"
    [ "$(stat -c %a "/var/lib/tq-agent/$1")" = 700 ] || fail "the state folder of $1 is not 0700"
  }
  health() {  # url python-condition-on-h
    curl -fsS --max-time 10 "$1" | /usr/bin/python3 -c "import json,sys; h=json.load(sys.stdin); sys.exit(0 if ($2) else 1)" ||
      fail "$1 does not answer ($2)"
  }
  check_install() { [ -x /usr/bin/tq-agent ] && [ -x /usr/bin/tq-service ] || fail "the package installed no programs"; }
  check_pki() {
    [ "$(grep -c 'BEGIN CERTIFICATE' ~/tq-pki/root.crt)" = 1 ] || fail "root.crt holds more than the root"
    for n in service server-db client-db; do
      [ "$(grep -c 'BEGIN CERTIFICATE' ~/tq-pki/$n.crt)" = 2 ] || fail "$n.crt is not the certificate and the root"
      grep -q 'DEK-Info: AES-256-CBC' ~/tq-pki/$n.key || fail "$n.key is not encrypted"
    done
  }
  check_service_start() { wait_log tq-service "listening on" 15; runs_like_unit tq-service; }
  check_gateway() { wait_log gateway-main "gateway is listening on the port# 7990" 30; runs_like_unit gateway-main; }
  check_server() {
    wait_log server-db "super connection established for gateway inst#" 40
    runs_like_unit server-db
  }
  check_client() { wait_log client-db "client is listening on port# 15432" 15; runs_like_unit client-db; }
  check_health() {
    health "http://$HOST_A:7990/health" 'len(h["SuperConns"]) == 1'
    health http://127.0.0.1:7991/health 'h["AID"] == "server-db" and len(h["SConnList"]) == 1'
    health http://127.0.0.1:7992/health 'h["AID"] == "client-db"'
  }
  check_send() { cmp ~/resource/blob.bin ~/got.bin || fail "the bytes through the tunnel differ"; }
  check_stop() {
    for n in $NAMES; do
      local pid; pid=$(cat "/var/lib/tq-agent/$n/pid")
      for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      ! kill -0 "$pid" 2>/dev/null || fail "$n (pid $pid) did not stop on SIGTERM"
      rm "/var/lib/tq-agent/$n/pid"  # gone: its pid may be reused
    done
    rm ~/resource.pid
  }
  after() {
    local check=check_${1//-/_}
    if declare -F "$check" >/dev/null; then "$check"; echo "== $1: checked"; fi
  }
}

# The marked blocks of the guide, each followed by its check.
steps=$(awk '
  /^<!-- walkthrough: [a-z-]+ -->$/ { name = $3; want = 1; next }
  want && /^```sh$/ { want = 0; inside = 1; print "echo \"== " name "\""; next }
  want { print "!! the walkthrough mark " name " is not followed by a sh block" > "/dev/stderr"; exit 1 }
  inside && /^```$/ { inside = 0; print "after " name; next }
  inside { print }
' "$GUIDE")
for step in install pki tokens service-settings run-as-unit service-start gateway server client health send stop; do
  grep -qx "after $step" <<<"$steps" || { echo "!! the guide has no walkthrough block '$step'" >&2; exit 1; }
done
{
  echo "set -euo pipefail"
  echo "NAMES='$NAMES'"
  declare -f checks
  echo "checks"
  echo "cd '$WORK'"
  echo "$steps"
} >"$WORK/walkthrough.sh"

# A fresh shell, as a new operator's: no trusted root yet, HOME scratch.
printf '%s\n' 'walk root passphrase' 'walk key passphrase' |
  env -u TQ_ROOT_CERT_FILE -u SSL_CERT_FILE -u TQ_CELL_KEY HOME="$WORK/home" bash "$WORK/walkthrough.sh"
