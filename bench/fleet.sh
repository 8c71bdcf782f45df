#!/usr/bin/env bash
# A fleet of agents syncing at once, as the hosting side sees it: one
# PostgreSQL 15 (max_connections=90) behind a real pgbouncer in session mode
# (stock settings except default_pool_size=15, max_db_connections=60 and TLS
# on both sides), each agent a tenant of its own with its own data folder,
# configuration and host name. pgbouncer is started afresh before the fleet,
# so every run is "just after a pooler restart".
#
#   scripts/netns NAME bench/fleet.sh [AGENTS] [SPREAD_MINUTES] [ROWS]
#
# AGENTS 1 to 200 (default 25); SPREAD_MINUTES 0 starts them all in the same
# second, otherwise each waits its own install offset within that window
# (what its scheduled task would do); ROWS the size of the company every
# agent reads (default 20000). Run inside a network namespace of your own:
# the pooler takes 127.0.0.1:5432 and the server 127.0.0.2:5432, the address
# the direct endpoint db.qfclosed.<domain> resolves to. Loopback only.
#
# Prints a solo run, then per fleet: done/failed/hung, p50/p95 run time (and
# against the solo run), peak server connections, peak pooler queue and
# longest pooler wait (SHOW POOLS), and the agents that fell back to the
# direct endpoint. Held-but-idle connection time: the server connections
# pgbouncer has linked to a client whose backend is idle, summed over the
# samples ("idle-held connection-seconds"), per fleet and per agent.
#
# QF_AGENT=PATH runs that agent binary instead of the one built here (for
# example an earlier commit's, built in a worktree of its own), so that two
# builds meet the same fleet. QF_FLEET_KEEP=DIR keeps the samples, the results
# and every agent's output there.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/common.sh"
agents=${1:-25}
spread=${2:-0}
rows=${3:-20000}
hang_seconds=600
[ "$agents" -ge 1 ] && [ "$agents" -le 200 ] || { echo "AGENTS is 1 to 200" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "run as root inside a network namespace of its own (scripts/netns NAME ...)" >&2; exit 2; }
dpkg-query -W -f='${Status}' pgbouncer 2>/dev/null | grep -q "install ok installed" ||
  { echo "Debian's pgbouncer package is missing (scripts/test installs it)" >&2; exit 1; }
for line in "${QF_TEST_HOSTS[@]}"; do
  grep -qxF "$line" /etc/hosts || { echo "/etc/hosts lacks '$line' (scripts/test adds it)" >&2; exit 1; }
done

qf_bench_tools
agent=${QF_AGENT:-$agent}
[ -x "$agent" ] || { echo "no agent at $agent" >&2; exit 2; }

pg_bin=/usr/lib/postgresql/15/bin
ref=qfclosed  # db.qfclosed.<domain> is 127.0.0.2 in QF_TEST_HOSTS
server=127.0.0.2
work=$(mktemp -d /tmp/qf-fleet.XXXXXX)
chmod 755 "$work"
chown postgres: "$work"
samplers=()
fleet=()

as_postgres() { runuser -u postgres -- "$@"; }

stop_all() {
  local pid dir
  for pid in "${samplers[@]}" "${fleet[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "$work"/agent.*/pid; do  # an agent's timeout (which ends the agent) or offset sleep
    [ -f "$pid" ] && kill "$(cat "$pid")" 2>/dev/null || true
  done
  if [ -n "${QF_FLEET_KEEP:-}" ]; then
    mkdir -p "$QF_FLEET_KEEP"
    cp "$work"/*.samples "$work"/results "$work"/pgbouncer.log "$work"/postgres.log \
      "$QF_FLEET_KEEP"/ 2>/dev/null || true
    for dir in "$work"/agent.*; do
      [ -f "$dir/out" ] && cp "$dir/out" "$QF_FLEET_KEEP/${dir##*/}.out"
    done
  fi
  if [ -f "$work/pgbouncer.pid" ]; then
    kill "$(cat "$work/pgbouncer.pid")" 2>/dev/null || true
  fi
  [ -d "$work/data" ] && as_postgres "$pg_bin/pg_ctl" -D "$work/data" -m immediate -w stop \
    >/dev/null 2>&1 || true
  rm -rf "$work"
}
qf_on_exit stop_all

# ---- certificates: a throwaway authority, one certificate for both sides ------
tls=$work/tls
mkdir -p "$tls"
names="IP:127.0.0.1,IP:$server,DNS:localhost"
for line in "${QF_TEST_HOSTS[@]}"; do names+=",DNS:${line#* }"; done
openssl req -x509 -new -nodes -newkey rsa:2048 -days 2 -subj "/CN=Quillfeed fleet authority" \
  -keyout "$tls/root.key" -out "$tls/root.crt" 2>/dev/null
