#!/usr/bin/env bash
# The local end-to-end demo: builds if needed, makes a throw-away PKI, starts
# the reference management service, a gateway, a server agent in front of a
# small HTTP resource and a client agent, sends real traffic through the
# tunnel, prints the gateway's health JSON and stops everything it started.
#   BUILD_DIR  build folder (default: build)   DEMO_MIB  size of the echo (default: 4)
#   BASE_PORT, SVC_PORT, GW_PORT, RES_PORT, CLIENT_PORT, KEEP_LOGS: see scripts/processes.sh
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
DEMO_MIB=${DEMO_MIB:-4}

WORK_TAG=tq-demo
source scripts/processes.sh
built_programs

echo "== throw-away PKI in $WORK/pki"
make_pki demo-passphrase

# Each agent has a token of its own, accepted only for its id; the gateway's
# is bound to no agent. The agents read theirs from a file, off the command line.
GW_TOKEN=demo-gateway-token
SERVER_TOKEN=demo-server-s1-token
CLIENT_TOKEN=demo-client-a1-token
printf '%s\n' "$SERVER_TOKEN" >"$WORK/server.token"
printf '%s\n' "$CLIENT_TOKEN" >"$WORK/client.token"
chmod 600 "$WORK/server.token" "$WORK/client.token"

echo "== resource: a small HTTP server (GET / answers a page, POST /echo echoes the body)"
RES_PORT=$(role_port RES_PORT 2)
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

echo "== tq-service (management service)"
start_service demo demo-passphrase "$GW_TOKEN" "$SERVER_TOKEN" "$CLIENT_TOKEN"
echo "   $SVC_URL"

echo "== gateway"
start_gateway "$GW_TOKEN"
echo "   on $GW_PORT"

echo "== server agent in front of 127.0.0.1:$RES_PORT"
TQ_TOKEN_FILE=$WORK/server.token start_server_agent demo "$RES_PORT"

CLIENT_PORT=$(role_port CLIENT_PORT 3)
echo "== client agent on $CLIENT_PORT"
TQ_TOKEN_FILE=$WORK/client.token start_client_agent demo "$CLIENT_PORT"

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
