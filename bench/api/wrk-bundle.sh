#!/usr/bin/env bash
# Load test on loopback of the WAF agents' bundle pull with 200 routed apps (APPS to change):
# with an If-None-Match that matches the current entity tag (304, a generation read and a pull
# stamp) and without one (the whole bundle), each through the real host-key check and against
# the handler alone. Rate classes are off (one loopback client would otherwise measure 429
# answers).
#
#   scripts/test-env bench/api/wrk-bundle.sh [path/to/bundle_load_server]   DURATION=10s THREADS=2 CONNS=16
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
SERVER=${1:-$ROOT/build/bench/api/bundle_load_server}
DURATION=${DURATION:-10s}
THREADS=${THREADS:-2}
CONNS=${CONNS:-16}

for need in wrk curl; do
  command -v "$need" >/dev/null || { echo "missing: $need" >&2; exit 1; }
done
[[ -x $SERVER ]] || { echo "missing bundle_load_server: $SERVER (cmake --build build --target bundle_load_server)" >&2; exit 1; }
[[ -n ${QUARN_TEST_PG_DSN:-} ]] || { echo "no test cluster: run under scripts/test-env" >&2; exit 1; }

WORK=$(mktemp -d /tmp/quarn-wrk-bundle.XXXXXX)
source "$ROOT/bench/load-common.sh"

"$SERVER" >"$WORK/server.out" 2>"$WORK/server.err" &
pid=$!
pids+=("$pid")
for _ in $(seq 1 600); do
  grep -q '^ETAG ' "$WORK/server.out" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || { cat "$WORK/server.err" >&2; exit 1; }
  sleep 0.05
done
ADDR=$(awk '/^ADDR /{print $2}' "$WORK/server.out")
HANDLER=$(awk '/^HANDLER_ADDR /{print $2}' "$WORK/server.out")
KEY=$(awk '/^HOSTKEY /{print $2}' "$WORK/server.out")
ETAG=$(awk '/^ETAG /{print $2}' "$WORK/server.out")
[[ -n $ADDR && -n $KEY ]] || { echo "server did not start" >&2; cat "$WORK/server.err" >&2; exit 1; }

lua() { # name [if-none-match]
  local tag=
  [[ -n ${2:-} ]] && tag="wrk.headers[\"If-None-Match\"] = '$2'"
  cat >"$WORK/$1.lua" <<LUA
wrk.path = "/api/internal/waf/bundle"
wrk.headers["X-Quarn-Host-Key"] = "$KEY"
$tag
done = function(summary, latency, requests)
  local secs = summary.duration / 1e6
  local e = summary.errors
  io.write(string.format("RESULT %.0f %.3f %.3f %.3f %d %d %d\n", summary.requests / secs,
    latency:percentile(50) / 1000, latency:percentile(90) / 1000, latency:percentile(99) / 1000,
    summary.requests, e.status, e.connect + e.read + e.write + e.timeout))
end
LUA
}
lua full
lua tagged "$ETAG"

full=$(curl -s -o "$WORK/bundle.json" -w '%{http_code} %{size_download}' -H "X-Quarn-Host-Key: $KEY" "http://$ADDR/api/internal/waf/bundle")
tagged=$(curl -s -o /dev/null -w '%{http_code}' -H "X-Quarn-Host-Key: $KEY" -H "If-None-Match: $ETAG" "http://$ADDR/api/internal/waf/bundle")
echo "GET bundle:                    HTTP ${full% *}, ${full#* } bytes, $(grep -o '"app_id"' "$WORK/bundle.json" | wc -l) apps"
echo "GET bundle, If-None-Match $ETAG: HTTP $tagged"
echo
printf '%-44s %10s %9s %9s %9s %9s %9s %7s\n' case req/s p50_ms p90_ms p99_ms requests non2xx sockerr
measure() { # script addr -> RESULT line
  timeout 120 wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" --timeout 30s --latency -s "$WORK/$1.lua" "http://$2" |
    grep '^RESULT'
}
show() { # label RESULT-line
  local rps p50 p90 p99 n errs sock
  read -r _ rps p50 p90 p99 n errs sock <<<"$2"
  printf '%-44s %10s %9s %9s %9s %9s %9s %7s\n' "$1" "$rps" "$p50" "$p90" "$p99" "$n" "$errs" "$sock"
}
# The host-key check derives the key (memory-hard) on every request, one derivation per core at a
# time: it sets the pace of the first two rows.
show "host key + whole bundle (200)" "$(measure full "$ADDR")"
show "host key + matching tag (304)" "$(measure tagged "$ADDR")"
show "handler alone, whole bundle (200)" "$(measure full "$HANDLER")"
show "handler alone, matching tag (304)" "$(measure tagged "$HANDLER")"
