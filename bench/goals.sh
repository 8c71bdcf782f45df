#!/usr/bin/env bash
# Every speed goal in one pass, each beside an earlier build: jet-dump against
# mdb-export, the snapshot build against parsing alone, first/unchanged/one-change
# syncs against the peer pipeline, and agent.exe under Wine against the Linux agent.
#
#   bench/goals.sh EARLIER_AGENT EARLIER_WINDOWS_RELEASE
#     EARLIER_AGENT            a Linux `agent` built (Release) from an earlier commit
#     EARLIER_WINDOWS_RELEASE  that commit's Windows release folder (agent.exe beside its DLLs)
#
# Uses build/ (Release) and needs QF_TEST_PG_ADMIN or starts a server per script.
# Run it on a machine nobody else is using: the figures are wall times.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/common.sh"
[ $# -eq 2 ] || { echo "usage: bench/goals.sh EARLIER_AGENT EARLIER_WINDOWS_RELEASE" >&2; exit 2; }
earlier=$1
earlier_windows=$2
cd "$QF_ROOT"
build=$QF_ROOT/build
agent=$build/src/programs/agent
work=$(mktemp -d)
qf_on_exit 'rm -rf "$work"'
stage() { echo "### $(date +%T) load $(cut -d' ' -f1-3 /proc/loadavg): $*"; }

stage jetcask
bench/jetcask.sh "$build" 400000 "$earlier"

stage "snapshot build against parsing alone (CPU)"
"$build/tools/jetforge/jetforge" sample-company "$work/company" --years 24 --rows 400000 \
  --no-expected >/dev/null
# No Access driver: the snapshot is read by the parser, like jet-dump.
mkdir "$work/odbc" && touch "$work/odbc/odbcinst.ini"
for program in "$agent" "$earlier"; do
  echo "== $program"
  ODBCSYSINI=$work/odbc perf stat -r 3 -e task-clock "$program" probe "$work/company" \
    2>&1 >/dev/null | grep -E 'task-clock|elapsed'
  perf stat -r 3 -e task-clock sh -c \
    "for f in '$work'/company/*.mdb; do '$program' jet-dump \"\$f\" >/dev/null; done" \
    2>&1 | grep -E 'task-clock|elapsed'
done

stage sync
QF_BUILD_DIR=$build QF_EARLIER_AGENT=$earlier bench/sync.sh 1000000 20-26

stage wine
QF_BUILD_DIR=$build bench/wine-agent.sh 500000 6 "$earlier_windows"
stage end
