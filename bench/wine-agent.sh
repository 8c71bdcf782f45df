#!/usr/bin/env bash
# The Windows agent under Wine against the Linux agent: `agent sync` of the same
# sample company folder into the same server, timed side by side, twice: whole
# runs (`sync --full`: every file copied and read, every table sent) and
# unchanged runs (a plain `sync` after the folder was sent).
#
#   bench/wine-agent.sh [ROWS] [RUNS] [EARLIER_RELEASE]
#                          (default 500000 rows, 3 runs each; needs QF_TEST_PG_ADMIN
#                           or starts a server)
#
# EARLIER_RELEASE, a Windows release folder built from an earlier commit, puts
# its agent.exe in the same runs, in a Wine prefix (so a data folder) and a
# tenant of its own, against a copy of the same folder.
#
# QF_BUILD_DIR (Linux build, default build-bench) and QF_WINDOWS_BUILD_DIR
# (Windows build, default build-windows) are reused when they exist.
set -euo pipefail
export PGOPTIONS="-c client_min_messages=warning"
source "$(dirname "$0")/../scripts/lib/common.sh"
source "$QF_ROOT/scripts/lib/pg.sh"
source "$QF_ROOT/scripts/lib/wine.sh"
source "$QF_ROOT/scripts/lib/windows-deps.sh"
source "$QF_ROOT/scripts/lib/windows-agent.sh"
rows=${1:-500000}
runs=${2:-3}
earlier=${3:-}
[ -z "$earlier" ] || [ -f "$earlier/agent.exe" ] || { echo "no agent.exe in $earlier" >&2; exit 1; }

qf_bench_tools
windows=${QF_WINDOWS_BUILD_DIR:-$QF_ROOT/build-windows}
qf_windows_agent "$windows/agent" "${QF_WINDOWS_DEPS_DIR:-$windows/deps}" "$windows/release" >/dev/null

qf_pg_use
admin=$QF_TEST_PG_ADMIN

qf_wine_prefix
work=$(mktemp -d /tmp/qf-bench-wine.XXXXXX)
tenants=()
earlier_prefix=
cleanup() {
  qf_wine_cleanup
  if [ -n "$earlier_prefix" ]; then
    WINEPREFIX=$earlier_prefix WINEDEBUG=-all /usr/lib/wine/wineserver -k 2>/dev/null || true
    rm -rf "$earlier_prefix"
  fi
  local role
  for role in "${tenants[@]}"; do
    qf_drop_tenant "$admin" "$role" "raw_${role#qf_}" bench >/dev/null 2>&1 || true
  done
  rm -rf "$work"
}
qf_on_exit cleanup
WINEDEBUG=-all /usr/lib/wine/wineserver -p  # one server for every run, as on a running PC

