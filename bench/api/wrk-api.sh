#!/usr/bin/env bash
# Load test on loopback of the management web application: GET /api/me through the sign-in
# check, which reads the user's row from PostgreSQL on every request, GET /api/version, a
# route with nothing behind the global middleware (the bare router), and POST /api/login (one
# bcrypt comparison of cost 10 per request) with the latency of GET /api/me measured by a
# second, light wrk at the same time. Rate classes are off (one loopback client would
# otherwise measure 429 answers). The request log and the error lines go to files of the run,
# as a served instance writes them.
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
EMAIL=$(awk '/^EMAIL /{print $2}' "$WORK/server.out")
PASSWORD=$(awk '/^PASSWORD /{print $2}' "$WORK/server.out")
[[ -n $ADDR && -n $TOKEN ]] || { echo "server did not start" >&2; cat "$WORK/server.err" >&2; exit 1; }

lua() { # name path [token] [method body]
  local auth= body=
  [[ -n ${3:-} ]] && auth="wrk.headers[\"Authorization\"] = \"Bearer $3\""
  [[ -n ${5:-} ]] && body="wrk.body = '$5'
wrk.headers[\"Content-Type\"] = \"application/json\""
  cat >"$WORK/$1.lua" <<LUA
wrk.method = "${4:-GET}"
wrk.path = "$2"
$auth
$body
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
lua login /api/login "" POST "{\"email\":\"$EMAIL\",\"password\":\"$PASSWORD\"}"

echo "GET /api/me with the token: HTTP $(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $TOKEN" "http://$ADDR/api/me")"
echo "GET /api/me without:        HTTP $(curl -s -o /dev/null -w '%{http_code}' "http://$ADDR/api/me")"
echo "POST /api/login:             HTTP $(curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' --data-binary "{\"email\":\"$EMAIL\",\"password\":\"$PASSWORD\"}" "http://$ADDR/api/login")"
echo "GET /api/version:           HTTP $(curl -s -o /dev/null -w '%{http_code}' "http://$ADDR/api/version")"
echo
printf '%-38s %10s %9s %9s %9s %9s %9s %7s\n' case req/s p50_ms p90_ms p99_ms requests non2xx sockerr
measure() { # script threads conns -> RESULT line
  timeout 120 wrk -t"$2" -c"$3" -d"$DURATION" --latency -s "$WORK/$1.lua" "http://$ADDR" | grep '^RESULT'
}
show() { # label RESULT-line
  local rps p50 p90 p99 n errs sock
  read -r _ rps p50 p90 p99 n errs sock <<<"$2"
  printf '%-38s %10s %9s %9s %9s %9s %9s %7s\n' "$1" "$rps" "$p50" "$p90" "$p99" "$n" "$errs" "$sock"
}
show "GET /api/me (user row re-read)" "$(measure me "$THREADS" "$CONNS")"
show "GET /api/version (bare router)" "$(measure version "$THREADS" "$CONNS")"
# Sign-ins at full load while one connection reads /api/me: bcrypt runs on the request workers,
# so this shows what a burst of sign-ins costs everyone else.
measure me 1 1 >"$WORK/me-during-login" &
mePID=$!
show "POST /api/login (bcrypt cost 10)" "$(measure login "$THREADS" "$CONNS")"
wait "$mePID"
show "  GET /api/me meanwhile (1 conn)" "$(cat "$WORK/me-during-login")"
show "GET /api/me alone (1 conn)" "$(measure me 1 1)"
