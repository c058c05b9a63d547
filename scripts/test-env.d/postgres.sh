# The private PostgreSQL cluster for the storage suites. Suites read its superuser DSN from
# QUARN_TEST_PG_DSN and clone their databases from a migrated template; without it they skip
# (and fail under CI).
# shellcheck source=../pg-local.sh
source "$QUARN_SOURCE_DIR/scripts/pg-local.sh"
if pg_local_start "$QUARN_SOURCE_DIR"; then
  export QUARN_TEST_PG_DSN="$PG_LOCAL_DSN"
  export QUARN_PG_BIN="$pg_local_bin"
  cleanup+=("pg_local_stop")
else
  echo "test-env: no PostgreSQL for the storage suites" >&2
fi
