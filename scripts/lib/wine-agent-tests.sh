# The Windows agent, whole, under Wine: agent.exe installed from its release
# folder into the prefix's "C:\Program Files\Quillfeed", configured and synced
# against the test server, side by side with the Linux agent. Source (after
# wine.sh, with a prefix made), then call
#   qf_wine_agent_tests RELEASE_DIR FAKES_DIR LINUX_AGENT
# FAKES_DIR holds the Windows schtasks.exe stand-in. Needs QF_TEST_PG_ADMIN.
# Every check that fails ends the run with "FAIL: ...".

_qf_fail() {
  echo "FAIL: $*" >&2
  exit 1
}

_qf_expect_eq() {  # actual expected what
  [ "$1" = "$2" ] || _qf_fail "$3: expected '$2', got '$1'"
}

_qf_expect_line() {  # text line what: the text has this line exactly
  grep -qxF -- "$2" <<<"$1" || _qf_fail "$3: no line '$2' in:"$'\n'"$1"
}

# agent.exe in the prefix, with the environment of a Windows PC: no overrides
# of the data folder, CR LF output turned into plain lines.
_qf_agent_exe() {
  env -u QUILLFEED_CONFIG -u ProgramData WINEDEBUG=-all /usr/lib/wine/wine64 "$_qf_exe" "$@" |
    tr -d '\r'
  return "${PIPESTATUS[0]}"
}

_qf_sql() { psql -qAtX -v ON_ERROR_STOP=1 "$QF_TEST_PG_ADMIN" "$@"; }

# A tenant as the hosting side makes it; sets tenant_role, tenant_schema and
# tenant_key (issued by the given agent program).
_qf_tenant() {  # slug_prefix agent...
  local prefix=$1 suffix password
  shift
  suffix=$(openssl rand -hex 4)
  tenant_role="qf_${prefix}_$suffix"
  tenant_schema="raw_${prefix}_$suffix"
  password=$(openssl rand -hex 16)
  qf_provision_tenant "$QF_TEST_PG_ADMIN" "$tenant_role" "$tenant_schema" wine "$password"
  _qf_tenants+=("$tenant_schema" "$tenant_role")
  tenant_key=$(printf '%s\n' "$password" | "$@" make-key --slug "${prefix}-$suffix" \
    --name "Zuvo Trädïng ($prefix)" --role "$tenant_role" --ref wine --host 127.0.0.1 | tr -d '\r')
}

# The install-code exchange (tests/tenant/claim_server.py) over HTTPS, with an
# authority made for the run, serving one Sync Key; sets _qf_claim_pid, and
# the environment that points the programs at it in _qf_claim_env. The
# authority is RSA: Wine's certificate check refuses a valid ECDSA signature
# whose r or s is shorter than the curve's 32 bytes ("schannel: error
# 0x00000008", the signature not valid), which a fresh P-256 authority and
# server certificate give about one run in 60.
_qf_claim_server() {  # sync_key dir
  local key=$1 dir=$2 i
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=exchange test authority" \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
  echo "subjectAltName=IP:127.0.0.1,DNS:localhost" >"$dir/ext.cnf"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 2 -extfile "$dir/ext.cnf" -out "$dir/server.pem" 2>/dev/null
  python3 "$QF_ROOT/tests/tenant/claim_server.py" "$dir/server.pem" "$dir/server.key" \
    "$_QF_CLAIM_ANON" "$key" "$dir/port" "$dir/requests.log" >/dev/null 2>&1 &
  _qf_claim_pid=$!
  for i in $(seq 200); do [ -f "$dir/port" ] && break; sleep 0.05; done
  [ -f "$dir/port" ] || _qf_fail "the exchange server did not start"
  _qf_claim_env=("QUILLFEED_CLAIM_URL=https://127.0.0.1:$(cat "$dir/port")/rest/v1/rpc/claim_sync_key"
    "QUILLFEED_CLAIM_ANON=$_QF_CLAIM_ANON" "QUILLFEED_CA_BUNDLE=Z:${dir//\//\\}\\ca.pem")
}
_QF_CLAIM_ANON=eyJhbGciOiJIUzI1NiJ9.eyJyb2xlIjoiYW5vbiJ9.c2lnbmF0dXJl
_qf_claim_pid=
_qf_claim_env=()

