#!/usr/bin/env bash
# Every front in one run, on loopback, each pinned to the same cores (FRONT_CPUS) while wrk and the
# site run on others (LOAD_CPUS): nginx alone proxying; nginx + its ModSecurity module with Debian's
# Core Rule Set; nginx asking the quarn agent through auth_request (the README's set-up, over TCP and
# over the agent's unix socket); the inline proxy with the WAF off and on. The request is what a browser sends for a page: a GET with
# four query parameters, a Referer and a cookie; the attack puts an SQL injection in a fifth.
# quarn judges with the built-in rules document without its flood limit and block policy (every
# request of the load comes from one address). Prints one table; everything started here is
# stopped on exit.
#
#   bench/side-by-side.sh [BUILD_DIR]      (default build-rel: a Release build of quarn and of
#                                           the proxy_load_server bench target)
#   FRONT_CPUS=0,1 LOAD_CPUS=2-5 DURATION=10s THREADS=2 CONNS=32 KEEP=1 (keep the logs)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(realpath "${1:-$ROOT/build-rel}")
QUARN=$BUILD/cmd/quarn/quarn
PROXY_SERVER=$BUILD/bench/proxy/proxy_load_server
FRONT_CPUS=${FRONT_CPUS:-0,1}
LOAD_CPUS=${LOAD_CPUS:-2-5}
DURATION=${DURATION:-10s}
THREADS=${THREADS:-2}
CONNS=${CONNS:-32}
CRS_SETUP=/etc/modsecurity/crs/crs-setup.conf
CRS_RULES='/usr/share/modsecurity-crs/rules/*.conf'
MODSEC_MODULE=/usr/lib/nginx/modules/ngx_http_modsecurity_module.so

for need in wrk nginx curl python3 taskset; do
  command -v "$need" >/dev/null || { echo "side-by-side: missing $need" >&2; exit 1; }
done
for bin in "$QUARN" "$PROXY_SERVER"; do
  [[ -x $bin ]] || { echo "side-by-side: missing $bin (cmake --build $BUILD --target quarn proxy_load_server)" >&2; exit 1; }
done
[[ -f $CRS_SETUP && -f $MODSEC_MODULE ]] || { echo "side-by-side: missing Debian's CRS or nginx's ModSecurity module" >&2; exit 1; }
FRONT_N=$(taskset -c "$FRONT_CPUS" nproc)

WORK=$(mktemp -d /tmp/quarn-side-by-side.XXXXXX)
source "$ROOT/bench/load-common.sh"
# exec: the pid recorded for clean-up must be the program itself, not a subshell around it.
front() { exec taskset -c "$FRONT_CPUS" "$@"; }

SITE=$(free_port) PLAIN=$(free_port) MODSEC=$(free_port) AUTH=$(free_port) AUTHSOCK=$(free_port) AGENT=$(free_port)
OFF=$(free_port) ON=$(free_port)

python3 - "$ROOT/tests/fixtures/rules/default_rules.json" "$WORK/rules.json" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
doc["l7_flood"]["enabled"] = False
doc["block_policy"]["enabled"] = False
json.dump(doc, open(sys.argv[2], "w"))
PY

cat >"$WORK/modsec.conf" <<CONF
SecRuleEngine On
SecRequestBodyAccess On
SecRequestBodyLimit 1048576
SecRule REQUEST_HEADERS:Content-Type "^application/json" "id:200001,phase:1,t:none,t:lowercase,pass,nolog,ctl:requestBodyProcessor=JSON"
SecDataDir $WORK/modsec-data
Include $CRS_SETUP
Include $CRS_RULES
CONF
mkdir -p "$WORK/modsec-data"

# One nginx per role, so each is pinned on its own: the site on the load cores, the fronts on the
# front cores with as many workers as those cores.
nginx_conf() { # name workers modules server-blocks
  mkdir -p "$WORK/$1"
  cat >"$WORK/$1/nginx.conf" <<CONF
$3
user root; daemon off; worker_processes $2; pid $WORK/$1/nginx.pid; error_log $WORK/$1/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/$1/body; proxy_temp_path $WORK/$1/proxy;
  fastcgi_temp_path $WORK/$1/fcgi; uwsgi_temp_path $WORK/$1/uwsgi; scgi_temp_path $WORK/$1/scgi;
  upstream site { server 127.0.0.1:$SITE; keepalive 64; }
$4
}
CONF
}
SITE_PASS='proxy_http_version 1.1; proxy_set_header Connection ""; proxy_pass http://site;'
nginx_conf site 2 "" "  server { listen 127.0.0.1:$SITE; location / { return 200 \"ok\"; } }"
nginx_conf plain "$FRONT_N" "" "  server { listen 127.0.0.1:$PLAIN; location / { $SITE_PASS } }"
nginx_conf modsec "$FRONT_N" "load_module $MODSEC_MODULE;" \
  "  server { listen 127.0.0.1:$MODSEC; modsecurity on; modsecurity_rules_file $WORK/modsec.conf;
             location / { $SITE_PASS } }"
