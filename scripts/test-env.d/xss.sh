# The JavaScript parse cross-check compares with acorn, unpacked from the npm registry at a
# pinned version (no install scripts run).
acorn_dir="$QUARN_SOURCE_DIR/.local/acorn"
if [ ! -f "$acorn_dir/package/dist/acorn.js" ] && command -v npm >/dev/null; then
  acorn_tmp=$(mktemp -d)
  if (cd "$acorn_tmp" && npm pack --silent acorn@8.14.0 >/dev/null 2>&1); then
    mkdir -p "$acorn_dir"
    tar -xzf "$acorn_tmp"/acorn-8.14.0.tgz -C "$acorn_dir"
  fi
  rm -rf "$acorn_tmp"
fi
export QUARN_ACORN_JS="$acorn_dir/package/dist/acorn.js"
