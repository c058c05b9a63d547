#!/usr/bin/env bash
# Host telemetry reads and live streams on loopback, the server pinned to two cores: latency of
# GET .../host/trace/events over TRACE_SEED stored trace events (the in-process cache empty, so
# the table answers), then STREAMS live streams of one agent held open for STREAM_SECS: the
# server's CPU over that time and the database transactions per second they cause.
#
#   scripts/test-env bench/api/wrk-host-reads.sh [path/to/host_load_server]
#       DURATION=10s CONNS=16 TRACE_SEED=50000 STREAMS=100 STREAM_SECS=20 CPUS=0,1
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
SERVER=${1:-$ROOT/build/bench/api/host_load_server}
DURATION=${DURATION:-10s}
CONNS=${CONNS:-16}
CPUS=${CPUS:-0,1}
STREAMS=${STREAMS:-100}
STREAM_SECS=${STREAM_SECS:-20}
export SEED=${SEED:-10} TRACE_SEED=${TRACE_SEED:-50000}

for need in wrk curl taskset psql; do
  command -v "$need" >/dev/null || { echo "missing: $need" >&2; exit 1; }
done
[[ -x $SERVER ]] || { echo "missing host_load_server: $SERVER (cmake --build build --target host_load_server)" >&2; exit 1; }
[[ -n ${QUARN_TEST_PG_DSN:-} ]] || { echo "no test cluster: run under scripts/test-env" >&2; exit 1; }

WORK=$(mktemp -d /tmp/quarn-wrk-host-reads.XXXXXX)
pid=
streamPids=()
cleanup() {
  for p in "${streamPids[@]}"; do kill "$p" 2>/dev/null || true; done
  [[ -n $pid ]] && { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  rm -rf "$WORK"
}
trap cleanup EXIT

taskset -c "$CPUS" "$SERVER" >"$WORK/server.out" 2>"$WORK/server.err" &
pid=$!
for _ in $(seq 1 1200); do
  grep -q '^HOSTKEY ' "$WORK/server.out" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || { cat "$WORK/server.err" >&2; exit 1; }
  sleep 0.05
done
field() { awk -v k="$1" '$1==k{print $2}' "$WORK/server.out"; }
ADDR=$(field ADDR); TOKEN=$(field TOKEN); PROJECT=$(field PROJECT); AGENT=$(field AGENT); DATABASE=$(field DATABASE)
[[ -n $ADDR && -n $AGENT ]] || { echo "server did not start" >&2; cat "$WORK/server.err" >&2; exit 1; }
DSN="$QUARN_TEST_PG_DSN dbname=$DATABASE"
[[ $QUARN_TEST_PG_DSN == postgres* ]] && DSN=$(python3 -c 'import sys,urllib.parse as u; p=u.urlsplit(sys.argv[1]); print(u.urlunsplit(p._replace(path="/"+sys.argv[2])))' "$QUARN_TEST_PG_DSN" "$DATABASE")
commits() { psql -X -At "$DSN" -c "SELECT xact_commit + xact_rollback FROM pg_stat_database WHERE datname = current_database()"; }
cputicks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }

lua() { # name path
  cat >"$WORK/$1.lua" <<LUA
wrk.method = "GET"
wrk.path = "$2"
wrk.headers["Authorization"] = "Bearer $TOKEN"
done = function(summary, latency, requests)
  local secs = summary.duration / 1e6
  local e = summary.errors
  io.write(string.format("RESULT %.1f %.3f %.3f %.3f %d %d %d\n", summary.requests / secs,
    latency:percentile(50) / 1000, latency:percentile(90) / 1000, latency:percentile(99) / 1000,
    summary.requests, e.status, e.connect + e.read + e.write + e.timeout))
end
LUA
}
BASE="/api/projects/$PROJECT/host"
lua plain "$BASE/trace/events?agent_id=$AGENT"
lua severity "$BASE/trace/events?agent_id=$AGENT&min_severity=high&limit=100"
lua window "$BASE/trace/events?agent_id=$AGENT&since_minutes=15&min_severity=critical"

echo "stored trace events: $(psql -X -At "$DSN" -c 'SELECT count(*) FROM host_security_events')"
for s in plain severity window; do
  echo "$s: HTTP $(curl -s -o "$WORK/$s.json" -w '%{http_code}' -H "Authorization: Bearer $TOKEN" "http://$ADDR$(awk -F'"' '/wrk.path/{print $2}' "$WORK/$s.lua")"), $(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))), "rows")' "$WORK/$s.json")"
done
echo
printf '%-52s %10s %9s %9s %9s %9s %9s %7s\n' case req/s p50_ms p90_ms p99_ms requests non2xx sockerr
run() { # label script
  local line
  line=$(timeout 180 wrk -t2 -c"$CONNS" -d"$DURATION" --timeout 20s --latency -s "$WORK/$2.lua" "http://$ADDR" | grep '^RESULT')
  read -r _ rps p50 p90 p99 n errs sock <<<"$line"
  printf '%-52s %10s %9s %9s %9s %9s %9s %7s\n' "$1" "$rps" "$p50" "$p90" "$p99" "$n" "$errs" "$sock"
}
run "GET /trace/events (500 newest)" plain
run "GET /trace/events?min_severity=high&limit=100" severity
run "GET /trace/events?since_minutes=15&min_severity=critical" window

echo
# the agent keeps reporting metrics, status and stats; streams read them every tick
psql -X -q "$DSN" -c "UPDATE agents SET last_status_json = '{\"ebpf\": {\"running\": true}}', last_trace_stats_json = '{\"total_events\": 1}', last_metrics_json = '{\"rx_packets\": 1}' WHERE id = '$AGENT'"
c0=$(commits); t0=$(cputicks)
sleep 3
idleCommits=$(( $(commits) - c0 )); idleTicks=$(( $(cputicks) - t0 ))
for _ in $(seq 1 "$STREAMS"); do
  curl -N -s -o /dev/null --max-time $((STREAM_SECS + 5)) -H "Authorization: Bearer $TOKEN" "http://$ADDR$BASE/stream?agent_id=$AGENT" &
  streamPids+=($!)
done
sleep 2  # the bursts
c0=$(commits); t0=$(cputicks); start=$(date +%s.%N)
sleep "$STREAM_SECS"
c1=$(commits); t1=$(cputicks); end=$(date +%s.%N)
hz=$(getconf CLK_TCK)
python3 - "$STREAMS" "$start" "$end" "$c0" "$c1" "$t0" "$t1" "$hz" "$idleCommits" "$idleTicks" <<'PY'
import sys
streams, start, end, c0, c1, t0, t1, hz, idle_c, idle_t = sys.argv[1:]
secs = float(end) - float(start)
print("%s open streams of one agent over %.1f s:" % (streams, secs))
print("  server CPU: %.1f %% of one core (idle: %.1f %%)" % ((int(t1) - int(t0)) / int(hz) / secs * 100, int(idle_t) / int(hz) / 3 * 100))
print("  database transactions: %.0f per second (idle: %.1f)" % ((int(c1) - int(c0)) / secs, int(idle_c) / 3))
PY
echo "server peak resident memory: $(awk '/VmHWM/{print $2, $3}' /proc/$pid/status)"
