# Shared by the scripts/*-fuzz runners: builds libFuzzer targets with clang (the whole tree
# instrumented, ASan+UBSan) in build-fuzz/ and runs one from a seed corpus. Not part of CI.
# shellcheck shell=bash
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-fuzz"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus"

# fuzz_build TARGET...
fuzz_build() {
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DQUARN_BUILD_FUZZ=ON -DQUARN_BUILD_BENCH=OFF \
    -DQUARN_WERROR=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target "$@"
}

# seed_lines FILE: one seed per line of FILE
seed_lines() {
  local n=0 line
  while IFS= read -r line; do
    n=$((n + 1))
    printf '%s' "$line" >"$work/corpus/$(basename "$1")-$n"
  done <"$1"
}

# seed_text NAME TEXT
seed_text() { printf '%s' "$2" >"$work/corpus/$1"; }

# fuzz_run TARGET SECONDS MAX_LEN (FUZZ_ARGS: more libFuzzer flags, e.g. -runs=10000000)
fuzz_run() {
  local bin
  bin="$(find "$build" -name "$1" -type f -perm -u+x | head -n1)"
  mkdir -p "$work/$1"
  # shellcheck disable=SC2086
  (cd "$work" && "$bin" -max_total_time="$2" -max_len="$3" -rss_limit_mb=4096 ${FUZZ_ARGS:-} "$work/$1" corpus)
}
