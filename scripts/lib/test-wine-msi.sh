# The Windows Installer package under Wine's msiexec: scripts/build-windows
# makes it (signed with a certificate made for the run); its file table holds
# exactly the release folder; every signature verifies. Then, in a prefix of
# its own: failing installs leave nothing; a silent install with an
# install-code file, the corpus folder and two times (programs, sealed
# config.json, tasks through the schtasks stand-in, the Apps & features
# entry, the first sync done against the test server); an upgrade to the next
# version (one entry, new programs, the same settings and tasks); the older
# version refused; a silent removal that keeps the data folder, and one with
# REMOVE_DATA=1 that does not; and the interactive install opening Quillfeed
# Setup, driven to Done on a virtual screen. Sourced by scripts/test ($QF_ROOT
# and $build are set, a PostgreSQL is running).
source "$QF_ROOT/scripts/lib/wine.sh"
source "$QF_ROOT/scripts/lib/windows-deps.sh"
source "$QF_ROOT/scripts/lib/windows-agent.sh"
source "$QF_ROOT/scripts/lib/windows-msi.sh"
source "$QF_ROOT/scripts/lib/wine-agent-tests.sh"
source "$QF_ROOT/scripts/lib/screen.sh"
for tool in /usr/lib/wine/wine64 wixl osslsigncode msiinfo msiextract openssl Xvfb xdotool import; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing" >&2; exit 1; }
done
psql -qAtX "$QF_TEST_PG_ADMIN" -c 'select 1' >/dev/null ||
  { echo "FAIL: the test server $QF_TEST_PG_ADMIN does not answer" >&2; exit 1; }

_QF_UNINSTALL='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'

# A code-signing certificate under an authority of its own, as a PKCS#12
# file with a random password: QF_SIGN_PFX and QF_SIGN_PASSWORD for the
# build, and $_qf_msi_ca to verify against.
_qf_msi_certificate() {  # dir
  local dir=$1
  openssl req -x509 -newkey rsa:3072 -nodes -days 2 -subj "/CN=Quillfeed test signing authority" \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
  openssl req -newkey rsa:3072 -nodes -subj "/CN=Quillfeed test publisher" \
    -keyout "$dir/sign.key" -out "$dir/sign.csr" 2>/dev/null
  printf '%s\n' "keyUsage=critical,digitalSignature" "extendedKeyUsage=codeSigning" >"$dir/ext.cnf"
  openssl x509 -req -in "$dir/sign.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
    -days 2 -extfile "$dir/ext.cnf" -out "$dir/sign.pem" 2>/dev/null
  export QF_SIGN_PASSWORD QF_SIGN_PFX="$dir/sign.pfx"
  QF_SIGN_PASSWORD=$(openssl rand -hex 12)
  openssl pkcs12 -export -inkey "$dir/sign.key" -in "$dir/sign.pem" -certfile "$dir/ca.pem" \
    -out "$QF_SIGN_PFX" -passout env:QF_SIGN_PASSWORD
  rm -f "$dir/ca.key" "$dir/sign.key"
  _qf_msi_ca="$dir/ca.pem"
}

_qf_msi_verify() {  # file: its Authenticode signature verifies against the test authority
  local out
  out=$(osslsigncode verify -CAfile "$_qf_msi_ca" -in "$1" 2>&1) ||
    _qf_fail "the signature of $(basename "$1") does not verify:"$'\n'"$out"
  grep -q "Signature verification: ok" <<<"$out" || _qf_fail "$(basename "$1"): $out"
}