openssl req -new -nodes -newkey rsa:2048 -subj "/CN=127.0.0.1" -keyout "$tls/server.key" \
  -out "$tls/server.csr" 2>/dev/null
openssl x509 -req -in "$tls/server.csr" -CA "$tls/root.crt" -CAkey "$tls/root.key" \
  -CAcreateserial -days 2 -extfile <(printf 'subjectAltName=%s\n' "$names") \
  -out "$tls/server.crt" 2>/dev/null
chmod 600 "$tls/server.key"
chown -R postgres: "$tls"

# ---- the server ---------------------------------------------------------------
as_postgres "$pg_bin/initdb" -D "$work/data" -U postgres -E UTF8 --locale=C.UTF-8 \
  --auth-local=trust --auth-host=scram-sha-256 >"$work/initdb.log" 2>&1
{
  echo "host all postgres 127.0.0.0/8 trust"
  echo "hostssl all all 127.0.0.0/8 scram-sha-256"
} >"$work/data/pg_hba.conf"
chown postgres: "$work/data/pg_hba.conf"
as_postgres "$pg_bin/pg_ctl" -D "$work/data" -l "$work/postgres.log" -w -o \
  "-c listen_addresses=$server -p 5432 -k $work -c fsync=off -c max_connections=90 -c ssl=on \
   -c ssl_cert_file=$tls/server.crt -c ssl_key_file=$tls/server.key" start >/dev/null
admin="postgresql://postgres@$server:5432/postgres"

# ---- the company and the tenants ------------------------------------------------
"$jetforge" sample-company "$work/company" --years 25-26 --rows "$rows" --no-expected >/dev/null
tables_note="$(ls "$work/company" | wc -l) files"
admin_password=$(openssl rand -hex 12)
{
  echo "\"fleetadmin\" \"$admin_password\""
  sql=""
  for i in $(seq 0 "$agents"); do
    password=$(openssl rand -hex 12)
    echo "$password" >"$work/password.$i"
    echo "\"qf_fleet_$i.$ref\" \"$password\""
    sql+="create role qf_fleet_$i login password '$password';
create schema raw_fleet_$i authorization qf_fleet_$i;
alter role qf_fleet_$i set search_path = raw_fleet_$i;
create role \"qf_fleet_$i.$ref\" login password '$password' in role qf_fleet_$i;
alter role \"qf_fleet_$i.$ref\" set role = 'qf_fleet_$i';
alter role \"qf_fleet_$i.$ref\" set search_path = raw_fleet_$i;
"
  done
  # On standard input: the passwords stay off the process list.
  psql -q -v ON_ERROR_STOP=1 "$admin" -f - <<<"$sql" >/dev/null
} >"$work/userlist.txt"
chown postgres: "$work/userlist.txt"
chmod 600 "$work/userlist.txt"

# Agent 0 is the solo run; 1..N the fleet. Each has its own data folder (with
# the test authority as root.crt), configuration and host name.
for i in $(seq 0 "$agents"); do
  dir=$work/agent.$i
  mkdir -p "$dir/ProgramData/Quillfeed" "$dir/tmp"
  cp "$tls/root.crt" "$dir/ProgramData/Quillfeed/root.crt"
  key=$("$agent" make-key --slug "fleet-$i" --name "Fleet $i" --role "qf_fleet_$i" --ref "$ref" \
    --host 127.0.0.1 <"$work/password.$i")
  printf '%s\n' "$key" | ProgramData=$dir/ProgramData "$agent" configure --key - \
    --folder "$work/company" --times 12:00 --config "$dir/config.json" >/dev/null
  python3 - "$dir/config.json" "$spread" <<'PY'
import json, sys
path, minutes = sys.argv[1], int(sys.argv[2])
with open(path) as f:
    doc = json.load(f)
doc["spread_minutes"] = minutes
with open(path, "w") as f:
    json.dump(doc, f, indent=2)
PY
done

# ---- the pooler -------------------------------------------------------------------
cat >"$work/pgbouncer.ini" <<EOF
[databases]
postgres = host=$server port=5432 dbname=postgres

[pgbouncer]
listen_addr = 127.0.0.1
listen_port = 5432
unix_socket_dir = $work/pgb
auth_type = scram-sha-256
auth_file = $work/userlist.txt
admin_users = fleetadmin
pool_mode = session
default_pool_size = 15
max_db_connections = 60
client_tls_sslmode = require
client_tls_key_file = $tls/server.key
client_tls_cert_file = $tls/server.crt
server_tls_sslmode = verify-full
server_tls_ca_file = $tls/root.crt
logfile = $work/pgbouncer.log
pidfile = $work/pgbouncer.pid
EOF
mkdir -p "$work/pgb"
chown postgres: "$work/pgbouncer.ini" "$work/pgb"
as_postgres pgbouncer -d "$work/pgbouncer.ini"
for _ in $(seq 100); do pg_isready -q -h 127.0.0.1 -p 5432 && break; sleep 0.1; done
pg_isready -q -h 127.0.0.1 -p 5432 || { cat "$work/pgbouncer.log" >&2; exit 1; }

