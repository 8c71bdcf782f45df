#!/usr/bin/env bash
# Whole `agent sync` runs of a large sample company into the local server, side
# by side with the peer pipeline (for every table, mdb-export piped into psql's
# \copy), in one run against the same server:
#   1. the first sync, which reads every file and sends every table;
#   2. UNCHANGED_RUNS syncs (default 3) with nothing changed;
#   3. ONE_CHANGE_RUNS syncs (default 3), each after one row of the current
#      year's invoice file changed: the file is swapped in turn for the one
#      `jetforge --amend` writes and back for the original, so each run finds
#      exactly one row that differs from what the tenant holds;
#   4. the peer, every table of every file.
#
#   bench/sync.sh [ROWS] [YEARS]   (default 2000000 and 20-26; needs QF_TEST_PG_ADMIN or starts a server)
#   QF_EARLIER_AGENT=path/to/agent bench/sync.sh ...   # also that agent, step by step beside this one
#
# With QF_EARLIER_AGENT each step is run by both agents in turn, each with a
# tenant and a data folder of its own, on the same company folder. Prints wall
# time, peak memory (maximum resident set) and the bytes of copy data each
# sent, then each agent's runs as shares of its first sync (unchanged and one
# change: the median run) and the peer's time as a multiple of it. Stops when
# a one-change run did not send exactly one table after reading one file.
set -euo pipefail
export PGOPTIONS="-c client_min_messages=warning"
source "$(dirname "$0")/../scripts/lib/common.sh"
source "$QF_ROOT/scripts/lib/pg.sh"
rows=${1:-2000000}
years=${2:-20-26}
last_year=${years#*-}
unchanged_runs=${UNCHANGED_RUNS:-3}
one_change_runs=${ONE_CHANGE_RUNS:-3}

qf_bench_tools

qf_pg_use
admin=$QF_TEST_PG_ADMIN

work=$(mktemp -d /tmp/qf-bench.XXXXXX)
tenants=() # role and schema of each
peer=
cleanup() {
  local i
  # The peer's schema first: its owner is a tenant's role.
  if [ -n "$peer" ]; then
    psql -q "$admin" -c "drop schema if exists \"$peer\" cascade" >/dev/null 2>&1 || true
  fi
  for ((i = 0; i < ${#tenants[@]}; i += 2)); do
    qf_drop_tenant "$admin" "${tenants[i]}" "${tenants[i + 1]}" bench >/dev/null 2>&1 || true
  done
  rm -rf "$work"
}
qf_on_exit cleanup
company=$work/company
"$jetforge" sample-company "$company" --years "$years" --rows "$rows" --no-expected >/dev/null
echo "folder: $(du -sh "$company" | cut -f1), $(ls "$company" | wc -l) files; load average: $(cut -d' ' -f1-3 /proc/loadavg)"

# tenant NAME AGENT: a tenant of its own for that agent, configured in its own
# data folder; the peer uses the first one's login.
tenant() {
  local name=$1 bin=$2 suffix key
  suffix=$(openssl rand -hex 4)
  role="qf_bench_$suffix"
  password=$(openssl rand -hex 16)
  qf_provision_tenant "$admin" "$role" "raw_bench_$suffix" bench "$password"
  tenants+=("$role" "raw_bench_$suffix")
  key=$(printf '%s\n' "$password" | "$bin" make-key --slug "bench-$suffix" --name Bench \
    --role "$role" --ref bench --host 127.0.0.1)
  mkdir -p "$work/$name"
  printf '%s\n' "$key" | ProgramData=$work/$name QUILLFEED_CONFIG=$work/$name/config.json \
    "$bin" configure --key - --folder "$company" --times 07:30 >/dev/null
}

agents=(this)
declare -A bin=([this]=$agent)
if [ -n "${QF_EARLIER_AGENT:-}" ]; then
  agents+=(earlier)
  bin[earlier]=$QF_EARLIER_AGENT
  tenant earlier "$QF_EARLIER_AGENT"
fi
tenant this "$agent" # last, so that the peer uses this agent's login
peer="peer_bench_$(openssl rand -hex 4)"
psql -q -v ON_ERROR_STOP=1 "$admin" -c "create schema \"$peer\" authorization \"$role\""

measure() { # measure LABEL COMMAND...: wall seconds and peak resident set
  local label=$1
  shift
  /usr/bin/time -f "%e %M" -o "$work/$label.time" "$@"
  read -r wall peak <"$work/$label.time"
  echo "$wall" >"$work/$label.wall"
  echo "$label: $wall s wall, $peak KiB peak resident" >"$work/$label.line"
}

sync_run() { # sync_run AGENT STEP: one sync by that agent, with what it read and sent
  local who=$1 label="$1 $2"
  ProgramData=$work/$who QUILLFEED_CONFIG=$work/$who/config.json \
    measure "$label" "${bin[$who]}" sync >"$work/$label.out" 2>"$work/$label.err" ||
    { cat "$work/$label.out"; return 1; }
  cat "$work/$label.line"
  grep -E "=== (DONE|FAILED)|tables sent|copy data sent" "$work/$label.out" | sed "s/^/  $label /"
  echo "  $label $(grep -c 'not read again' "$work/$label.out" || true) file stems not read again"
}

# one_change_check AGENT STEP: that run sent one table and read one stem's file.
one_change_check() {
  local out="$work/$1 $2.out" stems
  stems=$(ls "$company" | wc -l)
  grep -qE " 1 of [0-9]+ tables sent" "$out" &&
    [ "$(grep -c 'not read again' "$out" || true)" -eq $((stems - 1)) ] ||
    { echo "$1 $2: not a one-change run (see above)" >&2; return 1; }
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

for who in "${agents[@]}"; do sync_run "$who" first; done
for i in $(seq "$unchanged_runs"); do
  for who in "${agents[@]}"; do sync_run "$who" "unchanged-$i"; done
done
# The amended company differs from the first in one file only, by one row:
# the one-change runs swap that file in and out.
changed=STTran$last_year.mdb
"$jetforge" sample-company "$work/amended" --years "$years" --rows "$rows" --no-expected \
  --amend "$last_year" >/dev/null
for f in "$company"/*; do
  name=$(basename "$f")
  if [ "$name" = "$changed" ]; then
    ! cmp -s "$f" "$work/amended/$name" || { echo "--amend changed nothing in $name" >&2; exit 1; }
  else
    cmp -s "$f" "$work/amended/$name" || { echo "--amend changed $name too" >&2; exit 1; }
  fi
done
cp "$company/$changed" "$work/original-$changed"
for i in $(seq "$one_change_runs"); do
  if [ $((i % 2)) -eq 1 ]; then from="$work/amended/$changed"; else from="$work/original-$changed"; fi
  cp "$from" "$company/$changed"
  for who in "${agents[@]}"; do
    sync_run "$who" "one-change-$i"
    one_change_check "$who" "one-change-$i"
  done
done
measure peer bash -c peer_sync
cat "$work/peer.line"
echo "  peer copy data sent: $(awk '{s += $1} END {print s}' "$work/peer.bytes") bytes"
psql -qAt "$admin" -c "select '  peer: ' || count(*) || ' tables' from information_schema.tables
  where table_schema = '$peer'"

# Each agent's runs against its own first sync (unchanged and one change: the
# median run).
median() { # median AGENT STEP RUNS: the middle wall time of that agent's runs of that step
  local i
  for i in $(seq "$3"); do cat "$work/$1 $2-$i.wall"; done |
    sort -n | awk '{ u[NR] = $1 } END { print u[int((NR + 1) / 2)] }'
}
for who in "${agents[@]}"; do
  awk -v who="$who" -v first="$(cat "$work/$who first.wall")" \
    -v unchanged="$(median "$who" unchanged "$unchanged_runs")" \
    -v change="$(median "$who" one-change "$one_change_runs")" \
    -v peer="$(cat "$work/peer.wall")" 'BEGIN {
      printf "%s: unchanged %.1f %% of the first sync (median %.2f s), one change %.1f %% " \
        "(median %.2f s), peer %.2fx the first sync\n", who, 100 * unchanged / first, unchanged,
        100 * change / first, change, peer / first
    }'
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
