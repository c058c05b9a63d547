#!/usr/bin/env bash
# Load test on loopback of the management web application: GET /api/me through the sign-in
# check, which reads the user's row from PostgreSQL on every request, and GET /api/version, a
# route with nothing behind the global middleware (the bare router). Rate classes are off.
# The handler of /api/me is not built yet, so its answers are the generic 500 after the check;
# the script shows the status wrk saw so the figures are read for what they are. The request
# log and the error lines go to files of the run, as a served instance writes them.
#
#   scripts/test-env bench/api/wrk-api.sh [path/to/api_load_server]   DURATION=10s THREADS=2 CONNS=32
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
SERVER=${1:-$ROOT/build/bench/api/api_load_server}
DURATION=${DURATION:-10s}
THREADS=${THREADS:-2}
CONNS=${CONNS:-32}

for need in wrk curl; do
  command -v "$need" >/dev/null || { echo "missing: $need" >&2; exit 1; }
done
[[ -x $SERVER ]] || { echo "missing api_load_server: $SERVER (cmake --build build --target api_load_server)" >&2; exit 1; }
[[ -n ${QUARN_TEST_PG_DSN:-} ]] || { echo "no test cluster: run under scripts/test-env" >&2; exit 1; }

WORK=$(mktemp -d /tmp/quarn-wrk-api.XXXXXX)
pid=
cleanup() {
  [[ -n $pid ]] && { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  rm -rf "$WORK"
}
trap cleanup EXIT

"$SERVER" >"$WORK/server.out" 2>"$WORK/server.err" &
pid=$!
for _ in $(seq 1 200); do
  grep -q '^TOKEN ' "$WORK/server.out" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || { cat "$WORK/server.err" >&2; exit 1; }
  sleep 0.05
done
ADDR=$(awk '/^ADDR /{print $2}' "$WORK/server.out")
TOKEN=$(awk '/^TOKEN /{print $2}' "$WORK/server.out")
[[ -n $ADDR && -n $TOKEN ]] || { echo "server did not start" >&2; cat "$WORK/server.err" >&2; exit 1; }

lua() { # name path [token]
  local auth=
  [[ -n ${3:-} ]] && auth="wrk.headers[\"Authorization\"] = \"Bearer $3\""
  cat >"$WORK/$1.lua" <<LUA
wrk.method = "GET"
wrk.path = "$2"
$auth
done = function(summary, latency, requests)
  local secs = summary.duration / 1e6
  local e = summary.errors
  io.write(string.format("RESULT %.0f %.3f %.3f %.3f %d %d %d\n", summary.requests / secs,
    latency:percentile(50) / 1000, latency:percentile(90) / 1000, latency:percentile(99) / 1000,
    summary.requests, e.status, e.connect + e.read + e.write + e.timeout))
end
LUA
}
lua me /api/me "$TOKEN"
lua version /api/version

echo "GET /api/me with the token: HTTP $(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $TOKEN" "http://$ADDR/api/me")"
echo "GET /api/me without:        HTTP $(curl -s -o /dev/null -w '%{http_code}' "http://$ADDR/api/me")"
echo "GET /api/version:           HTTP $(curl -s -o /dev/null -w '%{http_code}' "http://$ADDR/api/version")"
echo
printf '%-38s %10s %9s %9s %9s %9s %9s %7s\n' case req/s p50_ms p90_ms p99_ms requests non2xx sockerr
run() { # label script
  local line
  line=$(timeout 120 wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" --latency -s "$WORK/$2.lua" "http://$ADDR" | grep '^RESULT')
  read -r _ rps p50 p90 p99 n errs sock <<<"$line"
  printf '%-38s %10s %9s %9s %9s %9s %9s %7s\n' "$1" "$rps" "$p50" "$p90" "$p99" "$n" "$errs" "$sock"
}
run "GET /api/me (user row re-read)" me
run "GET /api/version (bare router)" version