# The package's files, unpacked, against the release folder; every program
# and the package signed.
_qf_msi_check_package() {  # msi release
  local msi=$1 release=$2 unpacked file count
  unpacked=$(mktemp -d)
  msiextract -C "$unpacked" "$msi" >/dev/null || _qf_fail "msiextract $msi"
  _qf_expect_eq "$(find "$unpacked" -type f -printf '%f\n' | sort)" "$(ls "$release" | sort)" \
    "the files of $(basename "$msi")"
  while IFS= read -r file; do
    cmp -s "$file" "$release/$(basename "$file")" || _qf_fail "$(basename "$file") differs in the package"
  done < <(find "$unpacked" -type f)
  count=$(msiinfo export "$msi" File | tail -n +4 | wc -l)
  _qf_expect_eq "$count" "$(ls "$release" | wc -l)" "rows of the File table"
  rm -rf "$unpacked"
  for file in "${QF_WINDOWS_PROGRAMS[@]}"; do _qf_msi_verify "$release/$file"; done
  _qf_msi_verify "$msi"
  echo "  $(basename "$msi"): exactly the release folder ($count files); the programs and the" \
    "package signed and verified"
}

# msiexec in the prefix, from the stand-ins' state; its exit status as Unix
# has it (Windows' code modulo 256: 1603 is 67).
_qf_msiexec() {  # args...
  (cd "$_qf_msi_scratch" && env -u QUILLFEED_CONFIG -u ProgramData WINEDEBUG=-all \
    QF_FAKE_STATE="$_qf_msi_state" "${_qf_claim_env[@]}" /usr/lib/wine/wine64 msiexec "$@" \
    >/dev/null 2>&1)
}

_qf_msi_log() { echo "Z:${_qf_msi_scratch//\//\\}\\$1"; }

# A step that had to work and did not: its exit status, and the end of
# setup.log, where the install's own steps say what failed (it never holds
# the key).
_qf_msi_failed() {  # what status
  local setup_log="$_qf_msi_data/logs/setup.log"
  [ -f "$setup_log" ] || _qf_fail "$1 exited with $2 (no setup.log)"
  _qf_fail "$1 exited with $2; the end of setup.log:"$'\n'"$(tail -n 12 "$setup_log" | tr -d '\r')"
}

# A value of the Uninstall key named Quillfeed, or nothing when there is none.
_qf_arp() {  # value
  WINEDEBUG=-all /usr/lib/wine/wine64 reg query "$_QF_UNINSTALL" /s 2>/dev/null | tr -d '\r' |
    awk -v want="$1" '
      /^HKEY_/ { if (ours) exit; value = "" }
      $1 == "DisplayName" && $3 == "Quillfeed" && NF == 3 { ours = 1 }
      $1 == want { sub(/^ *[^ ]+ +REG_[A-Z_]+ +/, ""); value = $0 }
      END { if (ours) print value }'
}

_qf_msi_entries() {  # the number of Apps & features entries named Quillfeed
  WINEDEBUG=-all /usr/lib/wine/wine64 reg query "$_QF_UNINSTALL" /s 2>/dev/null | tr -d '\r' |
    grep -c 'DisplayName *REG_SZ *Quillfeed$' || true
}

_qf_msi_tasks() { ls "$_qf_msi_state_unix/tasks" 2>/dev/null | paste -sd, || true; }

_qf_msi_config() {  # field of config.json
  python3 -c 'import json, sys; v = json.load(open(sys.argv[1], encoding="utf-8"))[sys.argv[2]]
print(",".join(v) if isinstance(v, list) else v)' "$_qf_msi_data/config.json" "$1"
}

_qf_msi_wait_marker() {  # schema: waits for the first marker row, which must be done
  local i markers=
  for i in $(seq 1200); do
    # The first sync makes the marker table; until it has, there is no row.
    [ -n "$(_qf_sql -c "select to_regclass('\"$1\".sync_marker')")" ] && markers=$(_qf_markers "$1")
    [ -n "$markers" ] && [[ "$markers" != running* ]] && break
    sleep 0.25
  done
  [[ "$markers" == done\|* ]] && [ "$(wc -l <<<"$markers")" = 1 ] ||
    _qf_fail "marker rows after the silent install: $markers"
  echo "  first sync: $markers"
}


