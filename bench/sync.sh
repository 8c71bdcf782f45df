#!/usr/bin/env bash
# Whole `agent sync` runs of a large sample company into the local server, side
# by side with the peer pipeline (for every table, mdb-export piped into psql's
# \copy), in one run against the same server:
#   1. the first sync, which reads every file and sends every table;
#   2. a second sync with nothing changed;
#   3. a sync after one row of the current year's invoice file changed;
#   4. the peer, every table of every file.
#
#   bench/sync.sh [ROWS] [YEARS]   (default 2000000 and 20-26; needs QF_TEST_PG_ADMIN or starts a server)
#
# Prints wall time, peak memory (maximum resident set) and the bytes of copy
# data each sent.
set -euo pipefail
export PGOPTIONS="-c client_min_messages=warning"
source "$(dirname "$0")/../scripts/lib/common.sh"
source "$QF_ROOT/scripts/lib/pg.sh"
rows=${1:-2000000}
years=${2:-20-26}
last_year=${years#*-}

qf_bench_tools

qf_pg_use
admin=$QF_TEST_PG_ADMIN

work=$(mktemp -d /tmp/qf-bench.XXXXXX)
qf_on_exit 'rm -rf "$work"'
company=$work/company
"$jetforge" sample-company "$company" --years "$years" --rows "$rows" --no-expected >/dev/null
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
printf '%s\n' "$key" | "$agent" configure --key - --folder "$company" --times 07:30 >/dev/null

measure() {  # measure LABEL COMMAND...: wall seconds and peak resident set
  local label=$1
  shift
  /usr/bin/time -f "$label: %e s wall, %M KiB peak resident" -o "$work/$label.time" "$@"
  cat "$work/$label.time" >&2
}

sync_run() {  # sync_run LABEL: one agent sync, with what it read and sent
  measure "$1" "$agent" sync >"$work/$1.out" 2>"$work/$1.err" || { cat "$work/$1.out"; return 1; }
  cat "$work/$1.time"
  grep -E "=== (DONE|FAILED)|tables sent|copy data sent" "$work/$1.out" | sed "s/^/  $1 /"
  echo "  $1 $(grep -c 'not read again' "$work/$1.out" || true) file stems not read again"
}

# The peer: every table of every .mdb, exported as CSV and copied as text columns;
# the bytes of CSV it sent are counted on the way.
peer_sync() {
  local uri="postgresql://$role.bench:$password@127.0.0.1:5432/postgres?sslmode=require"
  local f stem t cols
  for f in "$company"/*.mdb; do
    stem=$(basename "$f" .mdb)
    while IFS= read -r t; do
      [ -n "$t" ] || continue
      cols=$(mdb-export "$f" "$t" | head -1 | sed 's/"//g; s/,/" text, "/g')
      psql -q "$uri" -c "drop table if exists \"$peer\".\"${stem}__$t\";
        create table \"$peer\".\"${stem}__$t\" (\"$cols\" text)" >/dev/null
      mdb-export -H "$f" "$t" | tee >(wc -c >>"$work/peer.bytes") |
        psql -q "$uri" -c "\\copy \"$peer\".\"${stem}__$t\" FROM STDIN WITH (FORMAT csv)"
    done < <(mdb-tables -1 "$f")
  done
}
export -f peer_sync
export company role password peer work

sync_run first
sync_run unchanged
"$jetforge" sample-company "$company" --years "$years" --rows "$rows" --no-expected \
  --amend "$last_year" >/dev/null
sync_run one-change
measure peer bash -c peer_sync
echo "  peer copy data sent: $(awk '{s += $1} END {print s}' "$work/peer.bytes") bytes"
psql -qAt "$admin" -c "select '  peer: ' || count(*) || ' tables' from information_schema.tables
  where table_schema = '$peer'"
psql -q "$admin" -c "drop schema \"$schema\" cascade; drop schema \"$peer\" cascade;
  drop role \"$role.bench\"; drop role \"$role\"" >/dev/null
