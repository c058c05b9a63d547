#!/usr/bin/env bash
# Load test on loopback of the host API, the server pinned to two cores: agent requests
# through the host-key check (one argon2id derivation of 64 MiB each; ingest stubbed to 204),
# and GET .../host/blocklist of an agent whose list holds SEED entries; then the real telemetry
# ingest behind the same check, each document with 50 firewall and 20 trace events. Rate
# classes are off. Prints requests per second, latency percentiles and the server's peak
# resident memory.
#
#   scripts/test-env bench/api/wrk-hosts.sh [path/to/host_load_server]   DURATION=10s CONNS=16 SEED=1000 CPUS=0,1
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
SERVER=${1:-$ROOT/build/bench/api/host_load_server}
DURATION=${DURATION:-10s}
CONNS=${CONNS:-16}
CPUS=${CPUS:-0,1}
export SEED=${SEED:-1000}

for need in wrk curl taskset; do
  command -v "$need" >/dev/null || { echo "missing: $need" >&2; exit 1; }
done
[[ -x $SERVER ]] || { echo "missing host_load_server: $SERVER (cmake --build build --target host_load_server)" >&2; exit 1; }
[[ -n ${QUARN_TEST_PG_DSN:-} ]] || { echo "no test cluster: run under scripts/test-env" >&2; exit 1; }

WORK=$(mktemp -d /tmp/quarn-wrk-hosts.XXXXXX)
pid=
cleanup() {
  [[ -n $pid ]] && { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  rm -rf "$WORK"
}
trap cleanup EXIT

taskset -c "$CPUS" "$SERVER" >"$WORK/server.out" 2>"$WORK/server.err" &
pid=$!
for _ in $(seq 1 400); do
  grep -q '^HOSTKEY ' "$WORK/server.out" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || { cat "$WORK/server.err" >&2; exit 1; }
  sleep 0.05
done
field() { awk -v k="$1" '$1==k{print $2}' "$WORK/server.out"; }
ADDR=$(field ADDR); AGENT_ADDR=$(field AGENT_ADDR); INGEST_ADDR=$(field INGEST_ADDR); TOKEN=$(field TOKEN); PROJECT=$(field PROJECT); KEY=$(field HOSTKEY)
[[ -n $ADDR && -n $KEY ]] || { echo "server did not start" >&2; cat "$WORK/server.err" >&2; exit 1; }

lua() { # name method path header-line
  cat >"$WORK/$1.lua" <<LUA
wrk.method = "$2"
wrk.path = "$3"
$4
done = function(summary, latency, requests)
  local secs = summary.duration / 1e6
  local e = summary.errors
  io.write(string.format("RESULT %.1f %.3f %.3f %.3f %d %d %d\n", summary.requests / secs,
    latency:percentile(50) / 1000, latency:percentile(90) / 1000, latency:percentile(99) / 1000,
    summary.requests, e.status, e.connect + e.read + e.write + e.timeout))
end
LUA
}
lua agent POST /api/internal/host/ingest "wrk.headers[\"X-Quarn-Host-Key\"] = \"$KEY\""
lua blocklist GET "/api/projects/$PROJECT/host/blocklist" "wrk.headers[\"Authorization\"] = \"Bearer $TOKEN\""
python3 - "$WORK/telemetry.json" <<'PY'
import json, sys
fw = [{"timestamp": "2026-12-17T10:00:%02dZ" % (i % 60), "src_ip": "192.0.2.%d" % (i + 1), "dst_port": 22 + i,
       "protocol": "tcp", "action": "drop" if i % 5 == 0 else "allow", "reason": "blocklist"} for i in range(50)]
tr = [{"timestamp": "2026-12-17T10:01:%02dZ" % i, "category": "process", "severity": i % 3, "action": i % 2,
       "comm": "sh", "filename": "/bin/sh", "pid": 1000 + i, "uid": 0} for i in range(20)]
doc = {"ebpf_status": {"attached": True}, "metrics": {"rx_packets": 10, "pps": 2.5}, "events": fw,
       "trace_events": tr, "trace_stats": {"events_total": 20}}
open(sys.argv[1], "w").write(json.dumps(doc))
PY
lua ingest POST /api/internal/host/ingest "wrk.headers[\"X-Quarn-Host-Key\"] = \"$KEY\"
wrk.headers[\"Content-Type\"] = \"application/json\"
local f = io.open(\"$WORK/telemetry.json\"); wrk.body = f:read(\"*a\"); f:close()"

echo "agent POST /ingest with the key:   HTTP $(curl -s -o /dev/null -w '%{http_code}' -X POST -H "X-Quarn-Host-Key: $KEY" "http://$AGENT_ADDR/api/internal/host/ingest")"
echo "agent POST /ingest, telemetry:     HTTP $(curl -s -o /dev/null -w '%{http_code}' -X POST -H "X-Quarn-Host-Key: $KEY" -H 'Content-Type: application/json' --data-binary @"$WORK/telemetry.json" "http://$INGEST_ADDR/api/internal/host/ingest")"
echo "GET /host/blocklist ($SEED entries): HTTP $(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $TOKEN" "http://$ADDR/api/projects/$PROJECT/host/blocklist")"
echo
printf '%-34s %10s %9s %9s %9s %9s %9s %7s\n' case req/s p50_ms p90_ms p99_ms requests non2xx sockerr
run() { # label script addr
  local line
  line=$(timeout 180 wrk -t2 -c"$CONNS" -d"$DURATION" --timeout 20s --latency -s "$WORK/$2.lua" "http://$3" | grep '^RESULT')
  read -r _ rps p50 p90 p99 n errs sock <<<"$line"
  printf '%-34s %10s %9s %9s %9s %9s %9s %7s\n' "$1" "$rps" "$p50" "$p90" "$p99" "$n" "$errs" "$sock"
}
run "agent request (host-key check)" agent "$AGENT_ADDR"
echo "server peak resident memory after the agent run: $(awk '/VmHWM/{print $2, $3}' /proc/$pid/status)"
run "GET /host/blocklist" blocklist "$ADDR"
echo "server peak resident memory: $(awk '/VmHWM/{print $2, $3}' /proc/$pid/status)"
run "telemetry ingest (50 fw + 20 trace)" ingest "$INGEST_ADDR"
echo "server peak resident memory after the ingest run: $(awk '/VmHWM/{print $2, $3}' /proc/$pid/status)"
