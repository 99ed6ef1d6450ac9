# Sourced by the demos and the benches: a throw-away work folder, the
# processes they start (append each pid to PIDS) stopped by pid on exit,
# small helpers, and the start of the roles they share. Set WORK_TAG (the
# folder's name) before sourcing.
#   BASE_PORT  ports from here on instead of free ones: service +0, gateway +1,
#              resource +2, client agent +3 (the API demo: API +4, provider +5)
#   SVC_PORT, GW_PORT, RES_PORT, CLIENT_PORT  one role's port (wins over BASE_PORT)
#   KEEP_LOGS  1: keep the work folder with every log when the script ends
PY=/usr/bin/python3
SCRIPTS=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
WORK=$(mktemp -d "/tmp/${WORK_TAG:-tq}.XXXXXX")
PIDS=()
stop_all() {
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  if [ "${KEEP_LOGS:-}" = 1 ]; then echo "logs kept in $WORK"; else rm -rf "$WORK"; fi
}
trap stop_all EXIT

free_port() { $PY -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# The port of one role: its own variable when set, else BASE_PORT + offset,
# else a free one.
role_port() {  # variable-name offset
  local given=${!1:-}
  if [ -n "$given" ]; then echo "$given"
  elif [ -n "${BASE_PORT:-}" ]; then echo $(( BASE_PORT + $2 ))
  else free_port; fi
}
wait_for() {  # file text seconds
  for _ in $(seq $(( $3 * 10 ))); do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "!! timed out waiting for '$2' in $(basename "$1"):" >&2; cat "$1" >&2; return 1
}
sha() { printf '%s' "$1" | sha256sum | cut -d' ' -f1; }

# The programs of $BUILD_DIR, built first when either is missing: sets
# AGENT and SERVICE.
built_programs() {
  if [ ! -x "$BUILD_DIR/bin/tq-agent" ] || [ ! -x "$BUILD_DIR/bin/tq-service" ]; then
    echo "== building"
    bash "$SCRIPTS/install-deps.sh"
    cmake -S "$SCRIPTS/.." -B "$BUILD_DIR" -G Ninja >/dev/null
    cmake --build "$BUILD_DIR" --target tq-agent tq-service
  fi
  AGENT=$(realpath "$BUILD_DIR/bin/tq-agent")
  SERVICE=$(realpath "$BUILD_DIR/bin/tq-service")
}

# A throw-away PKI in $WORK/pki whose root the roles trust, and a HOME of
# their own: sets PBK and PKS (the agents' certificate and key, base64).
make_pki() {  # passphrase
  bash "$SCRIPTS/testpki.sh" "$WORK/pki" "$1" >/dev/null
  export TQ_ROOT_CERT_FILE=$WORK/pki/root.crt HOME=$WORK/home
  mkdir -p "$HOME"
  PBK=$(cat "$WORK/pki/agent.crt.b64")
  PKS=$(cat "$WORK/pki/agent.key.b64")
}

# tq-service for zone-1 on a loopback port (role_port SVC_PORT). It knows client-a1 and
# server-s1 in one group, each with a token accepted only for its id, and
# the gateway's token, bound to no agent: sets SVC_URL.
start_service() {  # group passphrase gateway-token server-token client-token
  local port=0  # the service's own pick unless a port is asked for
  [ -n "${SVC_PORT:-}${BASE_PORT:-}" ] && port=$(role_port SVC_PORT 0)
  cat >"$WORK/service.yml" <<EOF
listen: 127.0.0.1:$port
zone: zone-1
identity: {cert: pki/service.crt, key: pki/service.key, passphrase_env: TQ_SERVICE_PASS}
tokens:
  sha256: ["$(sha "$3")"]
  agents:
    - {sha256: "$(sha "$4")", ids: [server-s1]}
    - {sha256: "$(sha "$5")", ids: [client-a1]}
agents:
  - {id: client-a1, groups: [$1]}
  - {id: server-s1, groups: [$1]}
EOF
  TQ_SERVICE_PASS=$2 "$SERVICE" -config "$WORK/service.yml" >"$WORK/service.log" 2>&1 &
  PIDS+=($!)
  wait_for "$WORK/service.log" "listening on" 15
  SVC_URL="http://$(grep -o 'listening on [0-9.:]*' "$WORK/service.log" | head -1 | cut -d' ' -f3)"
}

# A gateway for zone-1 (role_port GW_PORT): sets GW_PORT and GW_URL.
start_gateway() {  # token
  GW_PORT=$(role_port GW_PORT 1)
  GW_URL="ws://127.0.0.1:$GW_PORT/agent"
  "$AGENT" -mod gateway -ins 1 -zon zone-1 -sst "$SVC_URL" -lpt "$GW_PORT" -gpt "$GW_PORT" -hst "$GW_URL" \
    -tkn "$1" >"$WORK/gateway.log" 2>&1 &
  PIDS+=($!)
  wait_for "$WORK/gateway.log" "gateway is listening on the port#" 30
}

# The server agent server-s1 in front of 127.0.0.1:<port>; further
# arguments go to the agent (a token, say).
start_server_agent() {  # group resource-port [flag ...]
  local group=$1 port=$2
  shift 2
  "$AGENT" -mod server -ins 1 -hst "$GW_URL" -grp "$group" -aid server-s1 -zon zone-1 -sst "$SVC_URL" \
    -pbk "$PBK" -pks "$PKS" -rht 127.0.0.1 -rpt "$port" "$@" >"$WORK/server.log" 2>&1 &
  PIDS+=($!)
  wait_for "$WORK/server.log" "super connection established for gateway inst#" 40
}

# The client agent client-a1 of server-s1 on a local port; further
# arguments go to the agent.
start_client_agent() {  # group local-port [flag ...]
  local group=$1 port=$2
  shift 2
  "$AGENT" -mod client -ins 1 -hst "$GW_URL" -grp "$group" -aid client-a1 -tid server-s1 -lpt "$port" \
    -pbk "$PBK" -pks "$PKS" "$@" >"$WORK/client.log" 2>&1 &
  PIDS+=($!)
  wait_for "$WORK/client.log" "client is listening on port# $port" 15
}
