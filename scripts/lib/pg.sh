# A throwaway PostgreSQL 15 server on 127.0.0.1:5432 in a temporary folder, run
# as an unprivileged user and serving TLS with a certificate from a throwaway
# authority, as the hosting side does. Beside it a small server without TLS
# (QF_PG_PLAIN_PORT) lets tests see a plain-text server refused. Source common.sh
# and this file, then call qf_pg_start; both servers stop on exit.

QF_PG_BIN=/usr/lib/postgresql/15/bin
QF_PG_PORT=${QF_PG_PORT:-5432}
QF_PG_PLAIN_PORT=${QF_PG_PLAIN_PORT:-5433}

_qf_pg_as() {  # runs a command as the server's owner
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

qf_pg_stop() {
  local data
  if [ -n "${QF_PG_DIR:-}" ] && [ -d "$QF_PG_DIR" ]; then
    for data in "$QF_PG_DIR/data" "$QF_PG_DIR/plain"; do
      [ -d "$data" ] || continue
      _qf_pg_as "$QF_PG_BIN/pg_ctl" -D "$data" -m immediate -w stop >/dev/null 2>&1 || true
    done
    rm -rf "$QF_PG_DIR"
  fi
  QF_PG_DIR=
}

# A certificate authority (tls/root.crt) and a server certificate it signed for
# 127.0.0.1, localhost and every test host name.
_qf_pg_certificates() {
  local tls=$QF_PG_DIR/tls names="IP:127.0.0.1,DNS:localhost" line
  for line in "${QF_TEST_HOSTS[@]}"; do names+=",DNS:${line#* }"; done
  mkdir -p "$tls"
  openssl req -x509 -new -nodes -newkey rsa:2048 -days 7 -subj "/CN=Quillfeed test authority" \
    -keyout "$tls/root.key" -out "$tls/root.crt" 2>/dev/null &&
    openssl req -new -nodes -newkey rsa:2048 -subj "/CN=127.0.0.1" \
      -keyout "$tls/server.key" -out "$tls/server.csr" 2>/dev/null &&
    openssl x509 -req -in "$tls/server.csr" -CA "$tls/root.crt" -CAkey "$tls/root.key" \
      -CAcreateserial -days 7 -extfile <(printf 'subjectAltName=%s\n' "$names") \
      -out "$tls/server.crt" 2>/dev/null || { echo "openssl could not make the test certificates" >&2; return 1; }
  chmod 600 "$tls/server.key"
  [ "$(id -u)" -eq 0 ] && chown -R postgres: "$tls"
  export QF_TEST_PG_ROOT_CERT=$tls/root.crt
}

_qf_pg_initdb() {  # _qf_pg_initdb DATA_DIR
  _qf_pg_as "$QF_PG_BIN/initdb" -D "$1" -U postgres -E UTF8 --locale=C.UTF-8 \
    --auth-local=trust --auth-host=scram-sha-256 >"$QF_PG_DIR/initdb.log" 2>&1 ||
    { cat "$QF_PG_DIR/initdb.log" >&2; return 1; }
  # The superuser provisions tenants without a password; tenant roles log in with theirs.
  { echo "host all postgres 127.0.0.1/32 trust"; cat "$1/pg_hba.conf"; } \
    >"$QF_PG_DIR/hba" && mv "$QF_PG_DIR/hba" "$1/pg_hba.conf"
  [ "$(id -u)" -eq 0 ] && chown postgres: "$1/pg_hba.conf"
}

_qf_pg_run() {  # _qf_pg_run DATA_DIR PORT SETTINGS...
  local data=$1 port=$2
  shift 2
  _qf_pg_as "$QF_PG_BIN/pg_ctl" -D "$data" -l "$data.log" -w \
    -o "-c listen_addresses=127.0.0.1 -p $port -k $QF_PG_DIR -c fsync=off $*" \
    start >/dev/null || { cat "$data.log" >&2; return 1; }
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
  qf_on_exit qf_pg_stop
  _qf_pg_certificates || return 1
  _qf_pg_initdb "$QF_PG_DIR/data" || return 1
  _qf_pg_run "$QF_PG_DIR/data" "$QF_PG_PORT" -c max_connections=300 -c ssl=on \
    -c ssl_cert_file="$QF_PG_DIR/tls/server.crt" -c ssl_key_file="$QF_PG_DIR/tls/server.key" ||
    return 1
  export QF_TEST_PG_ADMIN="postgresql://postgres@127.0.0.1:$QF_PG_PORT/postgres"
  _qf_pg_initdb "$QF_PG_DIR/plain" || return 1
  _qf_pg_run "$QF_PG_DIR/plain" "$QF_PG_PLAIN_PORT" -c max_connections=20 -c ssl=off \
    -c shared_buffers=16MB || return 1
  export QF_TEST_PG_PLAIN_PORT=$QF_PG_PLAIN_PORT
}

# The server QF_TEST_PG_ADMIN names when it answers; else a throwaway one.
qf_pg_use() {
  if [ -n "${QF_TEST_PG_ADMIN:-}" ] && psql -q "$QF_TEST_PG_ADMIN" -c 'select 1' >/dev/null 2>&1; then
    return 0
  fi
  qf_pg_start
}

# A tenant the hosting side's way: a login role owning one schema, and the pooler's
# "<role>.<ref>" login that becomes that role for the whole session.
qf_provision_tenant() {  # qf_provision_tenant ADMIN_URI ROLE SCHEMA REF PASSWORD
  # The password goes through psql's environment, not its command line, which
  # every user of the machine can read.
  QF_TENANT_PASSWORD="$5" psql -q -v ON_ERROR_STOP=1 "$1" -v role="$2" -v schema="$3" \
    -v pooler="$2.$4" >/dev/null <<'SQL'
\getenv pw QF_TENANT_PASSWORD
create role :"role" login password :'pw';
create schema :"schema" authorization :"role";
alter role :"role" set search_path = :"schema";
create role :"pooler" login password :'pw' in role :"role";
alter role :"pooler" set role = :'role';
alter role :"pooler" set search_path = :"schema";
SQL
}

# Drops a tenant that qf_provision_tenant made: its schema with all it holds, and
# both its roles. What is already gone is passed over.
qf_drop_tenant() {  # qf_drop_tenant ADMIN_URI ROLE SCHEMA REF
  psql -q -v ON_ERROR_STOP=1 "$1" -v role="$2" -v schema="$3" -v pooler="$2.$4" >/dev/null <<'SQL'
set client_min_messages = warning;
drop schema if exists :"schema" cascade;
drop role if exists :"pooler";
drop role if exists :"role";
SQL
}
