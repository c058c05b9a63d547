#!/usr/bin/env bash
# Wall time and peak memory of `quarn fetch-data --force` with a rule-set archive of a release's
# size: Debian's Core Rule Set plus test and tooling trees shaped like a release's (which the
# downloader reads through and skips), served with every other source by a loopback HTTPS
# server (python3's http.server behind a CA made with openssl). Everything started here is
# stopped on exit.
#
#   bench/setup/fetch-data-bench.sh [path/to/quarn]     RUNS=5 TEST_FILES=4500
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
QUARN=${1:-$ROOT/build/cmd/quarn/quarn}
RUNS=${RUNS:-5}
TEST_FILES=${TEST_FILES:-4500}
CRS_RULES=/usr/share/modsecurity-crs/rules
CRS_SETUP=/etc/modsecurity/crs/crs-setup.conf

for need in openssl python3 tar /usr/bin/time; do
  command -v "$need" >/dev/null || { echo "missing: $need" >&2; exit 1; }
done
QUARN=$(realpath "$QUARN" 2>/dev/null || echo "$QUARN")
[[ -x $QUARN ]] || { echo "missing quarn binary: $QUARN (build it first)" >&2; exit 1; }
[[ -d $CRS_RULES && -f $CRS_SETUP ]] || { echo "missing Debian's modsecurity-crs" >&2; exit 1; }

WORK=$(mktemp -d /tmp/quarn-fetch-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [[ -n ${KEEP:-} ]] || rm -rf "$WORK"
}
trap cleanup EXIT

# CA and a certificate for 127.0.0.1
(
  cd "$WORK"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 2 \
    -subj /CN=bench-ca 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key -out srv.csr \
    -subj /CN=127.0.0.1 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\n' >srv.ext
  openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile srv.ext \
    2>/dev/null
)

# The release-shaped archive
top="$WORK/src/coreruleset-4.9.0"
mkdir -p "$top/tests/regression/tests" "$top/util/crs-rules-check" "$top/docs" "$top/.github/workflows"
cp -r "$CRS_RULES" "$top/rules"
cp "$CRS_SETUP" "$top/crs-setup.conf.example"
python3 - "$top" "$TEST_FILES" <<'EOF'
import os, random, sys
top, n = sys.argv[1], int(sys.argv[2])
rnd = random.Random(4)
for i in range(n):
    d = os.path.join(top, "tests/regression/tests", "REQUEST-%d" % (900 + i % 60))
    os.makedirs(d, exist_ok=True)
    lines = ["---", "meta:", "  author: bench", "tests:"]
    for t in range(6):
        payload = "".join(rnd.choice("abcdefghijklmnopqrstuvwxyz0123456789'\"<>()=;") for _ in range(60))
        lines += ["  - test_id: %d" % t, "    stages:", "      - input:", "          uri: /?q=%s" % payload,
                  "        output:", "          log:", "            expect_ids: [%d]" % (942000 + i)]
    open(os.path.join(d, "%d.yaml" % (900000 + i)), "w").write("\n".join(lines) + "\n")
for i in range(200):
    open(os.path.join(top, "util/crs-rules-check", "check_%d.py" % i), "w").write("# tool %d\n" % i * 40)
for i in range(40):
    open(os.path.join(top, "docs", "doc_%d.md" % i), "w").write("documentation line\n" * 300)
open(os.path.join(top, ".github/workflows/test.yml"), "w").write("on: [push]\n")
open(os.path.join(top, "CHANGES.md"), "w").write("changes\n" * 2000)
EOF
srv="$WORK/www"
mkdir -p "$srv/coreruleset/coreruleset/archive/refs/tags"
tar -C "$WORK/src" -czf "$srv/coreruleset/coreruleset/archive/refs/tags/v4.9.0.tar.gz" coreruleset-4.9.0
archive="$srv/coreruleset/coreruleset/archive/refs/tags/v4.9.0.tar.gz"

