# The windowed programs under Wine on a virtual screen (Xvfb): each shows its
# window, every wizard step and the status window's main states are saved as
# PNG screenshots in $build/screenshots/windows, and Setup is driven end to end with
# the keyboard (xdotool): an install code from the local HTTPS exchange
# server, the corpus company folder, the default schedule, the install into
# C:\Quillfeed with the schtasks stand-in, the first sync against the test
# server, Done, then "Open Quillfeed Status" showing the run. Sourced by
# scripts/test ($QF_ROOT and $build are set, a PostgreSQL is running).
source "$QF_ROOT/scripts/lib/wine.sh"
source "$QF_ROOT/scripts/lib/windows-deps.sh"
source "$QF_ROOT/scripts/lib/windows-agent.sh"
source "$QF_ROOT/scripts/lib/wine-agent-tests.sh"
source "$QF_ROOT/scripts/lib/screen.sh"
for tool in /usr/lib/wine/wine64 Xvfb xdotool import; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing" >&2; exit 1; }
done

_qf_shots=$build/screenshots/windows
qf_screen_failed_shot=$_qf_shots/failed.png

_qf_ui_stop() {
  _qf_claim_stop
  qf_screen_stop
}

# Starts a windowed program of the release folder in the prefix, with the
# environment of a Windows PC plus the given variables; its X window id is in
# $qf_win once a window with the title is showing.
_qf_ui_start() {  # title exe_path working_dir [VAR=value...]
  local title=$1 exe=$2 dir=$3
  shift 3
  (cd "$dir" && env -u QUILLFEED_CONFIG -u ProgramData WINEDEBUG=-all "$@" \
    /usr/lib/wine/wine64 "$exe" >>"$_qf_shots/wine.log" 2>&1 &)
  qf_window_find "$title"
}

_qf_ui_shot() {  # name: the window as PNG
  sleep 0.3  # let the last change reach the screen
  import -window "$qf_win" "$_qf_shots/$1.png" || _qf_fail "no screenshot $1"
  echo "  screenshot $1.png"
}

# Esc closes the window; waits until it is gone.
_qf_ui_close() {
  local i
  qf_window_keys Escape
  for i in $(seq 300); do
    xdotool search --onlyvisible --name '^Quillfeed' 2>/dev/null | grep -qx "$qf_win" || return 0
    sleep 0.1
  done
  _qf_fail "Esc did not close the window"
}

_qf_test_status_not_set_up() {  # release
  _qf_ui_start "Quillfeed Status" "$1/Quillfeed Status.exe" "$1" \
    'QUILLFEED_CONFIG=C:\Quillfeed-nowhere\config.json'
  qf_window_wait_pixel "${QF_STATUS_LIGHT[@]}" 20 "#F2626B"
  _qf_ui_shot status-not-set-up
  _qf_ui_close
}

