# Sourced by the bench scripts: starts tq-service, a gateway, a server agent
# dialling 127.0.0.1:$RES_PORT and a client agent from $BUILD_DIR in $WORK,
# and stops them (and whatever else the caller put in PIDS) by pid on exit.
# Sets SERVICE_PID GW SRV CLI and CLIENT_PORT (the client agent's listener).
# Needs ROOT, BUILD_DIR, RES_PORT; the roles inherit the caller's environment.
case $BUILD_DIR in /*) BIN=$BUILD_DIR/bin ;; *) BIN=$ROOT/$BUILD_DIR/bin ;; esac
AGENT=$(realpath "$BIN/tq-agent")
SERVICE=$(realpath "$BIN/tq-service")

WORK_TAG=tq-bench
source "$ROOT/scripts/processes.sh"

start_roles() {
  bash "$ROOT/scripts/testpki.sh" "$WORK/pki" bench-passphrase >/dev/null
  export TQ_ROOT_CERT_FILE=$WORK/pki/root.crt HOME=$WORK/home
  mkdir -p "$HOME"
  local gw_token=bench-gateway-token srv_token=bench-server-token cli_token=bench-client-token
  cat >"$WORK/service.yml" <<YML
listen: 127.0.0.1:0
zone: zone-1
identity: {cert: pki/service.crt, key: pki/service.key, passphrase_env: BENCH_SERVICE_PASS}
tokens:
  sha256: ["$(sha $gw_token)"]
  agents:
    - {sha256: "$(sha $srv_token)", ids: [server-s1]}
    - {sha256: "$(sha $cli_token)", ids: [client-a1]}
agents:
  - {id: client-a1, groups: [bench]}
  - {id: server-s1, groups: [bench]}
YML
  cd "$WORK"
  BENCH_SERVICE_PASS=bench-passphrase "$SERVICE" -config service.yml >service.log 2>&1 &
  SERVICE_PID=$!; PIDS+=($SERVICE_PID)
  wait_for service.log "listening on" 15
  local svc_url="http://$(grep -o 'listening on [0-9.:]*' service.log | head -1 | cut -d' ' -f3)"
  local gw_port=$(free_port)
  CLIENT_PORT=$(free_port)
  local gw_url="ws://127.0.0.1:$gw_port/agent" pbk=$(cat pki/agent.crt.b64) pks=$(cat pki/agent.key.b64)
  "$AGENT" -mod gateway -ins 1 -zon zone-1 -sst "$svc_url" -lpt "$gw_port" -gpt "$gw_port" -hst "$gw_url" \
    -tkn "$gw_token" >gateway.log 2>&1 &
  GW=$!; PIDS+=($GW)
  wait_for gateway.log "gateway is listening on the port#" 30
  "$AGENT" -mod server -ins 1 -hst "$gw_url" -grp bench -aid server-s1 -zon zone-1 -sst "$svc_url" \
    -pbk "$pbk" -pks "$pks" -tkn "$srv_token" -rht 127.0.0.1 -rpt "$RES_PORT" >server.log 2>&1 &
  SRV=$!; PIDS+=($SRV)
  wait_for server.log "super connection established for gateway inst#" 40
  "$AGENT" -mod client -ins 1 -hst "$gw_url" -grp bench -aid client-a1 -tid server-s1 -lpt "$CLIENT_PORT" \
    -pbk "$pbk" -pks "$pks" -tkn "$cli_token" >client.log 2>&1 &
  CLI=$!; PIDS+=($CLI)
  wait_for client.log "client is listening on port# $CLIENT_PORT" 15
  cd "$ROOT"
}