# The other sources: small files, DB-IP for this month and the one before
mkdir -p "$srv/free" "$srv/firehol/blocklist-ipsets/master" "$srv/salesforce/ja3/master/lists" "$srv/blacklist" \
  "$srv/owner/nginx-ultimate-bad-bot-blocker/master/_generator_lists"
for ym in "$(date +%Y-%m)" "$(date -d "$(date +%Y-%m-15) -1 month" +%Y-%m)"; do
  for kind in country city asn; do head -c 200000 /dev/urandom | gzip >"$srv/free/dbip-$kind-lite-$ym.mmdb.gz"; done
done
for l in 1 2; do seq -f '10.%g.0.0/16' 1 5000 >"$srv/firehol/blocklist-ipsets/master/firehol_level$l.netset"; done
printf 'e7d705a3286e19ea42f587b344ee6865,"Tor Client"\n' >"$srv/salesforce/ja3/master/lists/osx-nix-ja3.csv"
printf '1aa7bf8b97e540ca5edd75f7b8384bfa,2017-07-14,2019-07-27,TrickBot\n' >"$srv/blacklist/ja3_fingerprints.csv"
seq -f 'BadBot%g' 1 600 >"$srv/owner/nginx-ultimate-bad-bot-blocker/master/_generator_lists/bad-user-agents.list"

python3 - "$srv" "$WORK" >"$WORK/port" 2>"$WORK/server.log" <<'EOF' &
import functools, http.server, ssl, sys
root, work = sys.argv[1], sys.argv[2]
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *a): pass
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=root))
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(work + "/srv.pem", work + "/srv.key")
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print(srv.server_address[1], flush=True)
srv.serve_forever()
EOF
pids+=($!)
for _ in $(seq 1 100); do [[ -s $WORK/port ]] && break; sleep 0.05; done
port=$(cat "$WORK/port")
[[ -n $port ]] || { echo "the fixture server did not start" >&2; cat "$WORK/server.log" >&2; exit 1; }
base="https://127.0.0.1:$port"

export QUARN_SECURITY_DATA_MAXMIND_URL=$base QUARN_SECURITY_DATA_DBIP_URL=$base QUARN_SECURITY_DATA_CRS_URL=$base
export QUARN_SECURITY_DATA_RAW_URL=$base QUARN_SECURITY_DATA_SSLBL_URL=$base QUARN_SECURITY_DATA_BAD_BOT_URL=$base/owner
export QUARN_SECURITY_DATA_CA_BUNDLE=$WORK/ca.pem QUARN_JWT_SECRET=bench-only

files=$(tar -tzf "$archive" | grep -vc '/$')
unpacked=$(du -sb "$WORK/src" | cut -f1)
echo "rule-set archive: $(stat -c %s "$archive") bytes gzip, $unpacked bytes in $files files unpacked"

bench() {
  local label=$1
  shift
  local times=() peaks=()
  cd "$WORK"
  "$QUARN" fetch-data --dir "$WORK/data" "$@" >/dev/null 2>&1 || true  # warm the page cache
  for _ in $(seq 1 "$RUNS"); do
    /usr/bin/time -f '%e %M' -o "$WORK/time" "$QUARN" fetch-data --force --dir "$WORK/data" "$@" >"$WORK/out" 2>&1 ||
      { cat "$WORK/out" >&2; exit 1; }
    read -r t m <"$WORK/time"
    times+=("$t")
    peaks+=("$m")
  done
  local tmed pmed
  tmed=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((RUNS + 1) / 2))p")
  pmed=$(printf '%s\n' "${peaks[@]}" | sort -n | sed -n "$(((RUNS + 1) / 2))p")
  printf '%-34s wall median %6ss (runs: %s)  peak RSS median %6s KiB (max %s)\n' "$label" "$tmed" "${times[*]}" \
    "$pmed" "$(printf '%s\n' "${peaks[@]}" | sort -n | tail -1)"
  grep -F 'coreruleset/ ' "$WORK/out" | tail -1 | sed 's/^ */    /' || true
}

bench "start-up alone (nothing selected)" --only none
bench "fetch-data --force --only crs" --only crs
bench "fetch-data --force (everything)"
