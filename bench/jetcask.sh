#!/usr/bin/env bash
# Reading speed of the Jet file parser: `agent jet-dump` of every table of a
# file against `mdb-export` of each table (one process per table), side by
# side in one hyperfine run, plus the parser's peak memory.
#
#   bench/jetcask.sh [BUILD_DIR] [ROWS] [EARLIER_AGENT]
#
# Uses the largest corpus files and, when tools/jetforge is built, a
# generated company folder of about ROWS rows (default 400000). With
# EARLIER_AGENT (an agent program built from an earlier commit), its jet-dump
# runs in the same hyperfine run, for a before/after comparison, and so does
# its `--version` (process start alone).
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/common.sh"
root=$QF_ROOT
build=${1:-$root/build}
rows=${2:-400000}
earlier=${3:-}
agent=$build/src/programs/agent
jetforge=$build/tools/jetforge/jetforge
work=$(mktemp -d)
qf_on_exit 'rm -rf "$work"'

files=("$root/../shared/jet-corpus/softtrade/STTran24.mdb" "$root/../shared/jet-corpus/softtrade/ACTran24.mdb")
if [ -x "$jetforge" ]; then
  "$jetforge" sample-company "$work/company" --years 24 --rows "$rows" --no-expected >/dev/null
  while IFS= read -r f; do files+=("$f"); done < <(ls -S "$work"/company/*.mdb | head -2)
fi

# Process start alone, which every jet-dump pays before it opens the file.
before=()
[ -n "$earlier" ] && before=(-n "agent --version (earlier)" "$earlier --version")
echo "== process start"
hyperfine -N --warmup 5 --runs 100 -n "agent --version" "$agent --version" "${before[@]}"

for f in "${files[@]}"; do
  mapfile -t tables < <(mdb-tables -1 "$f")
  quoted=$(printf " '%s'" "${tables[@]}")
  size=$(stat -c %s "$f")
  total_rows=$("$agent" jet-dump "$f" "${tables[@]}" | grep -vc '^{"table"')
  echo "== $(basename "$f"): $size bytes, ${#tables[@]} tables, $total_rows rows"
  before=()
  [ -n "$earlier" ] && before=(-n "jet-dump (earlier)" "$earlier jet-dump '$f'$quoted > /dev/null")
  hyperfine --warmup 2 --export-json "$work/run.json" \
    -n jet-dump "$agent jet-dump '$f'$quoted > /dev/null" "${before[@]}" \
    -n mdb-export "for t in$quoted; do mdb-export '$f' \"\$t\" > /dev/null; done"
  python3 - "$work/run.json" "$size" "$total_rows" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["results"]
size, rows = int(sys.argv[2]), int(sys.argv[3])
t = {r["command"]: r["mean"] for r in runs}
cpu = {r["command"]: r["user"] + r["system"] for r in runs}
for name, mean in t.items():
    print(f"  {name}: {mean*1000:.1f} ms ({cpu[name]*1000:.1f} ms CPU), {size/mean/1e6:.1f} MB/s, "
          f"{rows/mean:,.0f} rows/s")
print(f"  jet-dump is {t['mdb-export']/t['jet-dump']:.1f}x faster")
if "jet-dump (earlier)" in t:
    print(f"  jet-dump takes {t['jet-dump']/t['jet-dump (earlier)']:.2f}x the earlier build's time")
PY
  for program in "$agent" $earlier; do
    /usr/bin/time -v "$program" jet-dump "$f" "${tables[@]}" 2>"$work/time.txt" >/dev/null
    rss=$(awk -F': ' '/Maximum resident/ {print $2}' "$work/time.txt")
    echo "  $program jet-dump peak memory: $rss KiB (file $((size / 1024)) KiB)"
  done
done
