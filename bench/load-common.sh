# Shared by the wrk load scripts (sourced): a work directory, the processes started into pids
# stopped on exit, free loopback ports and waiting for a server to answer.
#   WORK=$(mktemp -d ...); source bench/load-common.sh
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [[ -n ${KEEP:-} ]] || rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_up() {
  for _ in $(seq 1 400); do
    curl -s -o /dev/null "$1" && return 0
    sleep 0.05
  done
  echo "did not start: $1 (KEEP=1 keeps the logs in $WORK)" >&2
  return 1
}