# Setup from the release folder copied into the prefix, the way a user runs
# it from the unpacked zip; the working folder holds the schtasks stand-in.
_qf_test_setup_end_to_end() {  # release fakes_dir linux_agent
  local release=$1 fakes=$2 linux_agent=$3 scratch unpacked
  scratch=$(mktemp -d /tmp/qf-ui.XXXXXX)
  unpacked="$WINEPREFIX/drive_c/users/Public/Downloads/Quillfeed"
  rm -rf "$unpacked" "$WINEPREFIX/drive_c/Quillfeed" "$WINEPREFIX/drive_c/ProgramData/Quillfeed"
  find "$WINEPREFIX/drive_c/users" -name 'Quillfeed Status.lnk' -delete 2>/dev/null || true
  mkdir -p "$unpacked" "$scratch/state/tasks"
  cp "$release"/* "$unpacked/"
  local company="$WINEPREFIX/drive_c/SoftTrade/ZUVO/001"
  mkdir -p "$company"
  cp "$QF_ROOT"/../shared/jet-corpus/softtrade/*.mdb "$company/"

  _qf_tenant ui "$linux_agent"
  _qf_claim_server "$tenant_key" "$scratch"
  _qf_ui_start "Quillfeed Setup" 'C:\users\Public\Downloads\Quillfeed\Quillfeed Setup.exe' "$fakes" \
    "${_qf_claim_env[@]}" "QF_FAKE_STATE=Z:${scratch//\//\\}\\state"
  qf_setup_walk "gudky2" 'C:\SoftTrade\ZUVO\001' _qf_ui_shot
  _qf_expect_eq "$(wc -l <"$scratch/requests.log")" 1 "install-code exchanges"
  # Shift+Tab from "Close" reaches "Open Quillfeed Status" (Back is off).
  qf_window_keys shift+Tab Return
  qf_window_find "Quillfeed Status"
  qf_window_wait_pixel "${QF_STATUS_LIGHT[@]}" 60 "#2DD4A7"
  _qf_ui_shot status-working
  _qf_ui_close

  # The run the status window shows is the first sync, done.
  local markers
  markers=$(_qf_markers "$tenant_schema")
  [[ "$markers" == done\|* ]] && [ "$(wc -l <<<"$markers")" = 1 ] ||
    _qf_fail "marker rows after setup: $markers"
  echo "  first sync: $markers"

  # The install folder holds exactly the release folder's programs and DLLs.
  _qf_expect_eq "$(ls "$WINEPREFIX/drive_c/Quillfeed")" "$(ls "$release")" \
    "the files in C:\\Quillfeed"
  local f
  for f in "$release"/*; do
    cmp -s "$f" "$WINEPREFIX/drive_c/Quillfeed/$(basename "$f")" || _qf_fail "$f was not copied"
  done
  # Three tasks, and the settings name the installed agent for them.
  _qf_expect_eq "$(ls "$scratch/state/tasks" | paste -sd,)" \
    "Quillfeed Sync 1200,Quillfeed Sync 1500,Quillfeed Sync 1800" "the scheduled tasks"
  _qf_expect_eq "$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["agent_path"])' \
    "$WINEPREFIX/drive_c/ProgramData/Quillfeed/config.json")" 'C:\Quillfeed\agent.exe' \
    "the agent path in config.json"
  _qf_ui_check_shortcut
  echo "  C:\\Quillfeed: $(ls "$WINEPREFIX/drive_c/Quillfeed" | paste -sd' ')"

  # Two more states of the status window: a failed newest run, and a server
  # that cannot be reached.
  _qf_sql -c "insert into \"$tenant_schema\".sync_marker (started_at, finished_at, status, host, error)
    values (now(), now(), 'failed', 'ui-test', 'could not read STMast.mdb: the file is locked')"
  _qf_ui_start "Quillfeed Status" 'C:\Quillfeed\Quillfeed Status.exe' "$WINEPREFIX/drive_c/Quillfeed"
  qf_window_wait_pixel "${QF_STATUS_LIGHT[@]}" 60 "#F2626B"
  _qf_ui_shot status-failed
  _qf_ui_close
  local config="$WINEPREFIX/drive_c/ProgramData/Quillfeed/config.json"
  python3 - "$config" "$scratch/closed.json" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1], encoding="utf-8"))
doc["host"] = "127.0.0.2"
doc["ref"] = "qfclosed"
json.dump(doc, open(sys.argv[2], "w", encoding="utf-8"), indent=2)
PY
  _qf_ui_start "Quillfeed Status" 'C:\Quillfeed\Quillfeed Status.exe' "$WINEPREFIX/drive_c/Quillfeed" \
    "QUILLFEED_CONFIG=Z:${scratch//\//\\}\\closed.json"
  qf_window_wait_pixel "${QF_STATUS_LIGHT[@]}" 120 "#F5B23A"
  _qf_ui_shot status-unreachable
  _qf_ui_close
  # Leave the prefix as a PC without Quillfeed for the next tests.
  rm -rf "$scratch" "$unpacked" "$WINEPREFIX/drive_c/Quillfeed" \
    "$WINEPREFIX/drive_c/ProgramData/Quillfeed" "$WINEPREFIX/drive_c/SoftTrade"
  find "$WINEPREFIX/drive_c/users" -name 'Quillfeed Status.lnk' -delete 2>/dev/null || true
}

_qf_ui_check_shortcut() {
  local link
  link=$(find "$WINEPREFIX/drive_c/users" -name 'Quillfeed Status.lnk' 2>/dev/null | head -1)
  [ -n "$link" ] || _qf_fail "no desktop shortcut \"Quillfeed Status.lnk\""
  # The link names its target as a Windows path; that file must exist.
  local texts target
  texts=$(strings "$link"; strings -el "$link")
  target=$(grep -m1 -E '^[A-Za-z]:\\.*Quillfeed Status\.exe$' <<<"$texts" || true)
  [ -n "$target" ] || _qf_fail "the shortcut names no Quillfeed Status.exe"
  local unix="$WINEPREFIX/drive_c/${target#*:\\}"
  unix=${unix//\\//}
  [ -f "$unix" ] || _qf_fail "the shortcut's target $target does not exist"
  echo "  shortcut $(basename "$link") -> $target"
}

qf_log "windowed programs under Wine"
psql -qAtX "$QF_TEST_PG_ADMIN" -c 'select 1' >/dev/null ||
  { echo "FAIL: the test server $QF_TEST_PG_ADMIN does not answer" >&2; exit 1; }
_qf_ui_fakes="$build-windows-platform"
qf_windows_tests "$_qf_ui_fakes"
_qf_ui_release="$build-windows-agent/release"
qf_windows_agent "$build-windows-agent" "${QF_WINDOWS_DEPS_DIR:-$build-windows-deps}" \
  "$_qf_ui_release"
rm -rf "$_qf_shots"
mkdir -p "$_qf_shots"
qf_wine_prefix
_qf_tenants=()
qf_on_exit qf_wine_cleanup
qf_on_exit _qf_drop_tenants
qf_on_exit _qf_ui_stop
qf_screen_start
_qf_test_status_not_set_up "$_qf_ui_release"
_qf_test_setup_end_to_end "$_qf_ui_release" "$_qf_ui_fakes" "$build/src/programs/agent"
_qf_drop_tenants
_qf_ui_stop
WINEDEBUG=-all /usr/lib/wine/wineserver -k 2>/dev/null || true
echo "windowed programs under Wine: all checks passed"