_qf_test_msi_silent() {  # msi release version
  local msi=$1 release=$2 version=$3 key_file out log
  _qf_tenant msi "$build/src/programs/agent"
  _qf_msi_schema=$tenant_schema
  key_file="$_qf_msi_scratch/sync key.txt"
  printf '\xEF\xBB\xBF%s\r\n' "$tenant_key" >"$key_file"
  mkdir -p "$_qf_msi_company"
  cp "$QF_ROOT"/../shared/jet-corpus/softtrade/*.mdb "$_qf_msi_company/"

  # What cannot be done fails the install as a whole, nothing left installed,
  # and setup.log saying why where a step ran. Exit statuses modulo 256: 1603
  # is 67; a failed step gives 1603 on Windows and 1627 (91) under Wine.
  printf 'not a key\r\n' >"$_qf_msi_scratch/wrong.txt"
  local failing case code why want
  failing=(
    "SYNC_KEY_FILE=Z:${_qf_msi_scratch//\//\\}\\wrong.txt|91|FAILED to save settings: "
    "SYNC_KEY_FILE=Z:${key_file//\//\\}|67|"
  )
  for case in "${failing[@]}"; do
    why=${case##*|}
    want=${case#*|}
    want=${want%%|*}
    set +e
    if [ -n "$why" ]; then
      _qf_msiexec /i "Z:${msi//\//\\}" /qn "${case%%|*}" 'FOLDER=C:\SoftTrade\ZUVO\001'
    else  # no FOLDER
      _qf_msiexec /i "Z:${msi//\//\\}" /qn "${case%%|*}"
    fi
    code=$?
    set -e
    _qf_expect_eq "$code" "$want" "exit status of a failing install: ${case%%|*}"
    [ -e "$_qf_msi_install" ] && _qf_fail "a failed install left C:\\Quillfeed: $(ls "$_qf_msi_install")"
    _qf_expect_eq "$(_qf_msi_entries)" 0 "Apps & features entries after a failed install"
    [ -z "$why" ] || grep -q -F "$why" "$_qf_msi_data/logs/setup.log" ||
      _qf_fail "setup.log does not say why the install failed"
  done
  _qf_expect_eq "$(_qf_msi_tasks)" "" "tasks after the failed installs"
  echo "  a key file without a key (1627 under Wine), a key without FOLDER (1603): nothing installed"

  # The install takes an install code as well as a key: this one is traded
  # for the tenant's key at the exchange server, once.
  local code_file="$_qf_msi_scratch/install code.txt"
  printf '\xEF\xBB\xBFgudky2\r\n' >"$code_file"
  mkdir -p "$_qf_msi_scratch/claim"
  _qf_claim_server "$tenant_key" "$_qf_msi_scratch/claim"
  _qf_msiexec /i "Z:${msi//\//\\}" /qn "SYNC_KEY_FILE=Z:${code_file//\//\\}" \
    'FOLDER=C:\SoftTrade\ZUVO\001' TIMES=07:30,12:30 /l*v "$(_qf_msi_log install.log)" ||
    _qf_msi_failed "the silent install" $?
  _qf_expect_eq "$(wc -l <"$_qf_msi_scratch/claim/requests.log")" 1 "install-code exchanges"
  _qf_claim_stop
  _qf_expect_eq "$(_qf_msi_config role)" "$tenant_role" "the role in config.json"
  log="$_qf_msi_scratch/install.log"
  # The key and its password appear in no log.
  local password
  password=$(tr -d '\r' <"$log" | grep -c -i -F -e "$tenant_key" -e gudky2 || true)
  _qf_expect_eq "$password" 0 "lines of the installer's log with the Sync Key or the code"
  grep -q -F "$tenant_key" "$_qf_msi_data/logs/setup.log" && _qf_fail "setup.log holds the Sync Key"

  _qf_expect_eq "$(ls "$_qf_msi_install")" "$(ls "$release")" "the files in C:\\Quillfeed"
  local f
  for f in "$release"/*; do
    cmp -s "$f" "$_qf_msi_install/$(basename "$f")" || _qf_fail "$(basename "$f") was not installed"
  done
  local blob
  blob=$(_qf_msi_config password_protected)
  [[ "$blob" == 01000000* ]] || _qf_fail "password_protected is not a DPAPI blob: $blob"
  _qf_expect_eq "$(_qf_msi_config folder)" 'C:\SoftTrade\ZUVO\001' "the folder in config.json"
  _qf_expect_eq "$(_qf_msi_config times)" "07:30,12:30" "the times in config.json"
  _qf_expect_eq "$(_qf_msi_config agent_path)" 'C:\Quillfeed\agent.exe' "the agent in config.json"
  _qf_expect_eq "$(_qf_msi_tasks)" "Quillfeed Sync 0730,Quillfeed Sync 1230" "the scheduled tasks"
  grep -q "2 of 2 scheduled task(s) confirmed present" "$_qf_msi_data/logs/setup.log" ||
    _qf_fail "setup.log does not confirm the tasks"
  _qf_expect_eq "$(_qf_arp DisplayName)" Quillfeed "DisplayName"
  _qf_expect_eq "$(_qf_arp DisplayVersion)" "$version" "DisplayVersion"
  _qf_expect_eq "$(_qf_arp Publisher)" Quillfeed "Publisher"
  [[ "$(_qf_arp UninstallString)" == "MsiExec.exe /X{"*"}" ]] ||
    _qf_fail "UninstallString: $(_qf_arp UninstallString)"
  # Wine puts the package's Start menu entries into the account's own menu.
  for f in "Quillfeed Status.lnk" "Quillfeed Setup.lnk"; do
    [ -n "$(find "$WINEPREFIX/drive_c" -path "*/Start Menu/Programs/$f")" ] ||
      _qf_fail "no Start menu entry $f"
  done
  echo "  silent install with an install code: C:\\Quillfeed, config.json sealed, tasks $(_qf_msi_tasks)," \
    "Apps & features: Quillfeed $version, $(_qf_arp UninstallString)"
  _qf_msi_wait_marker "$_qf_msi_schema"
}

