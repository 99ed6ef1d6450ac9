# Sourced by the benches that run builds side by side: for every build in
# BUILDS (with its settings from ENVS) a holder that starts its tq-service,
# gateway, server agent and client agent (bench/roles.sh) before the
# resource on RES_PORT and stops them by pid when it is stopped. Needs ROOT,
# WORK, PIDS (scripts/processes.sh), BUILDS, ENVS and RES_PORT; sets ports
# (each build's client agent port), roles (each build's role pids, as one
# text) and labels (each build's name with its settings).
start_holders() {
  local i settings port pids
  for i in "${!BUILDS[@]}"; do
    settings=${ENVS[$i]:--}
    [ "$settings" = - ] && settings=
    env ${settings//,/ } BUILD_DIR=${BUILDS[$i]} ROOT=$ROOT RES_PORT=$RES_PORT bash -c '
      source bench/roles.sh
      trap "exit 0" TERM
      start_roles
      echo "$CLIENT_PORT $GW $SRV $CLI" >"$0"
      sleep infinity & PIDS+=($!); wait $!' "$WORK/roles.$i" >"$WORK/holder.$i.log" 2>&1 &
    PIDS+=($!)
  done
  ports=() roles=() labels=()
  for i in "${!BUILDS[@]}"; do
    for _ in $(seq 900); do [ -s "$WORK/roles.$i" ] && break; sleep 0.1; done
    [ -s "$WORK/roles.$i" ] || { cat "$WORK/holder.$i.log" >&2; exit 1; }
    read -r port pids <"$WORK/roles.$i"
    ports+=("$port") roles+=("$pids")
    settings=${ENVS[$i]:--}
    labels+=("${BUILDS[$i]}$([ "$settings" = - ] || echo " $settings")")
  done
}

# The yardstick's nettool built into $WORK and its server on a free RES_PORT,
# then start_holders before it. Needs PERF_DIR besides what start_holders needs.
start_nettool_holders() {
  cc -O2 -pthread -o "$WORK/nettool" "$PERF_DIR/nettool.c"
  RES_PORT=$(free_port)
  "$WORK/nettool" serve "$RES_PORT" 3600 >/dev/null &
  PIDS+=($!)
  start_holders
}
