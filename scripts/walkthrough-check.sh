#!/usr/bin/env bash
# Follows "A first deployment" of docs/operations.md on the installed .deb:
# the blocks marked "<!-- walkthrough: NAME -->" there are taken from the
# guide itself, in order, and run in one shell as root in a scratch folder
# outside the checkout, with the two passphrases on standard input. After
# each block the check of the same name below (if any) judges the result:
# every role up, running as its unit's account with umask 0077, /health of
# each, the bytes through the tunnel byte for byte. Everything started is
# stopped by its pid, the files the guide wrote are removed and so is the
# package.
# Run as root after a build in BUILD_DIR (default: build); no systemd needed.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
GUIDE=$PWD/docs/operations.md
[ "$(id -u)" -eq 0 ] || { echo "!! run as root: the guide installs the package and runs the roles as tq-agent" >&2; exit 1; }

# What the guide makes: the state folders of the roles and of the service,
# and its files under /etc.
ROLES="gateway-main server-db client-db"
SERVICE_ACCOUNT=tq-service SERVICE_STATE=/var/lib/tq-service
STATES="$SERVICE_STATE $(for r in $ROLES; do printf '/var/lib/tq-agent/%s ' "$r"; done)"
ETC_FILES="$(for f in root.crt service.crt service.key service.yml service.env; do printf '/etc/tq-service/%s ' "$f"; done)
  /etc/tq-agent/root.crt
  $(for r in $ROLES; do printf '/etc/tq-agent/%s.yml /etc/tq-agent/%s.env /etc/tq-agent/%s.token ' "$r" "$r" "$r"; done)"
for f in $ETC_FILES $STATES; do
  [ ! -e "$f" ] || { echo "!! $f exists; the walkthrough would overwrite it" >&2; exit 1; }
done
STATE_WAS_THERE=$([ -d /var/lib/tq-agent ] && echo 1 || true)

cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
cmake --build "$BUILD_DIR" --target package
WORK=$(mktemp -d /tmp/tq-walkthrough.XXXXXX)
cp "$(ls -t "$BUILD_DIR"/tq-agent_*.deb | head -1)" "$WORK/"
mkdir -m 0700 "$WORK/home"

stop_and_clean() {
  local status=$?
  for state in $STATES; do
    [ -f "$state/pid" ] || continue
    if [ "$status" -ne 0 ]; then echo "== $state/out.log" >&2; cat "$state/out.log" >&2 || true; fi
    stop_pid "$(cat "$state/pid")"
  done
  [ -f "$WORK/home/resource.pid" ] && stop_pid "$(cat "$WORK/home/resource.pid")"
  rm -rf $ETC_FILES $STATES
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
  wait_log() {  # state-folder text seconds
    for _ in $(seq $(( $3 * 10 ))); do grep -qF -- "$2" "$1/out.log" 2>/dev/null && return 0; sleep 0.1; done
    fail "$1/out.log does not show '$2' within $3 s"
  }
  # As the unit would run it: the account, umask 0077, the state folder 0700.
  runs_like_unit() {  # state-folder account
    local pid; pid=$(cat "$1/pid")
    [ "$(stat -c %U "/proc/$pid")" = "$2" ] || fail "the process of $1 does not run as $2"
    grep -q '^Umask:[[:space:]]*0077$' "/proc/$pid/status" || fail "the process of $1 does not run with umask 0077"
    [ "$(stat -c %a "$1")" = 700 ] || fail "$1 is not 0700"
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
  check_service_start() { wait_log "$SERVICE_STATE" "listening on" 15; runs_like_unit "$SERVICE_STATE" "$SERVICE_ACCOUNT"; }
  check_gateway() {
    wait_log /var/lib/tq-agent/gateway-main "gateway is listening on the port# 7990" 30
    runs_like_unit /var/lib/tq-agent/gateway-main tq-agent
  }
  check_server() {
    wait_log /var/lib/tq-agent/server-db "super connection established for gateway inst#" 40
    runs_like_unit /var/lib/tq-agent/server-db tq-agent
  }
  check_client() {
    wait_log /var/lib/tq-agent/client-db "client is listening on port# 15432" 15
    runs_like_unit /var/lib/tq-agent/client-db tq-agent
  }
  check_health() {
    curl -fsS --max-time 10 --cacert ~/tq-pki/root.crt "https://$HOST_A:8443/health" >/dev/null ||
      fail "the service's /health does not answer 200"
    health "http://$HOST_A:7990/health" 'len(h["SuperConns"]) == 1'
    health http://127.0.0.1:7991/health 'h["AID"] == "server-db" and len(h["SConnList"]) == 1'
    health http://127.0.0.1:7992/health 'h["AID"] == "client-db"'
  }
  check_send() { cmp ~/resource/blob.bin ~/got.bin || fail "the bytes through the tunnel differ"; }
  check_stop() {
    for state in $STATES; do
      local pid; pid=$(cat "$state/pid")
      for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      ! kill -0 "$pid" 2>/dev/null || fail "the process of $state (pid $pid) did not stop on SIGTERM"
      rm "$state/pid"  # gone: its pid may be reused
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
for step in install pki run-as-unit service-settings service-start service-tokens gateway server client health send stop; do
  grep -qx "after $step" <<<"$steps" || { echo "!! the guide has no walkthrough block '$step'" >&2; exit 1; }
done
{
  echo "set -euo pipefail"
  echo "STATES='$STATES' SERVICE_STATE='$SERVICE_STATE' SERVICE_ACCOUNT='$SERVICE_ACCOUNT'"
  declare -f checks
  echo "checks"
  echo "cd '$WORK'"
  echo "$steps"
} >"$WORK/walkthrough.sh"

# A fresh shell, as a new operator's: no trusted root yet, HOME scratch.
printf '%s\n' 'walk root passphrase' 'walk key passphrase' |
  env -u TQ_ROOT_CERT_FILE -u SSL_CERT_FILE -u TQ_CELL_KEY HOME="$WORK/home" bash "$WORK/walkthrough.sh"
