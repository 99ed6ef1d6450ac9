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
  make_pki bench-passphrase
  local gw_token=bench-gateway-token srv_token=bench-server-token cli_token=bench-client-token
  start_service bench bench-passphrase "$gw_token" "$srv_token" "$cli_token"
  SERVICE_PID=${PIDS[-1]}
  start_gateway "$gw_token"
  GW=${PIDS[-1]}
  start_server_agent bench "$RES_PORT" -tkn "$srv_token"
  SRV=${PIDS[-1]}
  CLIENT_PORT=$(free_port)
  start_client_agent bench "$CLIENT_PORT" -tkn "$cli_token"
  CLI=${PIDS[-1]}
}
