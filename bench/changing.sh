#!/usr/bin/env bash
# A year file rewritten in place page by page while `agent sync` runs, as Access
# writes a database it has open: does any uploaded table match neither state of
# the file? And what the stable-copy check costs on an unchanged run.
#
#   bench/changing.sh [RUNS] [ROWS] [YEARS]   (default 10, 150000 and 25-26)
#   EARLIER_AGENT=path/to/agent bench/changing.sh   # also time that agent's unchanged runs
#
# Two versions of one company are generated (seeds 1 and 2). The live folder
# starts as version A; during each of RUNS syncs a writer rewrites the last
# year's STTranNN.mdb page by page (4 KiB, PAGE_DELAY seconds apart, default
# 0.0005), alternating between the two versions and holding each still for
# HOLD seconds (default 1). After each run every table the tenant holds is
# compared, row for row, with the same table synced from version A and from
# version B alone: it must equal one of them. Needs QF_TEST_PG_ADMIN or starts
# a server; QF_BUILD_DIR picks the build (default build-bench, Release).
set -euo pipefail
export PGOPTIONS="-c client_min_messages=warning"
source "$(dirname "$0")/../scripts/lib/common.sh"
source "$QF_ROOT/scripts/lib/pg.sh"
runs=${1:-10}
rows=${2:-150000}
years=${3:-25-26}
last_year=${years#*-}
page_delay=${PAGE_DELAY:-0.0005}
hold=${HOLD:-1}

qf_bench_tools

qf_pg_use
admin=$QF_TEST_PG_ADMIN

work=$(mktemp -d /tmp/qf-bench.XXXXXX)
writer_pid=
schemas=()
cleanup() {
  [ -n "$writer_pid" ] && kill "$writer_pid" 2>/dev/null || true
  for s in "${schemas[@]}"; do
    qf_drop_tenant "$admin" "$s" "raw_$s" bench >/dev/null 2>&1 || true
  done
  rm -rf "$work"
}
qf_on_exit cleanup

"$jetforge" sample-company "$work/a" --years "$years" --rows "$rows" --seed 1 --no-expected >/dev/null
"$jetforge" sample-company "$work/b" --years "$years" --rows "$rows" --seed 2 --no-expected >/dev/null
file=STTran$last_year.mdb
echo "company: $(du -sh "$work/a" | cut -f1), $(ls "$work/a" | wc -l) files;" \
  "$file: $(stat -c %s "$work/a/$file") and $(stat -c %s "$work/b/$file") bytes"

# tenant NAME FOLDER [AGENT]: a tenant of its own, configured in its own data folder.
tenant() {
  local name=$1 folder=$2 bin=${3:-$agent} password role
  password=$(openssl rand -hex 16)
  role="qf_${name}_$(openssl rand -hex 3)"
  schemas+=("$role")
  qf_provision_tenant "$admin" "$role" "raw_$role" bench "$password"
  mkdir -p "$work/$name"
  local key
  key=$(printf '%s\n' "$password" | "$bin" make-key --slug "$role" --name Bench --role "$role" \
    --ref bench --host 127.0.0.1)
  ProgramData=$work/$name QUILLFEED_CONFIG=$work/$name/config.json \
    "$bin" configure --key - --folder "$folder" --times 07:30 <<<"$key" >/dev/null
  eval "schema_$name=raw_$role"
}
sync_as() {  # sync_as NAME [AGENT]: one sync of that tenant's configuration
  ProgramData=$work/$1 QUILLFEED_CONFIG=$work/$1/config.json "${2:-$agent}" sync
}

tenant ref_a "$work/a"
tenant ref_b "$work/b"
sync_as ref_a >/dev/null
sync_as ref_b >/dev/null

mkdir "$work/live"
cp "$work/a"/* "$work/live/"
tenant trial "$work/live"
sync_as trial >/dev/null

cat >"$work/writer.py" <<'PY'
import os, signal, sys, time
live, a, b, page_delay, hold, started = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4]), float(sys.argv[5]), sys.argv[6]
versions = [open(b, "rb").read(), open(a, "rb").read()]
stop = False
def stop_after_this_version(*_):
    global stop
    stop = True
signal.signal(signal.SIGTERM, stop_after_this_version)
fd = os.open(live, os.O_WRONLY)
open(started, "w").close()
n = 0
while not stop:  # a rewrite is always finished: the file is left whole, as A or B
    data = versions[n % 2]
    for offset in range(0, len(data), 4096):
        os.pwrite(fd, data[offset:offset + 4096], offset)
        if page_delay:
            time.sleep(page_delay)
    os.ftruncate(fd, len(data))
    n += 1
    if not stop:
        time.sleep(hold)
PY

# neither TABLE: 0 when the trial's table equals that of version A or of B.
same() {  # same SCHEMA_X SCHEMA_Y TABLE: 1 when both hold exactly the same rows
  psql -qAt "$admin" -c "select (select count(*) from (table \"$1\".\"$3\" except all
    table \"$2\".\"$3\") d) + (select count(*) from (table \"$2\".\"$3\" except all
    table \"$1\".\"$3\") d) = 0"
}
total_neither=0
for run in $(seq 1 "$runs"); do
  rm -f "$work/started"
  python3 "$work/writer.py" "$work/live/$file" "$work/a/$file" "$work/b/$file" "$page_delay" \
    "$hold" "$work/started" &
  writer_pid=$!
  while [ ! -e "$work/started" ]; do
    kill -0 "$writer_pid" 2>/dev/null || { echo "the writer ended before it started" >&2; exit 1; }
    sleep 0.05
  done
  # Start the sync anywhere in the writer's cycle (a rewrite, then HOLD).
  sleep "$(awk -v r=$RANDOM -v h="$hold" 'BEGIN { print (1.5 + h) * r / 32768 }')"
  sync_as trial >"$work/run.out" 2>&1 || true
  kill "$writer_pid"
  wait "$writer_pid" 2>/dev/null || true
  writer_pid=
  as_a=0 as_b=0 both=0 neither=0
  while IFS= read -r t; do
    sa=$(same "$schema_trial" "$schema_ref_a" "$t")
    sb=$(same "$schema_trial" "$schema_ref_b" "$t")
    if [ "$sa" = t ] && [ "$sb" = t ]; then both=$((both + 1))
    elif [ "$sa" = t ]; then as_a=$((as_a + 1))
    elif [ "$sb" = t ]; then as_b=$((as_b + 1))
    else neither=$((neither + 1)); echo "  run $run: $t matches neither version"
    fi
  done < <(psql -qAt "$admin" -c "select table_name from information_schema.tables
    where table_schema = '$schema_trial' and table_name <> 'sync_marker' order by 1")
  total_neither=$((total_neither + neither))
  retries=$(grep -c "changed while it was copied" "$work/run.out" || true)
  kept=$(grep -c "could not read .*kept changing while it was copied" "$work/run.out" || true)
  same_files=$(grep -c "not read again" "$work/run.out" || true)
  end=$(grep -oE "=== (DONE|FAILED)[^=]*" "$work/run.out" | tail -1)
  echo "run $run: $end| stems not read again $same_files, copies tried again $retries," \
    "tables left out $kept;" \
    "tables like A only $as_a, like B only $as_b, like both $both, like neither $neither"
done
echo "tables matching neither version over $runs runs: $total_neither"

# The cost of the check on an unchanged run: five unchanged runs each, this
# agent beside EARLIER_AGENT (which copies and hashes every file every run),
# on a company of UNCHANGED_ROWS rows over UNCHANGED_YEARS (default: the same
# company as above).
time_unchanged() {  # time_unchanged NAME AGENT
  local t
  sync_as "$1" "$2" >/dev/null
  for _ in 1 2 3 4 5; do
    /usr/bin/time -f %e -o "$work/t" env ProgramData="$work/$1" \
      QUILLFEED_CONFIG="$work/$1/config.json" "$2" sync >/dev/null
    t+=" $(cat "$work/t")"
  done
  echo "unchanged runs, $1 ($2):$t s"
}
unchanged=$work/a
if [ -n "${UNCHANGED_ROWS:-}" ]; then
  unchanged=$work/c
  "$jetforge" sample-company "$unchanged" --years "${UNCHANGED_YEARS:-20-26}" \
    --rows "$UNCHANGED_ROWS" --no-expected >/dev/null
fi
echo "unchanged company: $(du -sh "$unchanged" | cut -f1), $(ls "$unchanged" | wc -l) files"
tenant now "$unchanged"
time_unchanged now "$agent"
if [ -n "${EARLIER_AGENT:-}" ]; then
  tenant earlier "$unchanged" "$EARLIER_AGENT"
  time_unchanged earlier "$EARLIER_AGENT"
fi
