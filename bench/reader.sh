#!/usr/bin/env bash
# Snapshot of a large sample company, side by side with parsing the same files
# alone: `agent snapshot` against `agent jet-dump` of every .mdb to /dev/null.
#
#   bench/reader.sh [ROWS]       (default 2100000, which makes a little over 2,000,000)
#
# Prints hyperfine's timings of both and the peak memory (maximum resident set)
# of each, with the size of the largest file, all measured in the same run.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/common.sh"
rows=${1:-2100000}

qf_bench_tools

work=$(mktemp -d /tmp/qf-bench.XXXXXX)
qf_on_exit 'rm -rf "$work"'
# QF_BENCH_COMPANY reuses a folder made earlier with the same jetforge command.
company=${QF_BENCH_COMPANY:-$work/company}
[ -n "${QF_BENCH_COMPANY:-}" ] ||
  "$jetforge" sample-company "$company" --years 21-26 --rows "$rows" \
    --seed 7 --no-expected >/dev/null
# No Access driver: the snapshot is read by the parser, like jet-dump.
mkdir -p "$work/odbc" && : >"$work/odbc/odbcinst.ini"
export ODBCSYSINI=$work/odbc

dump_all="for f in $company/*.mdb; do $agent jet-dump \"\$f\" >/dev/null; done"
snapshot="$agent snapshot $company --out $work/snapshot.sqlite"
hyperfine --warmup 1 --runs "${QF_BENCH_RUNS:-5}" -n snapshot "$snapshot" -n jet-dump "$dump_all"

peak() { /usr/bin/time -f %M sh -c "$1" 2>&1 >/dev/null | tail -1; }
echo "peak memory (KiB): snapshot $(peak "$snapshot"), jet-dump $(peak "$dump_all")"
echo "largest file (KiB): $(( $(ls -S -s --block-size=1024 "$company" | sed -n 2p | awk '{print $1}') ))"
echo "snapshot file (KiB): $(( $(stat -c %s "$work/snapshot.sqlite") / 1024 ))"
