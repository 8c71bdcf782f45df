#!/usr/bin/env bash
# End-to-end sync of a large sample company into the local server, side by side
# with the peer pipeline: for every table, mdb-export piped into psql's \copy.
#
#   bench/sync.sh [ROWS]       (default 2000000; needs QF_TEST_PG_ADMIN or starts a server)
#
# Prints wall time and peak memory (maximum resident set) of both, measured in
# the same run against the same server and folder.
set -euo pipefail
export PGOPTIONS="-c client_min_messages=warning"
source "$(dirname "$0")/../scripts/lib/common.sh"
source "$QF_ROOT/scripts/lib/pg.sh"
rows=${1:-2000000}

build=${QF_BUILD_DIR:-$QF_ROOT/build-bench}
cmake -S "$QF_ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQF_BUILD_UI=OFF \
  -DQF_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target agent jetforge -j "$(nproc)" >/dev/null
agent=$build/src/programs/agent

if [ -n "${QF_TEST_PG_ADMIN:-}" ] && psql -q "$QF_TEST_PG_ADMIN" -c 'select 1' >/dev/null 2>&1; then
  :
else
  qf_pg_start
fi
admin=$QF_TEST_PG_ADMIN

work=$(mktemp -d /tmp/qf-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
company=$work/company
"$build/tools/jetforge/jetforge" sample-company "$company" --years 21-26 --rows "$rows" \
  --no-expected >/dev/null
if [ "${QF_BENCH_MASTERS:-0}" != 1 ]; then
  # The year files hold nearly all rows; the master files are left out unless
  # asked for, since their binary columns do not yet upload (see bench/README.md).
  rm -f "$company/AcMast.mdb" "$company/STMast.mdb"
fi
echo "folder: $(du -sh "$company" | cut -f1), $(ls "$company" | wc -l) files"

suffix=$(openssl rand -hex 4)
role="qf_bench_$suffix"
schema="raw_bench_$suffix"
peer="peer_bench_$suffix"
password=$(openssl rand -hex 16)
qf_provision_tenant "$admin" "$role" "$schema" bench "$password"
psql -q -v ON_ERROR_STOP=1 "$admin" -c "create schema \"$peer\" authorization \"$role\""
key=$(printf '%s\n' "$password" | "$agent" make-key --slug "bench-$suffix" --name Bench \
  --role "$role" --ref bench --host 127.0.0.1)
export ProgramData=$work/ProgramData QUILLFEED_CONFIG=$work/config.json
"$agent" configure --key "$key" --folder "$company" --times 07:30 >/dev/null

measure() {  # measure LABEL COMMAND...: wall seconds and peak resident set
  local label=$1
  shift
  /usr/bin/time -f "$label: %e s wall, %M KiB peak resident" -o "$work/$label.time" "$@"
  cat "$work/$label.time" >&2
}

# The peer: every table of every .mdb, exported as CSV and copied as text columns.
peer_sync() {
  local uri="postgresql://$role.bench:$password@127.0.0.1:5432/postgres"
  local f stem t cols
  for f in "$company"/*.mdb; do
    stem=$(basename "$f" .mdb)
    while IFS= read -r t; do
      [ -n "$t" ] || continue
      cols=$(mdb-export "$f" "$t" | head -1 | sed 's/"//g; s/,/" text, "/g')
      psql -q "$uri" -c "drop table if exists \"$peer\".\"${stem}__$t\";
        create table \"$peer\".\"${stem}__$t\" (\"$cols\" text)" >/dev/null
      mdb-export -H "$f" "$t" |
        psql -q "$uri" -c "\\copy \"$peer\".\"${stem}__$t\" FROM STDIN WITH (FORMAT csv)"
    done < <(mdb-tables -1 "$f")
  done
}
export -f peer_sync
export company role password peer

measure agent "$agent" sync 2>&1 | grep -E "=== (DONE|FAILED)|peak resident"
measure peer bash -c peer_sync
psql -qAt "$admin" -c "select 'peer: ' || count(*) || ' tables' from information_schema.tables
  where table_schema = '$peer'"
psql -q "$admin" -c "drop schema \"$schema\" cascade; drop schema \"$peer\" cascade;
  drop role \"$role.bench\"; drop role \"$role\"" >/dev/null