# ---- one agent ------------------------------------------------------------------
# Each agent takes a lock of its own name (the lock is machine-wide and all of
# them share this machine); every wait stays at its production value.
run_agent() {  # run_agent I: one sync, after the agent's own offset when spreading
  local i=$1
  local dir=$work/agent.$i offset=0 start end rc=0
  if [ "$spread" -gt 0 ]; then
    offset=$(unshare --uts sh -c 'hostname "$1"; exec "$2" schedule offset --config "$3"' _ \
      "pc-$i" "$agent" "$dir/config.json")
    sleep "$offset" &
    echo $! >"$dir/pid"
    wait $!
    rm -f "$dir/pid"
  fi
  start=$(date +%s.%N)
  # In the background with its id written down: stopping this subshell alone
  # would leave the agent running, so stop_all ends it by that id.
  ProgramData=$dir/ProgramData QUILLFEED_CONFIG=$dir/config.json TMPDIR=$dir/tmp \
    QUILLFEED_TEST_LOCK_NAME="fleet-$i" \
    timeout "$hang_seconds" unshare --uts sh -c 'hostname "$1"; exec "$2" --test-timings sync' _ \
    "pc-$i" "$agent" >"$dir/out" 2>&1 &
  echo $! >"$dir/pid"
  wait $! || rc=$?
  rm -f "$dir/pid"  # ended: the id may soon be another process's
  end=$(date +%s.%N)
  printf '%s %s %.2f %s\n' "$i" "$rc" "$(echo "$end - $start" | bc)" "$offset" >>"$work/results"
}

# ---- samplers: server connections and the pooler, twice a second ----------------
# One loop feeds both consoles, numbering each sample, so that a server the
# pooler has linked to a client (SHOW SERVERS: link and remote_pid) can be
# matched with its backend's state in pg_stat_activity of the same sample. The
# server side stamps each sample with its own clock.
start_samplers() {
  : >"$work/server.samples"
  : >"$work/pools.samples"
  rm -f "$work/server.in" "$work/pooler.in"
  mkfifo "$work/server.in" "$work/pooler.in"
  psql -qAt -F'|' "$admin" <"$work/server.in" >>"$work/server.samples" 2>/dev/null &
  samplers+=($!)
  PGPASSWORD=$admin_password psql -qA -F'|' \
    "host=$work/pgb port=5432 dbname=pgbouncer user=fleetadmin" \
    <"$work/pooler.in" >>"$work/pools.samples" 2>/dev/null &
  samplers+=($!)
  (
    exec 3>"$work/server.in" 4>"$work/pooler.in"
    k=0
    while sleep 0.5; do
      k=$((k + 1))
      printf '%s\n' "select 'sample', $k, extract(epoch from clock_timestamp());" \
        "select 'backend', pid, state from pg_stat_activity where backend_type = 'client backend' and usename <> 'postgres';" >&3
      printf '%s\n' "\\echo sample|$k" "show pools;" "show servers;" >&4
    done
  ) &
  sampler_loop=$!
  samplers+=("$sampler_loop")
  sleep 1
}

stop_samplers() {  # ends the loop; the consoles finish what they were sent and exit
  local pid
  kill "$sampler_loop" 2>/dev/null || true
  for pid in "${samplers[@]}"; do wait "$pid" 2>/dev/null || true; done
  samplers=()
}

percentile() {  # percentile P < numbers
  sort -n | awk -v p="$1" '{ v[NR] = $1 } END { i = int((NR - 1) * p / 100 + 0.5) + 1; print v[i] }'
}

# ---- the session bounds through the pooler, as the agent's own connection has them ----
bounds=$(ProgramData=$work/agent.0/ProgramData QUILLFEED_CONFIG=$work/agent.0/config.json \
  "$agent" test 2>&1 | grep -o "statement bound .*" || true)
echo "through the pooler: ${bounds:-no bounds reported}"
[ "$bounds" = "statement bound 15min, idle-in-transaction bound 15min" ] ||
  { echo "the session bounds did not hold through the pooler" >&2; exit 1; }

# ---- the solo run, then the fleet ---------------------------------------------------
: >"$work/results"
run_agent 0
solo=$(awk '{ print $3 }' "$work/results")
solo_rc=$(awk '{ print $2 }' "$work/results")
echo "company: $rows rows in $tables_note; solo run: ${solo}s (exit $solo_rc)"

