# Shell functions for the project's private PostgreSQL 15 cluster (sourced, not run).
# The cluster listens on 127.0.0.1 only, on a free port chosen when it starts, with a random
# superuser password. Several runs may share one cluster: each holds a shared lock for as long
# as it uses it, and the last one out stops the server.
#
#   pg_local_start   starts (or joins) the cluster; sets PG_LOCAL_DSN
#   pg_local_stop    leaves it, stopping the server when no other run uses it

pg_local_bin=/usr/lib/postgresql/15/bin

pg_local_as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

# Data under .local/ where the postgres user can reach it; a clone under /root (or any
# directory postgres may not enter) keeps it under /var/tmp instead.
pg_local_base() {
  local src=$1 base="$1/.local/pg"
  mkdir -p "$src/.local"
  if [ "$(id -u)" -eq 0 ] && ! runuser -u postgres -- test -x "$src/.local"; then
    base="/var/tmp/quarn-pg-$(printf %s "$src" | sha256sum | cut -c1-12)"
  fi
  printf %s "$base"
}

pg_local_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

pg_local_start() {
  local src=$1
  [ -x "$pg_local_bin/pg_ctl" ] || { echo "pg-local: PostgreSQL 15 is not installed ($pg_local_bin)" >&2; return 1; }
  PG_LOCAL_BASE=$(pg_local_base "$src")
  local base=$PG_LOCAL_BASE
  mkdir -p "$base"
  [ "$(id -u)" -eq 0 ] && chown postgres:postgres "$base"
  chmod 700 "$base"
  exec {PG_LOCAL_START_FD}>"$base/start.lock"
  flock -x "$PG_LOCAL_START_FD"
  exec {PG_LOCAL_USERS_FD}>"$base/users.lock"
  flock -s "$PG_LOCAL_USERS_FD"

  if [ ! -f "$base/data/PG_VERSION" ]; then
    rm -rf "$base/data"
    (umask 077; head -c 32 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' > "$base/password")
    [ "$(id -u)" -eq 0 ] && chown postgres:postgres "$base/password"
    if ! pg_local_as_owner "$pg_local_bin/initdb" -D "$base/data" -U postgres -A scram-sha-256 \
        --pwfile="$base/password" -E UTF8 --locale=C.UTF-8 >"$base/initdb.log" 2>&1; then
      echo "pg-local: initdb failed, see $base/initdb.log" >&2
      flock -u "$PG_LOCAL_START_FD"
      return 1
    fi
  fi
  mkdir -p "$base/run"
  [ "$(id -u)" -eq 0 ] && chown postgres:postgres "$base/run"

  local port=""
  if pg_local_as_owner "$pg_local_bin/pg_ctl" -D "$base/data" status >/dev/null 2>&1; then
    port=$(sed -n 4p "$base/data/postmaster.pid")
  else
    local try
    for try in 1 2 3 4 5; do
      port=$(pg_local_free_port)
      # the server must not inherit the lock descriptors, or it would hold the cluster "in use"
      if pg_local_as_owner "$pg_local_bin/pg_ctl" -D "$base/data" -l "$base/server.log" -w -t 60 \
          -o "-c listen_addresses=127.0.0.1 -p $port -k $base/run" start \
          >/dev/null 2>&1 {PG_LOCAL_START_FD}>&- {PG_LOCAL_USERS_FD}>&-; then
        break
      fi
      port=""
    done
  fi
  flock -u "$PG_LOCAL_START_FD"
  if [ -z "$port" ]; then
    echo "pg-local: the server did not start, see $base/server.log" >&2
    return 1
  fi
  PG_LOCAL_DSN="postgresql://postgres:$(cat "$base/password")@127.0.0.1:$port/postgres?sslmode=disable"
}

pg_local_stop() {
  local base=$PG_LOCAL_BASE
  [ -n "${PG_LOCAL_USERS_FD:-}" ] || return 0
  flock -x "$PG_LOCAL_START_FD"
  exec {PG_LOCAL_USERS_FD}>&-
  local probe
  exec {probe}>"$base/users.lock"
  if flock -n -x "$probe"; then
    pg_local_as_owner "$pg_local_bin/pg_ctl" -D "$base/data" -m fast -w stop >/dev/null 2>&1 || true
  fi
  exec {probe}>&-
  flock -u "$PG_LOCAL_START_FD"
  exec {PG_LOCAL_START_FD}>&-
  unset PG_LOCAL_USERS_FD
}
