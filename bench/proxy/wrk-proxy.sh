#!/usr/bin/env bash
# Load test on loopback of the inline proxy in front of nginx, side by side: nginx alone, the
# proxy with the WAF off (nothing judged) and on (the agent's local executor over Debian's Core
# Rule Set), and nginx + its ModSecurity module with the same rule set in front of the same site.
# Every run is bounded by DURATION; everything started here is stopped on exit. The site counts
# the requests it served, so a request lost by the proxy shows as a difference.
# The WAF-on proxy runs without the built-in document's flood limit and block policy, since every
# request of the load comes from one address.
#
#   bench/proxy/wrk-proxy.sh [path/to/proxy_load_server]     DURATION=10s THREADS=2 CONNS=32
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
SERVER=${1:-$ROOT/build/bench/proxy/proxy_load_server}
DURATION=${DURATION:-10s}
THREADS=${THREADS:-2}
CONNS=${CONNS:-32}
CRS_SETUP=/etc/modsecurity/crs/crs-setup.conf
CRS_RULES='/usr/share/modsecurity-crs/rules/*.conf'
MODSEC_MODULE=/usr/lib/nginx/modules/ngx_http_modsecurity_module.so

for need in wrk nginx curl python3; do
  command -v "$need" >/dev/null || { echo "missing: $need" >&2; exit 1; }
done
SERVER=$(realpath "$SERVER" 2>/dev/null || echo "$SERVER")
[[ -x $SERVER ]] || { echo "missing proxy_load_server: $SERVER (build it first)" >&2; exit 1; }
[[ -f $CRS_SETUP && -f $MODSEC_MODULE ]] || { echo "missing Debian CRS or the nginx ModSecurity module" >&2; exit 1; }

WORK=$(mktemp -d /tmp/quarn-wrk-proxy.XXXXXX)
source "$ROOT/bench/load-common.sh"

SITE=$(free_port) MODSEC=$(free_port) OFF=$(free_port) ON=$(free_port)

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
# The site logs one line per request it answers; nginx + ModSecurity proxies to it like the
# inline proxy does.
cat >"$WORK/nginx.conf" <<CONF
load_module $MODSEC_MODULE;
user root; daemon off; worker_processes $(nproc); pid $WORK/nginx.pid; error_log $WORK/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/body; proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fcgi; uwsgi_temp_path $WORK/nginx/uwsgi; scgi_temp_path $WORK/nginx/scgi;
  upstream site { server 127.0.0.1:$SITE; keepalive 64; }
  server { listen 127.0.0.1:$MODSEC; modsecurity on; modsecurity_rules_file $WORK/modsec.conf;
           location / { proxy_http_version 1.1; proxy_set_header Connection ""; proxy_pass http://site; } }
  server { listen 127.0.0.1:$SITE; access_log $WORK/site.log; location / { return 200 "ok"; } }
}
CONF
nginx -c "$WORK/nginx.conf" -p "$WORK" &
pids+=($!)

"$SERVER" "127.0.0.1:$OFF" "http://127.0.0.1:$SITE" off >"$WORK/proxy-off.log" 2>&1 &
pids+=($!)
(cd "$WORK" && QUARN_CRS_SETUP_FILE=$CRS_SETUP QUARN_CRS_RULES_GLOB=$CRS_RULES \
  exec "$SERVER" "127.0.0.1:$ON" "http://127.0.0.1:$SITE" on >"$WORK/proxy-on.log" 2>&1) &
pids+=($!)

wait_up "http://127.0.0.1:$SITE/"
wait_up "http://127.0.0.1:$MODSEC/"
wait_up "http://127.0.0.1:$OFF/"
wait_up "http://127.0.0.1:$ON/"

UA='Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0'
BENIGN_URI='/products/42?color=blue&size=m'
ATTACK_URI='/item?id=1%20UNION%20SELECT%20username,password%20FROM%20users'

lua() { # name path
  cat >"$WORK/$1.lua" <<LUA
wrk.method = "GET"
wrk.path = "$2"
wrk.headers["User-Agent"] = "$UA"
wrk.headers["Accept"] = "text/html"
wrk.headers["Host"] = "shop.example"
done = function(summary, latency, requests)
  local secs = summary.duration / 1e6
  local e = summary.errors
  io.write(string.format("RESULT %.0f %.3f %.3f %.3f %d %d %d\n", summary.requests / secs,
    latency:percentile(50) / 1000, latency:percentile(90) / 1000, latency:percentile(99) / 1000,
    summary.requests, e.status, e.connect + e.read + e.write + e.timeout))
end
LUA
}
lua benign "$BENIGN_URI"
lua attack "$ATTACK_URI"

for p in "$SITE" "$OFF" "$ON" "$MODSEC"; do
  echo "port $p: benign HTTP $(curl -s -o /dev/null -w '%{http_code}' -A "$UA" "http://127.0.0.1:$p$BENIGN_URI")," \
    "attack HTTP $(curl -s -o /dev/null -w '%{http_code}' -A "$UA" "http://127.0.0.1:$p$ATTACK_URI")"
done
echo
printf '%-34s %10s %9s %9s %9s %9s %7s %7s %7s\n' case req/s p50_ms p90_ms p99_ms requests non2xx sockerr site
site_count() { wc -l <"$WORK/site.log" 2>/dev/null || echo 0; }
run() { # label script port
  local line before after
  before=$(site_count)
  line=$(timeout 120 wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" --latency -s "$WORK/$2.lua" "http://127.0.0.1:$3" | grep '^RESULT')
  sleep 0.5
  after=$(site_count)
  read -r _ rps p50 p90 p99 n errs sock <<<"$line"
  printf '%-34s %10s %9s %9s %9s %9s %7s %7s %7s\n' "$1" "$rps" "$p50" "$p90" "$p99" "$n" "$errs" "$sock" "$((after - before))"
}
run "nginx alone benign" benign "$SITE"
run "proxy WAF off benign" benign "$OFF"
run "proxy WAF on benign" benign "$ON"
run "nginx+ModSecurity benign" benign "$MODSEC"
run "proxy WAF on attack (403)" attack "$ON"
run "nginx+ModSecurity attack (403)" attack "$MODSEC"
echo
echo "site: requests the site served during the run. For benign runs it is the requests column plus at"
echo "most CONNS still in flight when wrk stopped (none lost); for attack runs it must be 0."