install="$WINEPREFIX/drive_c/Program Files/Quillfeed"
mkdir -p "$install"
cp "$windows/release"/* "$install/"
company="$WINEPREFIX/drive_c/SoftTrade/ZUVO/001"
"$jetforge" sample-company "$company" --years 21-26 --rows "$rows" \
  --no-expected >/dev/null
# Wine sets %ProgramData% from the prefix, whatever the environment says.
if [ -n "$earlier" ]; then
  earlier_prefix=$(mktemp -d /tmp/qf-wine.XXXXXX)
  WINEPREFIX=$earlier_prefix qf_wine wineboot --init >/dev/null 2>&1 || true
  WINEPREFIX=$earlier_prefix WINEDEBUG=-all /usr/lib/wine/wineserver -w 2>/dev/null || true
  WINEPREFIX=$earlier_prefix WINEDEBUG=-all /usr/lib/wine/wineserver -p
  mkdir -p "$earlier_prefix/drive_c/Program Files/Quillfeed" "$earlier_prefix/drive_c/SoftTrade/ZUVO"
  cp "$earlier"/* "$earlier_prefix/drive_c/Program Files/Quillfeed/"
  cp -a "$company" "$earlier_prefix/drive_c/SoftTrade/ZUVO/"
fi
echo "folder: $(du -sh "$company" | cut -f1), $(ls "$company" | wc -l) files"

key_for() {  # key_for ROLE: a tenant the hosting side's way, and its Sync Key
  local role=$1 password
  password=$(openssl rand -hex 16)
  qf_provision_tenant "$admin" "$role" "raw_${role#qf_}" bench "$password"
  printf '%s\n' "$password" | "$agent" make-key --slug "${role#qf_}" --name Bench --role "$role" \
    --ref bench --host 127.0.0.1
}
suffix=$(openssl rand -hex 4)
tenants=("qf_linux_$suffix" "qf_wine_$suffix")
[ -n "$earlier" ] && tenants+=("qf_earlier_$suffix")
linux_key=$(key_for "qf_linux_$suffix")
wine_key=$(key_for "qf_wine_$suffix")

# The Linux agent in a data folder of its own; agent.exe in the prefix's ProgramData.
ProgramData=$work/ProgramData QUILLFEED_CONFIG=$work/config.json \
  "$agent" configure --key "$linux_key" --folder "$company" --times 07:30 >/dev/null
exe='C:\Program Files\Quillfeed\agent.exe'
env -u QUILLFEED_CONFIG -u ProgramData WINEDEBUG=-all /usr/lib/wine/wine64 "$exe" configure \
  --key "$wine_key" --folder 'C:\SoftTrade\ZUVO\001' --times 07:30 >/dev/null
if [ -n "$earlier" ]; then
  env -u QUILLFEED_CONFIG -u ProgramData WINEPREFIX="$earlier_prefix" WINEDEBUG=-all \
    /usr/lib/wine/wine64 "$exe" configure --key "$(key_for "qf_earlier_$suffix")" \
    --folder 'C:\SoftTrade\ZUVO\001' --times 07:30 >/dev/null
fi

cat >"$work/linux-sync" <<EOF
#!/bin/sh
ProgramData=$work/ProgramData QUILLFEED_CONFIG=$work/config.json exec "$agent" sync "\$@" >/dev/null
EOF
cat >"$work/wine-sync" <<EOF
#!/bin/sh
exec env -u QUILLFEED_CONFIG -u ProgramData WINEDEBUG=-all /usr/lib/wine/wine64 '$exe' sync "\$@" >/dev/null
EOF
cat >"$work/earlier-sync" <<EOF
#!/bin/sh
exec env -u QUILLFEED_CONFIG -u ProgramData WINEPREFIX='$earlier_prefix' WINEDEBUG=-all /usr/lib/wine/wine64 '$exe' sync "\$@" >/dev/null
EOF
chmod +x "$work/linux-sync" "$work/wine-sync" "$work/earlier-sync"

# The persistent wineserver works for every run (file handles, waits), in a
# process of its own that hyperfine does not count: its CPU time in ms.
wineserver_ms() {  # wineserver_ms PREFIX
  local pid
  for pid in $(pgrep -x 'wineserver(64)?'); do
    if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$1"; then
      awk -v tck="$(getconf CLK_TCK)" '{ print int(($14 + $15) * 1000 / tck) }' "/proc/$pid/stat"
      return
    fi
  done
  echo 0
}

for kind in full unchanged; do
  flag=
  [ "$kind" = full ] && flag=--full
  commands=(-n "agent sync${flag:+ $flag} (Linux)" "$work/linux-sync $flag"
    -n "agent.exe sync${flag:+ $flag} (Wine)" "$work/wine-sync $flag")
  [ -n "$earlier" ] &&
    commands+=(-n "earlier agent.exe sync${flag:+ $flag} (Wine)" "$work/earlier-sync $flag")
  server_before=$(wineserver_ms "$WINEPREFIX")
  [ -n "$earlier" ] && earlier_before=$(wineserver_ms "$earlier_prefix")
  hyperfine --runs "$runs" --warmup 1 --export-markdown "$work/$kind.md" "${commands[@]}"
  echo "== $kind runs"
  cat "$work/$kind.md"
  server=$(( ($(wineserver_ms "$WINEPREFIX") - server_before) / (runs + 1) ))
  line="wineserver CPU per run (warm-up included): $server ms"
  if [ -n "$earlier" ]; then
    server=$(( ($(wineserver_ms "$earlier_prefix") - earlier_before) / (runs + 1) ))
    line+=", earlier build's $server ms"
  fi
  echo "$line"
done
psql -qAt "$admin" -c "select 'linux: ' || status || ', ' || tables || ' tables, ' || \"rows\" || ' rows'
  from \"raw_linux_$suffix\".sync_marker order by id desc limit 1"
psql -qAt "$admin" -c "select 'wine:  ' || status || ', ' || tables || ' tables, ' || \"rows\" || ' rows'
  from \"raw_wine_$suffix\".sync_marker order by id desc limit 1"
[ -z "$earlier" ] || psql -qAt "$admin" -c "select 'earlier: ' || status || ', ' || tables || ' tables, ' || \"rows\" || ' rows'
  from \"raw_earlier_$suffix\".sync_marker order by id desc limit 1"
