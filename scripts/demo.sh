#!/usr/bin/env bash
# The local end-to-end demo: builds if needed, makes a throw-away PKI, starts
# the reference management service, a gateway, a server agent in front of a
# small HTTP resource and a client agent, sends real traffic through the
# tunnel, prints the gateway's health JSON and stops everything it started.
#   BUILD_DIR  build folder (default: build)   DEMO_MIB  size of the echo (default: 4)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD_DIR=${BUILD_DIR:-build}
DEMO_MIB=${DEMO_MIB:-4}

if [ ! -x "$BUILD_DIR/bin/tq-agent" ] || [ ! -x "$BUILD_DIR/bin/tq-service" ]; then
  echo "== building"
  bash scripts/install-deps.sh
  cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
  cmake --build "$BUILD_DIR" --target tq-agent tq-service
fi
AGENT=$ROOT/$BUILD_DIR/bin/tq-agent
SERVICE=$ROOT/$BUILD_DIR/bin/tq-service

WORK_TAG=tq-demo
source scripts/processes.sh

echo "== throw-away PKI in $WORK/pki"
bash scripts/testpki.sh "$WORK/pki" demo-passphrase >/dev/null
export TQ_ROOT_CERT_FILE=$WORK/pki/root.crt
export HOME=$WORK/home
mkdir -p "$HOME"

# Each agent has a token of its own, accepted only for its id; the gateway's
# is bound to no agent. The agents read theirs from a file, off the command line.
GW_TOKEN=demo-gateway-token
SERVER_TOKEN=demo-server-s1-token
CLIENT_TOKEN=demo-client-a1-token
printf '%s\n' "$SERVER_TOKEN" >"$WORK/server.token"
printf '%s\n' "$CLIENT_TOKEN" >"$WORK/client.token"
chmod 600 "$WORK/server.token" "$WORK/client.token"
cat >"$WORK/service.yml" <<EOF
listen: 127.0.0.1:0
zone: zone-1
identity: {cert: pki/service.crt, key: pki/service.key, passphrase_env: DEMO_SERVICE_PASS}
tokens:
  sha256: ["$(sha $GW_TOKEN)"]
  agents:
    - {sha256: "$(sha $SERVER_TOKEN)", ids: [server-s1]}
    - {sha256: "$(sha $CLIENT_TOKEN)", ids: [client-a1]}
agents:
  - {id: client-a1, groups: [demo]}
  - {id: server-s1, groups: [demo]}
EOF

echo "== resource: a small HTTP server (GET / answers a page, POST /echo echoes the body)"
RES_PORT=$(free_port)
cat >"$WORK/resource.py" <<'EOF'
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"<html><body><h1>Hello through the TQ tunnel</h1></body></html>\n"
        self.send_response(200); self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body))); self.end_headers(); self.wfile.write(body)
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        self.send_response(200); self.send_header("Content-Length", str(len(body))); self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
EOF
$PY "$WORK/resource.py" "$RES_PORT" >"$WORK/resource.log" 2>&1 &
PIDS+=($!)

echo "== tq-service (reference management service)"
DEMO_SERVICE_PASS=demo-passphrase "$SERVICE" -config "$WORK/service.yml" >"$WORK/service.log" 2>&1 &
PIDS+=($!)
wait_for "$WORK/service.log" "listening on" 15
SVC_URL="http://$(grep -o 'listening on [0-9.:]*' "$WORK/service.log" | head -1 | cut -d' ' -f3)"
echo "   $SVC_URL"

GW_PORT=$(free_port)
CLIENT_PORT=$(free_port)
GW_URL="ws://127.0.0.1:$GW_PORT/agent"
PBK=$(cat "$WORK/pki/agent.crt.b64")
PKS=$(cat "$WORK/pki/agent.key.b64")

echo "== gateway on $GW_PORT"
"$AGENT" -mod gateway -ins 1 -zon zone-1 -sst "$SVC_URL" -lpt "$GW_PORT" -gpt "$GW_PORT" -hst "$GW_URL" \
  -tkn "$GW_TOKEN" >"$WORK/gateway.log" 2>&1 &
PIDS+=($!)
wait_for "$WORK/gateway.log" "gateway is listening on the port#" 30

echo "== server agent in front of 127.0.0.1:$RES_PORT"
TQ_TOKEN_FILE=$WORK/server.token \
"$AGENT" -mod server -ins 1 -hst "$GW_URL" -grp demo -aid server-s1 -zon zone-1 -sst "$SVC_URL" \
  -pbk "$PBK" -pks "$PKS" -rht 127.0.0.1 -rpt "$RES_PORT" >"$WORK/server.log" 2>&1 &
PIDS+=($!)
wait_for "$WORK/server.log" "super connection established for gateway inst#" 40

echo "== client agent on $CLIENT_PORT"
TQ_TOKEN_FILE=$WORK/client.token \
"$AGENT" -mod client -ins 1 -hst "$GW_URL" -grp demo -aid client-a1 -tid server-s1 -lpt "$CLIENT_PORT" \
  -pbk "$PBK" -pks "$PKS" >"$WORK/client.log" 2>&1 &
PIDS+=($!)
wait_for "$WORK/client.log" "client is listening on port# $CLIENT_PORT" 15

echo
echo "== GET http://127.0.0.1:$CLIENT_PORT/ through the tunnel"
curl -sS --max-time 20 "http://127.0.0.1:$CLIENT_PORT/"

echo "== POST $DEMO_MIB MiB of random bytes to /echo and compare checksums"
head -c $(( DEMO_MIB * 1024 * 1024 )) /dev/urandom >"$WORK/blob"
SENT=$(sha256sum <"$WORK/blob" | cut -d' ' -f1)
GOT=$(curl -sS --max-time 120 --data-binary @"$WORK/blob" -H 'Content-Type: application/octet-stream' \
  "http://127.0.0.1:$CLIENT_PORT/echo" | sha256sum | cut -d' ' -f1)
echo "   sent     $SENT"
echo "   received $GOT"
[ "$SENT" = "$GOT" ] || { echo "!! the echo differs"; exit 1; }
echo "   identical"

echo
echo "== gateway health (http://127.0.0.1:$GW_PORT/health)"
curl -sS --max-time 10 "http://127.0.0.1:$GW_PORT/health" | $PY -m json.tool

echo
echo "== what the gateway logged"
grep -E "superconn is identified|acknowledged|have been removed" "$WORK/gateway.log" | head -12 || true
echo
echo "demo finished: stopping every process it started"
