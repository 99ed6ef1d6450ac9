#!/usr/bin/env bash
# The API mode demo: builds if needed, makes a throw-away PKI, starts the
# reference management service, a gateway, a server agent in front of a
# small echo resource, and tq-agent -api with its OAuth2 provider; prints
# the address to open and the login to use, and stops everything it
# started (by process id) on Ctrl-C.
#   BUILD_DIR  build folder (default: build)
#   API_PORT   the API's port (default BASE_PORT + 4, else 17990; the provider takes the next)
#   BASE_PORT, SVC_PORT, GW_PORT, RES_PORT, CLIENT_PORT, KEEP_LOGS: see scripts/processes.sh
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
API_PORT=${API_PORT:-$(( ${BASE_PORT:-17986} + 4 ))}

WORK_TAG=tq-demo-api
source scripts/processes.sh
built_programs
cleanup() {
  trap - EXIT INT TERM
  echo
  echo "== stopping every process the demo started"
  stop_all
}
trap cleanup EXIT
trap 'exit 0' INT TERM

PASSPHRASE=demo-passphrase
echo "== throw-away PKI in $WORK/pki"
make_pki "$PASSPHRASE"
export INSTANCE_INDEX=0
# The API mode loads its key with the passphrase kept in the per-user folder.
mkdir -p "$HOME/.tq" && printf '%s' "$PASSPHRASE" >"$HOME/.tq/client_secret" && chmod 600 "$HOME/.tq/client_secret"

GW_TOKEN=demo-gateway-token
SERVER_TOKEN=demo-server-s1-token
CLIENT_TOKEN=demo-client-a1-token
printf '%s\n' "$SERVER_TOKEN" >"$WORK/server.token" && chmod 600 "$WORK/server.token"

echo "== resource: a TCP echo"
RES_PORT=$(role_port RES_PORT 2)
cat >"$WORK/echo.py" <<'EOF'
import socketserver, sys
class H(socketserver.BaseRequestHandler):
    def handle(self):
        while True:
            b = self.request.recv(65536)
            if not b: return
            self.request.sendall(b)
socketserver.ThreadingTCPServer.allow_reuse_address = True
socketserver.ThreadingTCPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
EOF
$PY "$WORK/echo.py" "$RES_PORT" >"$WORK/resource.log" 2>&1 &
PIDS+=($!)

echo "== tq-service (management service)"
start_service demo "$PASSPHRASE" "$GW_TOKEN" "$SERVER_TOKEN" "$CLIENT_TOKEN"

echo "== gateway"
start_gateway "$GW_TOKEN"
echo "   on $GW_PORT"

echo "== server agent server-s1 in front of the echo on 127.0.0.1:$RES_PORT"
TQ_TOKEN_FILE=$WORK/server.token start_server_agent demo "$RES_PORT"

echo "== tq-agent -api on $API_PORT, its OAuth2 provider on $((API_PORT + 1))"
"$AGENT" -api -mod api -apt "$API_PORT" -pbk "$PBK" -pks "$PKS" -oa2 "http://127.0.0.1:$((API_PORT + 1))" \
  >"$WORK/api.log" 2>&1 &
PIDS+=($!)
wait_for "$WORK/api.log" "The OAuth2 provider is available via port#" 30

CLIENT_PORT=$(role_port CLIENT_PORT 3)
cat <<EOF

Open    http://127.0.0.1:$API_PORT/v1.1beta/webui
Login   identity:   $(cat "$WORK/pki/agent.id")
        passphrase: $PASSPHRASE

Then "New operation", role client, and:
  Gateway address   $GW_URL
  Group id          demo
  Agent id          client-a1
  Target server id  server-s1
  Local port        $CLIENT_PORT
  Token             $CLIENT_TOKEN
Save, Hire, and send bytes through it:
  $PY -c 'import socket; s=socket.create_connection(("127.0.0.1",$CLIENT_PORT)); s.sendall(b"hello"); print(s.recv(100))'

The API's log: $WORK/api.log        Ctrl-C stops everything.
EOF
while kill -0 "${PIDS[-1]}" 2>/dev/null; do sleep 1; done
echo "!! the API mode ended:"
tail -5 "$WORK/api.log"