# The README's auth_request location, to the agent over TCP or over its unix socket.
auth_conf() { # name upstream-server port
  nginx_conf "$1" "$FRONT_N" "" "  upstream quarn_agent { server $2; keepalive 32; }
  server {
    listen 127.0.0.1:$3;
    location / { auth_request /_quarn_auth; $SITE_PASS }
    location = /_quarn_auth {
      internal;
      proxy_pass http://quarn_agent/v1/analyze-nginx;
      proxy_method HEAD;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_pass_request_body off;
      proxy_set_header Content-Length \"\";
      proxy_set_header X-Quarn-Method \$request_method;
      proxy_set_header X-Quarn-URI \$request_uri;
      proxy_set_header X-Quarn-Remote \$remote_addr:\$remote_port;
      proxy_set_header X-Quarn-Host \$host;
      proxy_set_header X-Quarn-UA \$http_user_agent;
    }
  }"
}
auth_conf auth "127.0.0.1:$AGENT" "$AUTH"
auth_conf authsock "unix:$WORK/agent.sock" "$AUTHSOCK"

taskset -c "$LOAD_CPUS" nginx -c "$WORK/site/nginx.conf" -p "$WORK/site" >/dev/null 2>&1 &
pids+=($!)
declare -A master
for n in plain modsec auth authsock; do
  front nginx -c "$WORK/$n/nginx.conf" -p "$WORK/$n" >/dev/null 2>&1 &
  pids+=($!)
  master[$n]=$!
done
# The agents from an empty directory, so no configuration file is picked up.
export QUARN_CRS_SETUP_FILE=$CRS_SETUP QUARN_CRS_RULES_GLOB=$CRS_RULES
(cd "$WORK" && exec taskset -c "$FRONT_CPUS" "$QUARN" agent --mode local --listen "127.0.0.1:$AGENT" \
  --socket "$WORK/agent.sock" --rules "$WORK/rules.json" >"$WORK/agent.log" 2>&1) &
pids+=($!)
AGENT_PID=$!
(cd "$WORK" && exec taskset -c "$FRONT_CPUS" "$QUARN" agent --mode local --listen "127.0.0.1:$(free_port)" \
  --rules "$WORK/rules.json" --proxy-listen "127.0.0.1:$ON" --proxy-upstream "http://127.0.0.1:$SITE" \
  >"$WORK/proxy-on.log" 2>&1) &
pids+=($!)
ON_PID=$!
# The proxy with nothing judged has no switch in the agent: the load-test server runs it.
(cd "$WORK" && exec taskset -c "$FRONT_CPUS" "$PROXY_SERVER" "127.0.0.1:$OFF" "http://127.0.0.1:$SITE" off \
  >"$WORK/proxy-off.log" 2>&1) &
pids+=($!)
OFF_PID=$!

for p in "$SITE" "$PLAIN" "$MODSEC" "$AUTH" "$AUTHSOCK" "$OFF" "$ON"; do wait_up "http://127.0.0.1:$p/"; done
wait_up "http://127.0.0.1:$AGENT/healthz"

UA='Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0'
BENIGN_URI='/products/42?color=blue&size=m&sort=price&page=3'
ATTACK_URI='/products/42?color=blue&size=m&sort=price&page=3&id=1%27%20UNION%20SELECT%20username,password%20FROM%20users--'
lua() { # name path
  cat >"$WORK/$1.lua" <<LUA
wrk.method = "GET"
wrk.path = "$2"
wrk.headers["Host"] = "shop.example"
wrk.headers["User-Agent"] = "$UA"
wrk.headers["Accept"] = "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8"
wrk.headers["Accept-Language"] = "en-US,en;q=0.5"
wrk.headers["Accept-Encoding"] = "gzip, deflate, br"
wrk.headers["Referer"] = "https://shop.example/catalogue/mugs?page=2"
wrk.headers["Cookie"] = "session=3f9a1c7e5b2d4a6f8e0c1b3d5f7a9c2e; theme=dark"
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT %.0f %.2f %d %d %d\n", summary.requests / (summary.duration / 1e6),
    latency:percentile(99) / 1000, e.status, e.connect + e.read + e.write + e.timeout, summary.requests))
