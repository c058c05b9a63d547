#!/usr/bin/env bash
# Load test on loopback: the agent's /v1/analyze with a benign and an attack request document,
# side by side with nginx + its ModSecurity module judging the same two requests with the same
# Core Rule Set. Every run is bounded by DURATION; everything started here is stopped on exit.
#
#   bench/agent/wrk-analyze.sh [path/to/quarn]     DURATION=10s THREADS=2 CONNS=32
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
QUARN=${1:-$ROOT/build/cmd/quarn/quarn}
DURATION=${DURATION:-10s}
THREADS=${THREADS:-2}
CONNS=${CONNS:-32}
CRS_SETUP=/etc/modsecurity/crs/crs-setup.conf
CRS_RULES='/usr/share/modsecurity-crs/rules/*.conf'
MODSEC_MODULE=/usr/lib/nginx/modules/ngx_http_modsecurity_module.so

for need in wrk nginx curl python3; do
  command -v "$need" >/dev/null || { echo "missing: $need" >&2; exit 1; }
done
QUARN=$(realpath "$QUARN" 2>/dev/null || echo "$QUARN")
[[ -x $QUARN ]] || { echo "missing quarn binary: $QUARN (build it first)" >&2; exit 1; }
[[ -f $CRS_SETUP && -f $MODSEC_MODULE ]] || { echo "missing Debian CRS or the nginx ModSecurity module" >&2; exit 1; }

WORK=$(mktemp -d /tmp/quarn-wrk.XXXXXX)
source "$ROOT/bench/load-common.sh"

AGENT=$(free_port) NGINX=$(free_port) SITE=$(free_port)

# The agent, from an empty directory so no configuration file is picked up.
(cd "$WORK" && QUARN_CRS_SETUP_FILE=$CRS_SETUP QUARN_CRS_RULES_GLOB=$CRS_RULES \
  exec "$QUARN" agent --mode local --listen "127.0.0.1:$AGENT" >"$WORK/agent.log" 2>&1) &
pids+=($!)

# nginx blocking with ModSecurity in front of a site that answers 200; as many workers as the
# agent has I/O threads (one per core).
mkdir -p "$WORK/nginx"
cat >"$WORK/modsec.conf" <<CONF
SecRuleEngine On
SecRequestBodyAccess On
SecRequestBodyLimit 1048576
SecRule REQUEST_HEADERS:Content-Type "^application/json" "id:200001,phase:1,t:none,t:lowercase,pass,nolog,ctl:requestBodyProcessor=JSON"
SecDataDir $WORK/nginx
Include $CRS_SETUP
Include $CRS_RULES
CONF
cat >"$WORK/nginx.conf" <<CONF
load_module $MODSEC_MODULE;
user root; daemon off; worker_processes $(nproc); pid $WORK/nginx.pid; error_log $WORK/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/body; proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fcgi; uwsgi_temp_path $WORK/nginx/uwsgi; scgi_temp_path $WORK/nginx/scgi;
  server { listen 127.0.0.1:$NGINX; modsecurity on; modsecurity_rules_file $WORK/modsec.conf;
           location / { proxy_pass http://127.0.0.1:$SITE; } }
  server { listen 127.0.0.1:$SITE; location / { return 200 "ok"; } }
}
CONF
nginx -c "$WORK/nginx.conf" -p "$WORK" &
pids+=($!)

wait_up "http://127.0.0.1:$AGENT/healthz"
wait_up "http://127.0.0.1:$NGINX/"

UA='Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0'
BENIGN_URI='/products/42?color=blue&size=m'
ATTACK_URI='/item?id=1%27%20UNION%20SELECT%20username,password%20FROM%20users--'

# One Lua script per case: the request and a summary line in a fixed form.
lua() { # name method path body extra-headers
  cat >"$WORK/$1.lua" <<LUA
wrk.method = "$2"
wrk.path = "$3"
wrk.body = [[$4]]
wrk.headers["User-Agent"] = "$UA"
wrk.headers["Accept"] = "text/html"
$5
done = function(summary, latency, requests)
  local secs = summary.duration / 1e6
  io.write(string.format("RESULT %.0f %.3f %.3f %.3f %d %d\n", summary.requests / secs,
    latency:percentile(50) / 1000, latency:percentile(90) / 1000, latency:percentile(99) / 1000,
    summary.requests, summary.errors.status))
end
LUA
}
doc() { printf '{"method":"GET","uri":"%s","headers":{"User-Agent":["%s"],"Accept":["text/html"]},"remote_addr":"127.0.0.1:40000","host":"shop.example"}' "$1" "$UA"; }
lua agent-benign POST /v1/analyze "$(doc "$BENIGN_URI")" 'wrk.headers["Content-Type"] = "application/json"'
lua agent-attack POST /v1/analyze "$(doc "$ATTACK_URI")" 'wrk.headers["Content-Type"] = "application/json"'
lua nginx-benign GET "$BENIGN_URI" "" 'wrk.headers["Host"] = "shop.example"'
lua nginx-attack GET "$ATTACK_URI" "" 'wrk.headers["Host"] = "shop.example"'

# What each side decides, before measuring.
echo "agent benign: $(curl -s -XPOST --data "$(doc "$BENIGN_URI")" "http://127.0.0.1:$AGENT/v1/analyze")"
echo "agent attack: $(curl -s -XPOST --data "$(doc "$ATTACK_URI")" "http://127.0.0.1:$AGENT/v1/analyze")"
echo "nginx benign: HTTP $(curl -s -o /dev/null -w '%{http_code}' -A "$UA" "http://127.0.0.1:$NGINX$BENIGN_URI")"
echo "nginx attack: HTTP $(curl -s -o /dev/null -w '%{http_code}' -A "$UA" "http://127.0.0.1:$NGINX$ATTACK_URI")"
echo
printf '%-34s %10s %9s %9s %9s %9s %9s\n' case req/s p50_ms p90_ms p99_ms requests non2xx
run() { # label script port
  local line
  line=$(timeout 120 wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" --latency -s "$WORK/$2.lua" "http://127.0.0.1:$3" | grep '^RESULT')
  read -r _ rps p50 p90 p99 n errs <<<"$line"
  printf '%-34s %10s %9s %9s %9s %9s %9s\n' "$1" "$rps" "$p50" "$p90" "$p99" "$n" "$errs"
}
run "quarn /v1/analyze benign" agent-benign "$AGENT"
run "nginx+ModSecurity benign" nginx-benign "$NGINX"
run "quarn /v1/analyze attack" agent-attack "$AGENT"
run "nginx+ModSecurity attack (403)" nginx-attack "$NGINX"