_qf_test_msi_upgrade() {  # msi_old msi_new release_new version_new
  local old=$1 new=$2 release=$3 version=$4 config_before tasks_before f
  config_before=$(sha256sum <"$_qf_msi_data/config.json")
  tasks_before=$(_qf_msi_tasks; cat "$_qf_msi_state_unix"/tasks/*)
  _qf_msiexec /i "Z:${new//\//\\}" /qn /l*v "$(_qf_msi_log upgrade.log)" ||
    _qf_msi_failed "the upgrade" $?
  _qf_expect_eq "$(_qf_msi_entries)" 1 "Apps & features entries after the upgrade"
  _qf_expect_eq "$(_qf_arp DisplayVersion)" "$version" "DisplayVersion after the upgrade"
  for f in "$release"/*; do
    cmp -s "$f" "$_qf_msi_install/$(basename "$f")" || _qf_fail "$(basename "$f") was not replaced"
  done
  _qf_expect_eq "$(sha256sum <"$_qf_msi_data/config.json")" "$config_before" "config.json after the upgrade"
  _qf_expect_eq "$(_qf_msi_tasks; cat "$_qf_msi_state_unix"/tasks/*)" "$tasks_before" \
    "the tasks after the upgrade"
  echo "  upgrade to $version: one entry, the new programs, config.json and the tasks as they were"

  set +e
  _qf_msiexec /i "Z:${old//\//\\}" /qn /l*v "$(_qf_msi_log downgrade.log)"
  local code=$?
  set -e
  _qf_expect_eq "$code" 67 "exit status of installing the older version (1603 modulo 256)"
  _qf_expect_eq "$(_qf_arp DisplayVersion)" "$version" "DisplayVersion after the refused downgrade"
  _qf_expect_eq "$(_qf_msi_entries)" 1 "Apps & features entries after the refused downgrade"
  echo "  the older version refused (1603), $version stays"
}

_qf_msi_gone() {  # what: nothing of the install is left
  [ -e "$_qf_msi_install" ] && _qf_fail "$1: C:\\Quillfeed is still there: $(ls "$_qf_msi_install")"
  _qf_expect_eq "$(_qf_msi_tasks)" "" "$1: the scheduled tasks"
  _qf_expect_eq "$(_qf_msi_entries)" 0 "$1: Apps & features entries"
  local link
  link=$(find "$WINEPREFIX/drive_c" -name 'Quillfeed S*.lnk' 2>/dev/null)
  _qf_expect_eq "$link" "" "$1: shortcuts and Start menu entries"
}

_qf_test_msi_remove() {  # msi key_file
  local msi=$1 key_file=$2
  _qf_msiexec /x "Z:${msi//\//\\}" /qn /l*v "$(_qf_msi_log remove.log)" ||
    _qf_msi_failed "the silent removal" $?
  _qf_msi_gone "after removal"
  [ -f "$_qf_msi_data/config.json" ] || _qf_fail "the removal took config.json"
  ls "$_qf_msi_data"/logs/sync-*.log >/dev/null 2>&1 || _qf_fail "the removal took the run logs"
  echo "  silent removal: no program, task, shortcut or entry left; the data folder kept"

  # Installed again with the Sync Key itself; removed with its data at once,
  # while the first sync the install started may still run (the removal
  # ends it: its program file could not go otherwise).
  _qf_msiexec /i "Z:${msi//\//\\}" /qn "SYNC_KEY_FILE=Z:${key_file//\//\\}" \
    'FOLDER=C:\SoftTrade\ZUVO\001' TIMES=18:00 /l*v "$(_qf_msi_log again.log)" ||
    _qf_msi_failed "installing again" $?
  _qf_expect_eq "$(_qf_msi_tasks)" "Quillfeed Sync 1800" "the tasks installed again"
  grep -q -F "$tenant_key" "$_qf_msi_scratch/again.log" && _qf_fail "the installer's log holds the key"
  _qf_msiexec /x "Z:${msi//\//\\}" /qn REMOVE_DATA=1 /l*v "$(_qf_msi_log remove-data.log)" ||
    _qf_msi_failed "the removal with REMOVE_DATA=1" $?
  _qf_msi_gone "after removal with REMOVE_DATA=1"
  [ -e "$_qf_msi_data" ] && _qf_fail "REMOVE_DATA=1 left $(ls -R "$_qf_msi_data")"
  echo "  removal with REMOVE_DATA=1: the data folder gone too"
}

# ---- The interactive install: Quillfeed Setup opens after the copy ------------
_qf_test_msi_interactive() {  # msi release
  local msi=$1 release=$2 i
  rm -rf "${_qf_msi_state_unix:?}/tasks" "$_qf_msi_company"
  mkdir -p "$_qf_msi_state_unix/tasks" "$_qf_msi_company"
  cp "$QF_ROOT"/../shared/jet-corpus/softtrade/*.mdb "$_qf_msi_company/"
  _qf_tenant setup "$build/src/programs/agent"
  # msiexec with its full interface, as a double-click starts it.
  (cd "$_qf_msi_scratch" && env -u QUILLFEED_CONFIG -u ProgramData WINEDEBUG=-all \
    QF_FAKE_STATE="$_qf_msi_state" /usr/lib/wine/wine64 msiexec /i "Z:${msi//\//\\}" \
    /l*v "$(_qf_msi_log interactive.log)" >/dev/null 2>&1 &)
  # Up to ten minutes: on a loaded machine Wine's installer and the first start
  # of the installed Setup are slow; a window that shows sooner ends the wait.
  qf_window_find "Quillfeed Setup" 600
  # The window is the installed Setup's, started after the files were copied.
  [ -f "$_qf_msi_install/agent.exe" ] || _qf_fail "Setup opened before the programs were copied"
  qf_setup_walk "$tenant_key" 'C:\SoftTrade\ZUVO\001'
  import -window "$qf_win" "$_qf_msi_shots/msi-setup-done.png" ||
    _qf_fail "no screenshot of the Done step"
  qf_window_keys Return  # Close
  for i in $(seq 300); do
    xdotool search --onlyvisible --name '^Quillfeed Setup$' >/dev/null 2>&1 || break
    sleep 0.1
  done
  local markers
  markers=$(_qf_markers "$tenant_schema")
  [[ "$markers" == done\|* ]] || _qf_fail "marker rows after Setup: $markers"
  _qf_expect_eq "$(_qf_msi_tasks)" "Quillfeed Sync 1200,Quillfeed Sync 1500,Quillfeed Sync 1800" \
    "the tasks Setup made"
  _qf_expect_eq "$(_qf_msi_config agent_path)" 'C:\Quillfeed\agent.exe' "the agent in config.json"
  _qf_expect_eq "$(ls "$_qf_msi_install")" "$(ls "$release")" "C:\\Quillfeed after Setup"
  [ -f "$WINEPREFIX/drive_c/users/Public/Desktop/Quillfeed Status.lnk" ] ||
    _qf_fail "Setup made no desktop shortcut"
  _qf_expect_eq "$(_qf_msi_entries)" 1 "Apps & features entries"
  echo "  interactive install: Quillfeed Setup opened from C:\\Quillfeed and was driven to Done;" \
    "first sync $markers"

  _qf_msiexec /x "Z:${msi//\//\\}" /qn REMOVE_DATA=1 /l*v "$(_qf_msi_log remove-setup.log)" ||
    _qf_msi_failed "removing the interactive install" $?
  _qf_msi_gone "after removing the interactive install"
  [ -e "$_qf_msi_data" ] && _qf_fail "REMOVE_DATA=1 left the data folder"
  echo "  removed again: the desktop shortcut Setup made gone with the rest"
}

qf_log "the Windows installer under Wine"
# In a shell of its own: the certificate's variables, the prefix with its
# stand-ins and overrides, and the screen stay out of the tests that follow.
_qf_msi_main() {
  _qf_msi_out="$build-windows-msi"
  # The cross-build and the fetched packages are those of the other Windows tests.
  _qf_msi_agent="${QF_WINDOWS_AGENT_BUILD_DIR:-$build-windows-agent}"
  _qf_msi_deps="${QF_WINDOWS_DEPS_DIR:-$build-windows-deps}"
  _qf_msi_fakes="$build-windows-platform"
  qf_windows_tests "$_qf_msi_fakes" fake_schtasks fake_powershell
  rm -rf "$_qf_msi_out"
  mkdir -p "$_qf_msi_out/cert" "$_qf_msi_out/next"
  _qf_msi_certificate "$_qf_msi_out/cert"

  # The build as a release is made, through its one command.
  _qf_msi_version=$(qf_version)
  # The signing times: within the certificate's days, one minute apart.
  _qf_msi_signed=$(date +%s)
  QF_WINDOWS_BUILD_DIR="$_qf_msi_out" QF_WINDOWS_AGENT_BUILD_DIR="$_qf_msi_agent" \
    QF_WINDOWS_DEPS_DIR="$_qf_msi_deps" QF_SIGN_TIME=$_qf_msi_signed \
    "$QF_ROOT/scripts/build-windows" >"$_qf_msi_out/build.log" 2>&1 ||
    { tail -30 "$_qf_msi_out/build.log" >&2; _qf_fail "scripts/build-windows"; }
  _qf_msi_old="$_qf_msi_out/Quillfeed-$_qf_msi_version-x64.msi"
  _qf_msi_check_package "$_qf_msi_old" "$_qf_msi_out/release"
  (cd "$_qf_msi_out" && sha256sum --quiet -c "Quillfeed-$_qf_msi_version-windows-x64.sha256") ||
    _qf_fail "the SHA-256 file"
  _qf_expect_eq "$(cut -d' ' -f3 "$_qf_msi_out/Quillfeed-$_qf_msi_version-windows-x64.sha256" | paste -sd' ')" \
    "Quillfeed-$_qf_msi_version-x64.msi Quillfeed-$_qf_msi_version-windows-x64.zip" \
    "the files of the SHA-256 file"
  echo "  Quillfeed-$_qf_msi_version-windows-x64.sha256 lists the installer and the zip, and verifies"

  # The next version: the same programs signed at another time, so every file
  # differs, packaged as the next patch version.
  IFS=. read -r _qf_major _qf_minor _qf_patch <<<"$_qf_msi_version"
  _qf_msi_next_version="$_qf_major.$_qf_minor.$((_qf_patch + 1))"
  qf_windows_agent "$_qf_msi_agent" "$_qf_msi_deps" "$_qf_msi_out/next/release" >/dev/null
  _qf_msi_programs=()
  for _qf_p in "${QF_WINDOWS_PROGRAMS[@]}"; do _qf_msi_programs+=("$_qf_msi_out/next/release/$_qf_p"); done
  QF_SIGN_TIME=$((_qf_msi_signed + 60)) qf_windows_sign "${_qf_msi_programs[@]}"
  _qf_msi_new=$(QF_SIGN_TIME=$((_qf_msi_signed + 60)) qf_windows_msi "$_qf_msi_out/next/release" "$_qf_msi_out/next" \
    "$_qf_msi_next_version" "$_qf_msi_agent/src/programs/quillfeed.ico")
  _qf_msi_check_package "$_qf_msi_new" "$_qf_msi_out/next/release"
  cmp -s "$_qf_msi_out/release/agent.exe" "$_qf_msi_out/next/release/agent.exe" &&
    _qf_fail "the next version's agent.exe is the same file"

  qf_wine_prefix
  # The stand-ins where Windows keeps the real tools, so that the installer's
  # steps find them as they would find schtasks and PowerShell.
  cp "$_qf_msi_fakes/schtasks.exe" "$_qf_msi_fakes/powershell.exe" "$WINEPREFIX/drive_c/windows/system32/"
  export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;schtasks.exe,powershell.exe=n;winemenubuilder.exe=d"
  _qf_msi_scratch=$(mktemp -d /tmp/qf-msi.XXXXXX)
  _qf_msi_state_unix="$_qf_msi_scratch/state"
  _qf_msi_state="Z:${_qf_msi_state_unix//\//\\}"
  mkdir -p "$_qf_msi_state_unix/tasks"
  _qf_msi_install="$WINEPREFIX/drive_c/Quillfeed"
  _qf_msi_data="$WINEPREFIX/drive_c/ProgramData/Quillfeed"
  _qf_msi_company="$WINEPREFIX/drive_c/SoftTrade/ZUVO/001"
  _qf_tenants=()
  qf_on_exit 'rm -rf "$_qf_msi_scratch"'
  qf_on_exit qf_screen_stop
  qf_on_exit qf_wine_cleanup
  qf_on_exit _qf_drop_tenants
  qf_on_exit _qf_claim_stop
  # Every program of the check runs in one session of the prefix, on the
  # virtual screen, from here to the cleanup, as on a PC. Left to itself a
  # session starts with the first program and ends a few seconds after the
  # last, so the interactive install now and then joined a session that a
  # silent step had started without a display: Setup then hung at its start
  # (no window ever showed) or missed a key.
  qf_screen_start
  WINEDEBUG=-all /usr/lib/wine/wineserver -p

  _qf_test_msi_silent "$_qf_msi_old" "$_qf_msi_out/release" "$_qf_msi_version"
  _qf_test_msi_upgrade "$_qf_msi_old" "$_qf_msi_new" "$_qf_msi_out/next/release" "$_qf_msi_next_version"
  _qf_test_msi_remove "$_qf_msi_new" "$_qf_msi_scratch/sync key.txt"
  _qf_msi_shots="$build/screenshots/installer"
  qf_screen_failed_shot="$_qf_msi_shots/failed.png"
  mkdir -p "$_qf_msi_shots"
  _qf_test_msi_interactive "$_qf_msi_new" "$_qf_msi_out/next/release"
  _qf_drop_tenants
  echo "the Windows installer under Wine: all checks passed"
}
(_qf_msi_main)