end
LUA
}
lua benign "$BENIGN_URI"
lua attack "$ATTACK_URI"

status() { curl -s -o /dev/null -w '%{http_code}' -A "$UA" -e 'https://shop.example/catalogue/mugs?page=2' \
  -b 'session=3f9a1c7e5b2d4a6f8e0c1b3d5f7a9c2e; theme=dark' "http://127.0.0.1:$1$2"; }
# A front that lets the attack through would be measured doing less than judging.
for p in "$MODSEC" "$AUTH" "$AUTHSOCK" "$ON"; do
  b=$(status "$p" "$BENIGN_URI") a=$(status "$p" "$ATTACK_URI")
  [[ $b == 200 && $a == 403 ]] || { echo "side-by-side: port $p answers benign $b, attack $a (want 200, 403)" >&2; exit 1; }
done

measure() { # script port -> "req/s p99 non2xx sockerr requests"
  local line
  line=$(taskset -c "$LOAD_CPUS" timeout 120 wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" --latency \
    -s "$WORK/$1.lua" "http://127.0.0.1:$2" | grep '^RESULT')
  echo "${line#RESULT }"
}
# CPU time (user + system, all threads) of the given processes, in clock ticks.
ticks() { local t=0 p; for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done; echo "$t"; }
workers() { pgrep -P "${master[$1]}" | tr '\n' ' '; }
HZ=$(getconf CLK_TCK)
echo "fronts on cpus $FRONT_CPUS; wrk ($THREADS threads, $CONNS connections, $DURATION) and the site on $LOAD_CPUS"
echo "CPU µs/req: CPU time of the front's processes per benign request (for auth_request: nginx's workers and the"
echo "agent, and of it the agent's)"
echo
printf '| %-38s | %12s | %6s | %10s | %12s | %12s |\n' front "benign req/s" "p99 ms" "CPU µs/req" "of it agent" "attack req/s"
printf '|%s|%s|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..40})" "$(printf -- '-%.0s' {1..14})" "$(printf -- '-%.0s' {1..8})" \
  "$(printf -- '-%.0s' {1..12})" "$(printf -- '-%.0s' {1..14})" "$(printf -- '-%.0s' {1..14})"
perreq() { # ticks requests -> µs of CPU per request
  python3 -c "import sys; t, n = map(float, sys.argv[1:]); print(f'{t / $HZ * 1e6 / n:.1f}' if n > 0 else '')" "$1" "$2"
}
row() { # label port with-attack "front pids" "agent pid or empty"
  local rps p99 errs sock n arps aerrs asock warn="" t0 a0 t1 a1 cpu agent=""
  t0=$(ticks $4) a0=$(ticks ${5:-})
  read -r rps p99 errs sock n <<<"$(measure benign "$2")"
  t1=$(ticks $4) a1=$(ticks ${5:-})
  cpu=$(perreq $((t1 - t0)) "$n")
  [[ -z ${5:-} ]] || agent=$(perreq $((a1 - a0)) "$n")
  [[ $errs == 0 && $sock == 0 ]] || warn+=" benign: $errs non-2xx, $sock socket errors;"
  arps=""
  if [[ $3 == yes ]]; then
    read -r arps _ aerrs asock _ <<<"$(measure attack "$2")"
    [[ $asock == 0 ]] || warn+=" attack: $asock socket errors;"
  fi
  printf '| %-38s | %12s | %6s | %10s | %12s | %12s |\n' "$1" "$rps" "$p99" "$cpu" "$agent" "$arps"
  [[ -z $warn ]] || echo "  ($1:$warn)" >&2
}
row "nginx alone, proxying" "$PLAIN" no "$(workers plain)"
row "nginx + ModSecurity + CRS" "$MODSEC" yes "$(workers modsec)"
row "nginx auth_request to the quarn agent" "$AUTH" yes "$(workers auth) $AGENT_PID" "$AGENT_PID"
row "  same, over the agent's unix socket" "$AUTHSOCK" yes "$(workers authsock) $AGENT_PID" "$AGENT_PID"
row "quarn inline proxy, WAF off" "$OFF" no "$OFF_PID"
row "quarn inline proxy, WAF on" "$ON" yes "$ON_PID"
