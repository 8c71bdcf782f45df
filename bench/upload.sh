#!/usr/bin/env bash
# Uploads a snapshot table of ROWS rows x 12 mixed columns (with 55 small
# tables beside it) into the local server, and in the same run loads the
# identical CSV stream with psql's \copy into an identical empty table. Prints
# both times, the swap that puts all 56 tables in place, and peak memory per
# round.
#
#   bench/upload.sh            (ROWS=1000000 ROUNDS=3 by default)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build-bench}
uri=${QF_TEST_PG_ADMIN:-postgresql://postgres@127.0.0.1:5432/postgres}
rows=${ROWS:-1000000}
rounds=${ROUNDS:-3}
schema=qf_bench
export PGOPTIONS="-c client_min_messages=warning"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQF_BUILD_UI=OFF \
  -DQF_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target upload_bench | tail -n 40

work=$(mktemp -d)
cleanup() {
  rm -rf "$work"
  psql "$uri" -qc "drop schema if exists $schema cascade" >/dev/null 2>&1 || true
}
trap cleanup EXIT
psql "$uri" -qc "drop schema if exists $schema cascade" -c "create schema $schema" 2>/dev/null

seconds_since() { echo "scale=3; ($(date +%s%N) - $1) / 1000000000" | bc; }
peak_kib() { sed -n 's/.*Maximum resident set size (kbytes): //p' "$1"; }

echo "rows=$rows columns=12 rounds=$rounds"
printf '%-6s %9s %9s %9s %9s %7s %7s %14s %15s %14s\n' round stream_s ours_s ours_cpu_s psql_s \
  ratio swap_s ours_peak_MiB upload_grew_MiB psql_peak_MiB
ours_total=0
psql_total=0
for round in $(seq "$rounds"); do
  /usr/bin/time -v -o "$work/ours.time" "$build/bench/upload_bench" "$uri" "$schema" "$rows" \
    "$work/ledger.csv" >"$work/ours.out"
  # shellcheck disable=SC1090
  source "$work/ours.out"
  psql "$uri" -qc "drop table if exists $schema.peer" \
    -c "create table $schema.peer (like $schema.\"Bench__Ledger\")"
  start=$(date +%s%N)
  /usr/bin/time -v -o "$work/psql.time" psql "$uri" -qc \
    "\\copy $schema.peer FROM '$work/ledger.csv' WITH (FORMAT csv, NULL '')"
  psql_seconds=$(seconds_since "$start")
  # Both tables must hold the same rows, or the comparison means nothing.
  differ=$(psql "$uri" -Atc "select count(*) from (select * from $schema.\"Bench__Ledger\"
    except all select * from $schema.peer) d")
  [[ $differ == 0 && $ours_rows == "$rows" ]] || { echo "tables differ ($differ rows)"; exit 1; }
  ours_total=$(echo "$ours_total + $ours_seconds" | bc)
  psql_total=$(echo "$psql_total + $psql_seconds" | bc)
  printf '%-6s %9s %9s %9s %9s %7s %7s %14s %15s %14s\n' "$round" "$stream_to_file_seconds" \
    "$ours_seconds" "$upload_cpu_seconds" "$psql_seconds" \
    "$(echo "scale=3; $ours_seconds / $psql_seconds" | bc)" "$swap_seconds" \
    "$(($(peak_kib "$work/ours.time") / 1024))" \
    "$(((peak_during_kib - rss_before_kib) / 1024))" \
    "$(($(peak_kib "$work/psql.time") / 1024))"
done
echo "all rounds: ours ${ours_total} s, psql ${psql_total} s, ratio $(echo "scale=3; $ours_total / $psql_total" | bc)"
echo "csv bytes: $(stat -c %s "$work/ledger.csv")"