# Ends the exchange server, when one runs.
_qf_claim_stop() {
  if [ -n "$_qf_claim_pid" ]; then kill "$_qf_claim_pid" 2>/dev/null || true; fi
  _qf_claim_pid= _qf_claim_env=()
}

_qf_drop_tenants() {
  local i
  # A session still holding a tenant's tables would keep its schema.
  [ -n "${_qf_locker:-}" ] && kill "$_qf_locker" 2>/dev/null && wait "$_qf_locker" 2>/dev/null
  _qf_locker=
  for ((i = 0; i < ${#_qf_tenants[@]}; i += 2)); do
    qf_drop_tenant "$QF_TEST_PG_ADMIN" "${_qf_tenants[i + 1]}" "${_qf_tenants[i]}" wine \
      >/dev/null 2>&1 || true
  done
  _qf_tenants=()
}

_qf_markers() {  # schema: "status|host|data_to|tables|rows" per row, oldest first
  _qf_sql -c "select status, host, coalesce(data_to::text, ''), coalesce(tables, 0),
    coalesce(\"rows\", 0) from \"$1\".sync_marker order by id"
}

_qf_raw_tables() {  # schema: its raw tables, by name
  _qf_sql -c "select table_name from information_schema.tables where table_schema = '$1'
    and table_name <> 'sync_marker' order by table_name collate \"C\""
}

# Table by table: the same columns in the same order, the same row count and
# no row of one that the other lacks (as multisets).
_qf_compare_schemas() {  # schema_a schema_b
  local a=$1 b=$2 tables query="" table line
  tables=$(_qf_raw_tables "$a")
  [ -n "$tables" ] || _qf_fail "no raw tables in $a"
  _qf_expect_eq "$(_qf_raw_tables "$b")" "$tables" "raw tables of $b against $a"
  while IFS= read -r table; do
    [ -n "$query" ] && query+=" union all "
    query+="select '$table', (select count(*) from \"$a\".\"$table\"),
      (select count(*) from \"$b\".\"$table\"),
      (select count(*) from (select * from \"$a\".\"$table\" except all
                             select * from \"$b\".\"$table\") d),
      (select count(*) from (select * from \"$b\".\"$table\" except all
                             select * from \"$a\".\"$table\") d),
      (select string_agg(column_name || ' ' || data_type, ',' order by ordinal_position)
         from information_schema.columns where table_schema = '$a' and table_name = '$table') =
      (select string_agg(column_name || ' ' || data_type, ',' order by ordinal_position)
         from information_schema.columns where table_schema = '$b' and table_name = '$table')"
  done <<<"$tables"
  local count=0
  while IFS='|' read -r table rows_a rows_b only_a only_b same_columns; do
    [ "$same_columns" = t ] || _qf_fail "$table: the columns differ"
    [ "$rows_a" = "$rows_b" ] || _qf_fail "$table: $rows_a rows against $rows_b"
    [ "$only_a" = 0 ] && [ "$only_b" = 0 ] ||
      _qf_fail "$table: $only_a rows only from Windows, $only_b only from Linux"
    count=$((count + 1))
  done < <(_qf_sql -c "$query")
  echo "  $count tables equal, row for row"
}

_qf_wait_for_blocked_run() {  # role: the backend pid of its session waiting on a lock
  local i pid
  for i in $(seq 600); do
    pid=$(_qf_sql -c "select pid from pg_stat_activity where wait_event_type = 'Lock'
      and usename like '$1%' limit 1")
    [ -n "$pid" ] && { echo "$pid"; return 0; }
    sleep 0.1
  done
  _qf_fail "no run ever waited on the locked tables"
}

# The reader's private folders left in the prefix's temporary folders.
_qf_read_folders() {
  find "$WINEPREFIX/drive_c/users" "$WINEPREFIX/drive_c/windows/temp" -maxdepth 3 \
    -name 'st_read_*' 2>/dev/null || true
}

_qf_test_configure_and_sync() {  # linux_agent
  # A folder name outside ASCII, as on many PCs.
  local linux_agent=$1 out code folder="C:\\Comptes Trädïng\\SoftTrade\\ZUVO\\001"
  local company="$WINEPREFIX/drive_c/Comptes Trädïng/SoftTrade/ZUVO/001"
  mkdir -p "$company"
  cp "$QF_ROOT"/../shared/jet-corpus/softtrade/*.mdb "$company/"

  _qf_tenant win _qf_agent_exe
  win_schema=$tenant_schema win_role=$tenant_role
  local win_key=$tenant_key
  _qf_tenant lnx "$linux_agent"
  local linux_schema=$tenant_schema linux_key=$tenant_key
  # The key format is the same on both systems, byte for byte.
  local made_here
  made_here=$(printf '%s\n' x | _qf_agent_exe make-key --slug s --name "Zuvo Trädïng" --role r \
    --ref f --host h) || _qf_fail "agent.exe make-key: $made_here"
  _qf_expect_eq "$made_here" \
    "$(printf '%s\n' x | "$linux_agent" make-key --slug s --name "Zuvo Trädïng" --role r --ref f --host h)" \
    "a Sync Key made by agent.exe"

  out=$(_qf_agent_exe configure --key "$win_key" --folder "$folder" --times 07:30,12:30)
  _qf_expect_eq "$out" 'C:\ProgramData\Quillfeed\config.json' "configure prints the path"
  local config="$WINEPREFIX/drive_c/ProgramData/Quillfeed/config.json"
  [ -f "$config" ] || _qf_fail "no config.json under the prefix's ProgramData"
  # Every line ends with CR LF.
  _qf_expect_eq "$(grep -c $'\r$' "$config")" "$(wc -l <"$config")" "CR LF lines of config.json"
  # A DPAPI blob: version 1, then the description the seal gives, in UTF-16.
  local blob
  blob=$(sed -n 's/^ *"password_protected": "\([0-9a-f]*\)",\r$/\1/p' "$config")
  [[ "$blob" == 01000000* ]] || _qf_fail "password_protected is not a DPAPI blob: $blob"
  local description_hex
  description_hex=$(printf 'Quillfeed' | iconv -t UTF-16LE | od -An -tx1 | tr -d ' \n')
  [[ "$blob" == *"${description_hex}0000"* ]] || _qf_fail "the blob lacks its description"
  _qf_expect_eq "$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["folder"])' \
    "$config")" "$folder" "the folder in config.json"
  echo "  config.json: CR LF lines, a DPAPI blob of ${#blob} hex digits"

  out=$(_qf_agent_exe status) || _qf_fail "status before any sync: $out"
  grep -q "no sync has run yet" <<<"$out" || _qf_fail "status before any sync: $out"

  out=$(_qf_agent_exe sync) || _qf_fail "agent.exe sync exited with $?:"$'\n'"$out"
  grep -qF "] reading $folder ..." <<<"$out" || _qf_fail "the folder in the run's output: $out"

  local wine_host
  wine_host=$(WINEDEBUG=-all /usr/lib/wine/wine64 reg query \
    'HKLM\System\CurrentControlSet\Services\Tcpip\Parameters' /v Hostname |
    tr -d '\r' | sed -n 's/^ *Hostname *REG_SZ *//p')
  [ -n "$wine_host" ] || _qf_fail "Wine reports no host name"
  local marker
  marker=$(_qf_markers "$win_schema")
  [[ "$marker" == "done|$wine_host|"* ]] || _qf_fail "marker rows: $marker (Wine's host: $wine_host)"
  echo "  agent.exe sync: exit 0, row $marker"
  # The corpus files are read-only, and so are the copies at first.
  _qf_expect_eq "$(_qf_read_folders)" "" "the private copies after the run"

  out=$(_qf_agent_exe status) || _qf_fail "status after the sync: $out"
  grep -q "DONE" <<<"$out" || _qf_fail "status after the sync: $out"

  local log
  log=$(ls "$WINEPREFIX"/drive_c/ProgramData/Quillfeed/logs/sync-*.log)
  [[ "$(basename "$log")" =~ ^sync-[0-9]{8}\.log$ ]] || _qf_fail "run log: $log"
  _qf_expect_eq "$(grep -c $'\r$' "$log")" "$(wc -l <"$log")" "CR LF lines of the run log"
  grep -q "=== DONE in " "$log" || _qf_fail "the run log lacks the run's end"
  grep -q "=== Quillfeed agent .* - Zuvo Trädïng (win) ===" "$log" ||
    _qf_fail "the run log lacks the client's name in UTF-8"
  echo "  run log $(basename "$log"): $(wc -l <"$log") CR LF lines"

  # The Linux agent on a copy of the same folder, into a tenant of its own.
  local linux_machine
  linux_machine=$(mktemp -d /tmp/qf-linux-agent.XXXXXX)
  cp -r "$WINEPREFIX/drive_c/Comptes Trädïng/SoftTrade" "$linux_machine/"
  (
    export ProgramData=$linux_machine/ProgramData QUILLFEED_CONFIG=$linux_machine/config.json
    "$linux_agent" configure --key "$linux_key" --folder "$linux_machine/SoftTrade/ZUVO/001" \
      --times 07:30 >/dev/null
    "$linux_agent" sync >"$linux_machine/sync.out" 2>&1 ||
      { cat "$linux_machine/sync.out" >&2; exit 1; }
  ) || { rm -rf "$linux_machine"; _qf_fail "the Linux agent's sync"; }
  rm -rf "$linux_machine"
  _qf_expect_eq "$(_qf_markers "$win_schema" | cut -d'|' -f1,3-)" \
    "$(_qf_markers "$linux_schema" | cut -d'|' -f1,3-)" "marker rows of Windows and Linux"
  _qf_compare_schemas "$win_schema" "$linux_schema"
}

# Two runs at once: the second is skipped and recorded; ending the first frees
# the machine-wide lock for the next. The first run is held inside its upload,
# waiting on the server for the advisory lock a test session holds
# (QUILLFEED_TEST_HOLD_AT).
_qf_test_two_runs() {
  local out code pid first
  coproc LOCKER { psql -qAtX -v ON_ERROR_STOP=1 "$QF_TEST_PG_ADMIN" 2>&1; }
  _qf_locker=$LOCKER_PID
  # The run waits at "reading" on the advisory lock named for its tenant and point.
  printf "select pg_advisory_lock(hashtext('quillfeed test %s reading'));\nselect 'locked';\n" \
    "$win_schema" >&"${LOCKER[1]}"
  local answer
  read -r -t 30 answer <&"${LOCKER[0]}" || true
  read -r -t 30 answer <&"${LOCKER[0]}" || true
  _qf_expect_eq "$answer" locked "holding the first run"

  QUILLFEED_TEST_HOLD_AT=reading _qf_agent_exe --test-timings sync >"$WINEPREFIX/first.out" 2>&1 &
  first=$!
  pid=$(_qf_wait_for_blocked_run "$win_role")

  set +e
  out=$(_qf_agent_exe sync)
  code=$?
  set -e
  _qf_expect_eq "$code" 3 "exit status of the second run"
  grep -q "another sync is already running - skipping this run" <<<"$out" ||
    _qf_fail "the second run's output: $out"
  local newest
  newest=$(_qf_markers "$win_schema" | tail -1)
  [[ "$newest" == "skipped|"* ]] || _qf_fail "the second run left no skipped row: $newest"
  echo "  second sync: exit 3, row $newest"

  # End the first run as Task Manager would, and its session with it.
  WINEDEBUG=-all /usr/lib/wine/wine64 taskkill /F /IM agent.exe >/dev/null 2>&1 ||
    _qf_fail "taskkill could not end the first run"
  wait "$first" || true
  grep -q "=== DONE" "$WINEPREFIX/first.out" && _qf_fail "the ended run finished its upload"
  _qf_sql -c "select pg_terminate_backend($pid)" >/dev/null
  printf 'select pg_advisory_unlock_all();\n' >&"${LOCKER[1]}"
  exec {LOCKER[1]}>&-
  wait "$_qf_locker" 2>/dev/null || true
  _qf_locker=

  out=$(QUILLFEED_TEST_ABANDONED_MINUTES=0 _qf_agent_exe --test-timings sync) ||
    _qf_fail "the run after the ended one:"$'\n'"$out"
  grep -q "closed 1 earlier run(s) that never finished" <<<"$out" ||
    _qf_fail "the ended run's row was not closed: $out"
  _qf_expect_eq "$(_qf_read_folders)" "" "the ended run's copies after the next run"
  local statuses
  statuses=$(_qf_markers "$win_schema" | cut -d'|' -f1 | paste -sd' ')
  _qf_expect_eq "$statuses" "done failed skipped done" "marker rows after the runs"
  echo "  first run ended by taskkill inside its upload; the next run took the lock: $statuses"
}

# schedule verify reaches the scheduler's tool the way Windows finds it: the
# program's folder, then the working folder (here the stand-in's), then the
# system folder. The stand-in speaks English, German, French or nothing at
# all; the outcome is the same. A refused query is not a task: only the
# scheduler's API could say "denied", and Wine's knows nothing of the
# stand-in's tasks.
_qf_test_schedule_verify() {  # fakes_dir
  local fakes=$1 state out code lang
  state=$(mktemp -d /tmp/qf-wine-tasks.XXXXXX)
  # The task there (HHMM:as SYSTEM) | protect | exit | confirmed | missing
  local cases=(
    "1200:1||0|Quillfeed Sync 1200|none"
    "1200:1|1|1|none|Quillfeed Sync 1200"
    "0730:0||1|none|Quillfeed Sync 1200"
  )
  local case task protect want_code confirmed missing hhmm
  for case in "${cases[@]/#/en|}" "${cases[@]/#/de|}" "${cases[@]/#/fr|}" "${cases[@]/#/codes|}"; do
    lang=${case%%|*}
    case=${case#*|}
    IFS='|' read -r task protect want_code confirmed missing <<<"$case"
    hhmm=${task%:*}
    rm -rf "${state:?}"/*
    mkdir -p "$state/tasks"
    printf 'time=%s\nsystem=%s\n' "${hhmm:0:2}:${hhmm:2:2}" "${task#*:}" \
      >"$state/tasks/Quillfeed Sync $hhmm"
    set +e
    out=$(cd "$fakes" && QF_FAKE_STATE="Z:${state//\//\\}" QF_FAKE_PROTECT_SYSTEM=$protect \
      QF_FAKE_LANG=$lang _qf_agent_exe schedule verify --times 12:00)
    code=$?
    set -e
    _qf_expect_eq "$code" "$want_code" "schedule verify ($lang) with task $task, protect '$protect'"
    _qf_expect_line "$out" "confirmed: $confirmed" "schedule verify with task $task"
    _qf_expect_line "$out" "missing: $missing" "schedule verify with task $task"
    _qf_expect_eq "$(tr -d '\r' <"$state/calls.log")" $'schtasks\t/query\t/tn\tQuillfeed Sync 1200' \
      "the scheduler's tool as agent.exe called it"
  done
  rm -rf "$state"
  echo "  schedule verify: ${#cases[@]} cases against the Windows schtasks stand-in, in" \
    "English, German, French and exit codes only"
}

# schedule apply, list and remove through the stand-in: the SYSTEM task of each
# time registered from its UTF-16 definition in a scratch folder under the
# Windows temporary folder, which is gone afterwards.
_qf_test_schedule_apply() {  # fakes_dir
  local fakes=$1 state out
  state=$(mktemp -d /tmp/qf-wine-tasks.XXXXXX)
  local windows_state="Z:${state//\//\\}"
  # No spread offset, so the next run below is the chosen time itself.
  out=$(cd "$fakes" && QF_FAKE_STATE=$windows_state _qf_agent_exe schedule apply \
    --times 07:30,12:00 --agent "$_qf_exe" --offset 0) || _qf_fail "schedule apply: $out"
  _qf_expect_line "$out" "made 2 of 2 task(s), running as SYSTEM" "schedule apply"
  _qf_expect_line "$out" "confirmed: Quillfeed Sync 0730, Quillfeed Sync 1200" "schedule apply"
  local xml
  xml=$(iconv -f UTF-16 -t UTF-8 "$state/Quillfeed Sync 0730.xml") ||
    _qf_fail "the task definition is not UTF-16"
  _qf_expect_line "$xml" "      <Command>$_qf_exe</Command>" "the task's program"
  _qf_expect_line "$xml" '      <WorkingDirectory>C:\Program Files\Quillfeed</WorkingDirectory>' \
    "the task's working folder"
  _qf_expect_line "$xml" "      <UserId>S-1-5-18</UserId>" "the task's account"
  local scratch
  while IFS=$'\t' read -r scratch; do
    scratch="$WINEPREFIX/drive_c/${scratch#C:\\}"
    scratch=${scratch//\\//}
    [ -e "$scratch" ] && _qf_fail "the task definition was left behind: $scratch"
    [ -e "$(dirname "$scratch")" ] && _qf_fail "its scratch folder was left behind"
  done < <(tr -d '\r' <"$state/calls.log" | sed -n 's/.*\t\/xml\t//p')

  out=$(cd "$fakes" && QF_FAKE_STATE=$windows_state _qf_agent_exe schedule list)
  # The next run as the task's definition gives it, in the PC's local time.
  # The earliest of the two times still to come, whatever the time of day.
  local next now
  now=$(date +%H%M)
  if [ "$now" -lt 0730 ]; then
    next="$(date +%Y-%m-%d) 07:30"
  elif [ "$now" -lt 1200 ]; then
    next="$(date +%Y-%m-%d) 12:00"
  else
    next="$(date -d tomorrow +%Y-%m-%d) 07:30"
  fi
  _qf_expect_line "$out" "next run: $next" "schedule list"
  out=$(cd "$fakes" && QF_FAKE_STATE=$windows_state _qf_agent_exe schedule remove) ||
    _qf_fail "schedule remove: $out"
  _qf_expect_line "$out" "removed 2 task(s)" "schedule remove"
  local lang
  for lang in de fr codes; do
    out=$(cd "$fakes" && QF_FAKE_STATE=$windows_state QF_FAKE_LANG=$lang _qf_agent_exe schedule \
      apply --times 07:30,12:00 --agent "$_qf_exe") || _qf_fail "schedule apply ($lang): $out"
    _qf_expect_line "$out" "made 2 of 2 task(s), running as SYSTEM" "schedule apply ($lang)"
    out=$(cd "$fakes" && QF_FAKE_STATE=$windows_state QF_FAKE_LANG=$lang _qf_agent_exe schedule \
      remove) || _qf_fail "schedule remove ($lang): $out"
    _qf_expect_line "$out" "removed 2 task(s)" "schedule remove ($lang)"
  done
  rm -rf "$state"
  echo "  schedule apply, list, remove: two SYSTEM tasks from UTF-16 definitions, then none"
}

qf_wine_agent_tests() {
  local release=$1 fakes=$2 linux_agent=$3
  local install="$WINEPREFIX/drive_c/Program Files/Quillfeed"
  mkdir -p "$install"
  cp "$release"/* "$install/"
  _qf_exe='C:\Program Files\Quillfeed\agent.exe'
  _qf_tenants=()
  qf_on_exit qf_wine_cleanup
  qf_on_exit _qf_drop_tenants
  echo "agent.exe and its DLLs in C:\\Program Files\\Quillfeed: $(ls "$install" | paste -sd' ')"

  _qf_test_configure_and_sync "$linux_agent"
  _qf_test_two_runs
  _qf_test_schedule_verify "$fakes"
  _qf_test_schedule_apply "$fakes"
  _qf_drop_tenants
  echo "agent.exe under Wine: all checks passed"
}
