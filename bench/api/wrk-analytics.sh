#!/usr/bin/env bash
# Load test on loopback of the read views over WAF decisions: the project summary of the last
# hour and day, and the traffic dashboard's overview of the last 24 hours, over a seeded log of
# DECISIONS decisions (default 1,000,000). Rate classes are off. Nothing is cached behind these
# routes, so every request runs its queries.
# Then the firewall analytics over FW_ROWS rollup rows of four host agents (default 100,000):
# the first hit of each range (computed, "cold"; "all", "24h" and "7d" are asked before the
# warmer's first run 5 seconds after start), then wrk on the cached replies.
# The project overview is measured both from its cache and cold: there every request names a
# host of its own, a key nothing has computed yet.
#
#   scripts/test-env bench/api/wrk-analytics.sh [path/to/api_load_server]   DURATION=10s THREADS=2 CONNS=8 TIMEOUT=30s
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
SERVER=${1:-$ROOT/build/bench/api/api_load_server}
DURATION=${DURATION:-10s}
THREADS=${THREADS:-2}
CONNS=${CONNS:-8}
DECISIONS=${DECISIONS:-1000000}
FW_ROWS=${FW_ROWS:-100000}
TIMEOUT=${TIMEOUT:-30s}  # a day-wide view over a million rows takes seconds on a busy machine

for need in wrk curl; do
  command -v "$need" >/dev/null || { echo "missing: $need" >&2; exit 1; }
done
[[ -x $SERVER ]] || { echo "missing api_load_server: $SERVER (cmake --build build --target api_load_server)" >&2; exit 1; }
[[ -n ${QUARN_TEST_PG_DSN:-} ]] || { echo "no test cluster: run under scripts/test-env" >&2; exit 1; }

WORK=$(mktemp -d /tmp/quarn-wrk-analytics.XXXXXX)
pid=
cleanup() {
  [[ -n $pid ]] && { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  rm -rf "$WORK"
}
trap cleanup EXIT

echo "seeding $DECISIONS decisions and $FW_ROWS firewall rollup rows ..."
QUARN_BENCH_DECISIONS=$DECISIONS QUARN_BENCH_FW_ROWS=$FW_ROWS "$SERVER" >"$WORK/server.out" 2>"$WORK/server.err" &
pid=$!
for _ in $(seq 1 6000); do
  grep -q '^TOKEN ' "$WORK/server.out" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || { cat "$WORK/server.err" >&2; exit 1; }
  sleep 0.1
done
ADDR=$(awk '/^ADDR /{print $2}' "$WORK/server.out")
TOKEN=$(awk '/^TOKEN /{print $2}' "$WORK/server.out")
PROJECT=$(awk '/^PROJECT /{print $2}' "$WORK/server.out")
[[ -n $ADDR && -n $TOKEN && -n $PROJECT ]] || { echo "server did not start" >&2; cat "$WORK/server.err" >&2; exit 1; }

lua() { # name path [cold]
  cat >"$WORK/$1.lua" <<LUA
wrk.method = "GET"
wrk.path = "$2"
wrk.headers["Authorization"] = "Bearer $TOKEN"
LUA
  [[ -z ${3:-} ]] || cat >>"$WORK/$1.lua" <<'LUA'
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("tid", threads)
end
function init(args)
  n = 0
end
function request()
  n = n + 1
  local sep = string.find(wrk.path, "?", 1, true) and "&" or "?"
  return wrk.format(nil, wrk.path .. sep .. string.format("host_id=00000000-0000-4000-8%03d-%012d", tid, n))
end
LUA
  cat >>"$WORK/$1.lua" <<LUA
done = function(summary, latency, requests)
  local secs = summary.duration / 1e6
  local e = summary.errors
  io.write(string.format("RESULT %.0f %.3f %.3f %.3f %d %d %d\n", summary.requests / secs,
    latency:percentile(50) / 1000, latency:percentile(90) / 1000, latency:percentile(99) / 1000,
    summary.requests, e.status, e.connect + e.read + e.write + e.timeout))
end
LUA
}
base=/api/projects/$PROJECT
fw=$base/host/firewall
# first hits, before anything is cached (the warmer starts 5 s after the server)
first() { # path
  curl -s -o /dev/null -w '%{http_code} %{time_total}' -H "Authorization: Bearer $TOKEN" "http://$ADDR$1"
}
declare -A cold
for p in "$fw/analytics" "$fw/analytics?range=24h" "$fw/analytics?range=7d" "$fw/top-ips" \
         "$fw/analytics?range=30d" "$fw/analytics?range=15m" "$fw/analytics?range=5m" "$base/dashboard/overview"; do
  cold[$p]=$(first "$p")
done
lua summary60 "$base/waf-events/summary"
lua summary1440 "$base/waf-events/summary?minutes=1440"
lua dashboard "$base/dashboard/overview"
lua timeline "$base/waf-events/timeline?minutes=1440"
lua fwall "$fw/analytics"
lua fw24h "$fw/analytics?range=24h"
lua fw30d "$fw/analytics?range=30d"
lua fwtop "$fw/top-ips"
lua overview60 "$base/overview"
lua overview1440 "$base/overview?minutes=1440&bucket_seconds=3600"
lua overview60cold "$base/overview" cold
lua overview1440cold "$base/overview?minutes=1440&bucket_seconds=3600" cold

for p in "$base/waf-events/summary" "$base/dashboard/overview" "$base/overview" \
  "$base/overview?minutes=1440&bucket_seconds=3600"; do
  echo "GET $p: HTTP $(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $TOKEN" "http://$ADDR$p")"
done
sleep 5  # the overview warm-up of the standard windows, 3 s after start, is over by then
echo
printf '%-44s %10s %9s %9s %9s %9s %9s %7s\n' case req/s p50_ms p90_ms p99_ms requests non2xx sockerr
run() { # label script
  local line
  line=$(timeout 300 wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" --timeout "$TIMEOUT" --latency -s "$WORK/$2.lua" "http://$ADDR" | grep '^RESULT')
  read -r _ rps p50 p90 p99 n errs sock <<<"$line"
  printf '%-44s %10s %9s %9s %9s %9s %9s %7s\n' "$1" "$rps" "$p50" "$p90" "$p99" "$n" "$errs" "$sock"
}
run "GET /waf-events/summary (60 min)" summary60
run "GET /waf-events/summary?minutes=1440" summary1440
run "GET /waf-events/timeline?minutes=1440" timeline
run "GET /dashboard/overview (24 h)" dashboard
run "GET /firewall/analytics (all, cached)" fwall
run "GET /firewall/analytics?range=24h (cached)" fw24h
run "GET /firewall/analytics?range=30d (cached)" fw30d
run "GET /firewall/top-ips (all, cached)" fwtop
run "GET /overview (60 min, cached)" overview60
run "GET /overview?minutes=1440 (cached)" overview1440
run "GET /overview (60 min, cold)" overview60cold
run "GET /overview?minutes=1440 (cold)" overview1440cold
echo
echo "first hits (HTTP status, seconds):"
for p in "${!cold[@]}"; do printf '  %-64s %s\n' "${p#"$base"}" "${cold[$p]}"; done | sort
