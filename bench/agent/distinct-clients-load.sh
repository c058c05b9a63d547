#!/usr/bin/env bash
# The real agent under wrk with the built-in rules document (flood limit and block policy on):
# nginx's auth_request subrequest, each from a client address never seen before. Prints the agent's
# resident size every SAMPLE seconds, so growth with the number of clients shows as a column, and
# for QUIET seconds after the load, when every client's flood window has ended.
#
#   bench/agent/distinct-clients-load.sh [BUILD_DIR]   (default build-rel: a Release build of quarn)
#   AGENT_CPUS=0,1 LOAD_CPUS=2-3 DURATION=300 QUIET=75 SAMPLE=15 THREADS=2 CONNS=32 KEEP=1 (keep the logs)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(realpath "${1:-$ROOT/build-rel}")
QUARN=$BUILD/cmd/quarn/quarn
AGENT_CPUS=${AGENT_CPUS:-0,1}
LOAD_CPUS=${LOAD_CPUS:-2-3}
DURATION=${DURATION:-300}
QUIET=${QUIET:-75}
SAMPLE=${SAMPLE:-15}
THREADS=${THREADS:-2}
CONNS=${CONNS:-32}

for need in wrk curl python3 taskset; do
  command -v "$need" >/dev/null || { echo "distinct-clients-load: missing $need" >&2; exit 1; }
done
[[ -x $QUARN ]] || { echo "distinct-clients-load: missing $QUARN (cmake --build $BUILD --target quarn)" >&2; exit 1; }

WORK=$(mktemp -d /tmp/quarn-distinct-clients.XXXXXX)
source "$ROOT/bench/load-common.sh"
AGENT=$(free_port)

export QUARN_CRS_SETUP_FILE=/etc/modsecurity/crs/crs-setup.conf QUARN_CRS_RULES_GLOB='/usr/share/modsecurity-crs/rules/*.conf'
(cd "$WORK" && exec taskset -c "$AGENT_CPUS" "$QUARN" agent --mode local --listen "127.0.0.1:$AGENT" \
  --rules "$ROOT/tests/fixtures/rules/default_rules.json" >"$WORK/agent.log" 2>&1) &
pids+=($!)
wait_up "http://127.0.0.1:$AGENT/healthz"
AGENT_PID=$(pgrep -P "${pids[0]}" || echo "${pids[0]}")

# Each wrk thread counts through its own sixteenth of 10.0.0.0/8 and beyond.
cat >"$WORK/clients.lua" <<'LUA'
local threads = 0
function setup(thread)
  thread:set("id", threads)
  threads = threads + 1
end
function init(args)
  n = id * 4194304
end
function request()
  n = n + 1
  local a = 167772160 + n
  local remote = string.format("%d.%d.%d.%d:40000", math.floor(a / 16777216) % 256, math.floor(a / 65536) % 256,
    math.floor(a / 256) % 256, a % 256)
  return wrk.format("HEAD", "/v1/analyze-nginx", {
    ["X-Quarn-Method"] = "GET",
    ["X-Quarn-URI"] = "/products/42?color=blue&size=m&sort=price&page=3",
    ["X-Quarn-Remote"] = remote,
    ["X-Quarn-Host"] = "shop.example",
    ["X-Quarn-UA"] = "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0",
    ["Referer"] = "https://shop.example/catalogue/mugs?page=2",
    ["Cookie"] = "session=3f9a1c7e5b2d4a6f8e0c1b3d5f7a9c2e; theme=dark",
  })
end
done = function(summary, latency, requests)
  io.write(string.format("RESULT %d %.0f %.2f %d %d\n", summary.requests, summary.requests / (summary.duration / 1e6),
    latency:percentile(99) / 1000, summary.errors.status, summary.errors.connect + summary.errors.read +
    summary.errors.write + summary.errors.timeout))
end
LUA

rss() { awk '/^VmRSS:/ { printf "%.0f", $2 / 1024 }' "/proc/$AGENT_PID/status"; }
echo "agent on cpus $AGENT_CPUS; wrk ($THREADS threads, $CONNS connections, ${DURATION}s) on $LOAD_CPUS"
echo "seconds rss_MiB"
echo "0 $(rss)"
taskset -c "$LOAD_CPUS" wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" -s "$WORK/clients.lua" \
  "http://127.0.0.1:$AGENT" >"$WORK/wrk.out" 2>&1 &
WRK=$!
pids+=($WRK)
for ((t = SAMPLE; t <= DURATION; t += SAMPLE)); do
  sleep "$SAMPLE"
  echo "$t $(rss)"
done
wait "$WRK" || true
read -r requests rps p99 non2xx sockerr <<<"$(grep '^RESULT' "$WORK/wrk.out" | sed 's/^RESULT //')"
echo "load over: $(rss) MiB; $requests distinct clients, $rps req/s, p99 $p99 ms, $non2xx non-2xx, $sockerr socket errors"
for ((q = SAMPLE; q <= QUIET; q += SAMPLE)); do
  sleep "$SAMPLE"
  echo "$((t - SAMPLE + q)) $(rss) (quiet)"
done
