# A throwaway PostgreSQL 15 server on 127.0.0.1:5432 in a temporary folder, run
# as an unprivileged user. Source, then call qf_pg_start; it stops on exit.

QF_PG_BIN=/usr/lib/postgresql/15/bin
QF_PG_PORT=${QF_PG_PORT:-5432}

_qf_pg_as() {  # runs a command as the server's owner
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

qf_pg_stop() {
  if [ -n "${QF_PG_DIR:-}" ] && [ -d "$QF_PG_DIR/data" ]; then
    _qf_pg_as "$QF_PG_BIN/pg_ctl" -D "$QF_PG_DIR/data" -m immediate -w stop >/dev/null 2>&1 || true
    rm -rf "$QF_PG_DIR"
  fi
  QF_PG_DIR=
}

qf_pg_start() {
  if pg_isready -q -h 127.0.0.1 -p "$QF_PG_PORT" 2>/dev/null; then
    # The distribution's own cluster may have been started by the package install.
    command -v pg_ctlcluster >/dev/null && pg_ctlcluster 15 main stop >/dev/null 2>&1 || true
    sleep 1
    if pg_isready -q -h 127.0.0.1 -p "$QF_PG_PORT"; then
      echo "port $QF_PG_PORT is taken by another server; stop it or set QF_TEST_PG_ADMIN" >&2
      return 1
    fi
  fi
  QF_PG_DIR=$(mktemp -d /tmp/qf-pg.XXXXXX)
  chmod 755 "$QF_PG_DIR"
  [ "$(id -u)" -eq 0 ] && chown postgres: "$QF_PG_DIR"
  trap qf_pg_stop EXIT
  _qf_pg_as "$QF_PG_BIN/initdb" -D "$QF_PG_DIR/data" -U postgres -E UTF8 --locale=C.UTF-8 \
    --auth-local=trust --auth-host=scram-sha-256 >"$QF_PG_DIR/initdb.log" 2>&1 ||
    { cat "$QF_PG_DIR/initdb.log" >&2; return 1; }
  # The superuser provisions tenants without a password; tenant roles log in with theirs.
  { echo "host all postgres 127.0.0.1/32 trust"; cat "$QF_PG_DIR/data/pg_hba.conf"; } \
    >"$QF_PG_DIR/hba" && mv "$QF_PG_DIR/hba" "$QF_PG_DIR/data/pg_hba.conf"
  [ "$(id -u)" -eq 0 ] && chown postgres: "$QF_PG_DIR/data/pg_hba.conf"
  _qf_pg_as "$QF_PG_BIN/pg_ctl" -D "$QF_PG_DIR/data" -l "$QF_PG_DIR/server.log" -w \
    -o "-c listen_addresses=127.0.0.1 -p $QF_PG_PORT -k $QF_PG_DIR -c max_connections=300 -c fsync=off" \
    start >/dev/null || { cat "$QF_PG_DIR/server.log" >&2; return 1; }
  export QF_TEST_PG_ADMIN="postgresql://postgres@127.0.0.1:$QF_PG_PORT/postgres"
}

# A tenant the hosting side's way: a login role owning one schema, and the pooler's
# "<role>.<ref>" login that becomes that role for the whole session.
qf_provision_tenant() {  # qf_provision_tenant ADMIN_URI ROLE SCHEMA REF PASSWORD
  psql -q -v ON_ERROR_STOP=1 "$1" -v role="$2" -v schema="$3" -v pooler="$2.$4" -v pw="$5" \
    >/dev/null <<'SQL'
create role :"role" login password :'pw';
create schema :"schema" authorization :"role";
alter role :"role" set search_path = :"schema";
create role :"pooler" login password :'pw' in role :"role";
alter role :"pooler" set role = :'role';
alter role :"pooler" set search_path = :"schema";
SQL
}
