# Sourced by the bench scripts after scripts/processes.sh. LOAD=N: N busy
# processes spin for the run, so a figure can be taken loaded on purpose as
# well as at whatever load the shared machine has; their pids go to PIDS,
# so stop_all stops them by pid. load_note prints the load average, to be
# kept beside the figures of the run.
start_load() {
  local i
  for ((i = 0; i < ${LOAD:-0}; i++)); do
    sh -c 'while :; do :; done' &
    PIDS+=($!)
  done
  [ "${LOAD:-0}" -gt 0 ] && sleep 5  # long enough for the load average to show them
  return 0
}
load_note() { echo "== $1: LOAD=${LOAD:-0} busy processes; $(uptime)"; }