: >"$work/results"
start_samplers
fleet_start=$(date +%s.%N)
fleet=()
for i in $(seq 1 "$agents"); do
  run_agent "$i" &
  fleet+=($!)
done
for pid in "${fleet[@]}"; do wait "$pid" || true; done
fleet_end=$(date +%s.%N)
stop_samplers

done_count=$(awk '$2 == 0' "$work/results" | wc -l)
failed_count=$(awk '$2 != 0 && $2 != 124' "$work/results" | wc -l)
hung_count=$(awk '$2 == 124' "$work/results" | wc -l)
p50=$(awk '{ print $3 }' "$work/results" | percentile 50)
p95=$(awk '{ print $3 }' "$work/results" | percentile 95)
# server.samples: "sample|K|EPOCH" then "backend|PID|STATE" per client backend.
# pools.samples: "sample|K", then SHOW POOLS and SHOW SERVERS, each under its
# header. A sample counts for the time up to the next one.
read -r peak_server peak_queue max_wait linked idle_held idle_held_max < <(awk -F'|' -v agents="$agents" '
  FNR == 1 { file++ }
  file == 1 && $1 == "sample" { k = $2; at[k] = $3; if (k > last) last = k; conns[k] = 0; next }
  file == 1 && $1 == "backend" { conns[k]++; if ($3 == "idle") idle[k, $2] = 1; next }
  file == 2 && $1 == "sample" { flush(); k = $2; next }
  file == 2 && $1 == "database" { split("", pcol); for (c = 1; c <= NF; c++) pcol[$c] = c; part = "pools"; next }
  file == 2 && $1 == "type" { split("", scol); for (c = 1; c <= NF; c++) scol[$c] = c; part = "servers"; next }
  file == 2 && /^\([0-9]+ rows?\)$/ { next }
  file == 2 && part == "pools" && NF > 5 {
    q += $pcol["cl_waiting"]
    w = $pcol["maxwait"] + $pcol["maxwait_us"] / 1e6
    if (w > maxw) maxw = w
    next
  }
  file == 2 && part == "servers" && NF > 5 {
    if ($scol["state"] == "active" && $scol["link"] != "") {
      dt = ((k + 1) in at && (k in at)) ? at[k + 1] - at[k] : 0.5
      linked += dt
      if (idle[k, $scol["remote_pid"]]) {
        held += dt
        by[$scol["user"]] += dt
      }
    }
    next
  }
  function flush() { if (q > peak) peak = q; q = 0 }
  END {
    flush()
    for (k in conns) if (conns[k] > peak_conn) peak_conn = conns[k]
    for (u in by) if (by[u] > most) most = by[u]
    printf "%d %d %.1f %.1f %.1f %.1f\n", peak_conn, peak, maxw, linked, held, most
  }' "$work/server.samples" "$work/pools.samples")
direct=0
refused_lines=0
for i in $(seq 1 "$agents"); do
  grep -qh "pooler unavailable" "$work/agent.$i/ProgramData/Quillfeed/logs/"*.log 2>/dev/null &&
    direct=$((direct + 1))
  refused_lines=$((refused_lines + $(cat "$work/agent.$i/ProgramData/Quillfeed/logs/"*.log 2>/dev/null |
    grep -c "connect attempt" || true)))
done
ratio() { echo "scale=1; $1 / $solo" | bc; }
echo "fleet: $agents agents, spread $spread minute(s), $(printf '%.1f' "$(echo "$fleet_end - $fleet_start" | bc)")s in all"
echo "  done $done_count, failed $failed_count, hung $hung_count"
echo "  run time p50 ${p50}s ($(ratio "$p50")x solo), p95 ${p95}s ($(ratio "$p95")x solo)"
echo "  peak server connections $peak_server (max_connections 90, pooler cap 60)"
echo "  pooler: peak queue $peak_queue clients, longest wait ${max_wait}s"
echo "  direct fallbacks $direct; failed connect attempts $refused_lines"
echo "  server connections linked to a client: ${linked} connection-seconds, idle on the server ${idle_held}"
echo "  idle-held connection-seconds $idle_held ($(echo "scale=2; $idle_held / $agents" | bc -l | sed 's/^\./0./')s per agent on average, at most ${idle_held_max}s)"
if [ "$failed_count" -gt 0 ]; then
  echo "  first failures:"
  awk '$2 != 0 { print $1 }' "$work/results" | head -3 | while read -r i; do
    grep -h "FAILED\|attempt" "$work/agent.$i/out" | head -3 | sed 's/^/    /'
  done
fi
