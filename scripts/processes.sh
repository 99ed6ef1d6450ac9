# Sourced by the demos and the benches: a throw-away work folder, the
# processes they start (append each pid to PIDS) stopped by pid on exit, and
# small helpers. Set WORK_TAG (the folder's name) before sourcing.
PY=/usr/bin/python3
WORK=$(mktemp -d "/tmp/${WORK_TAG:-tq}.XXXXXX")
PIDS=()
stop_all() {
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap stop_all EXIT

free_port() { $PY -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() {  # file text seconds
  for _ in $(seq $(( $3 * 10 ))); do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "!! timed out waiting for '$2' in $(basename "$1"):" >&2; cat "$1" >&2; return 1
}
sha() { printf '%s' "$1" | sha256sum | cut -d' ' -f1; }
