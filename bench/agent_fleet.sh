#!/usr/bin/env bash
# Load check of the agent calls: an idle fleet of simulated agents (vantrel_agent_fleet) against
# one Release vantrel-api with the default database pool, on loopback only. Every agent claims
# every 10 s and heartbeats every 60 s with its own token and schedule. A process here may hold at
# most so many open files (20,000), so the agents share keep-alive connections: each connection
# carries the calls of AGENTS_PER_CONNECTION agents, one request at a time, from its own
# 127.x.y.z address (so the per-address request limit of 600 a minute is not what is measured: an
# agent sends 7 a minute). A call's latency runs from the moment it was due, its wait for the
# shared connection included. The agents and their operating-token digests are seeded by SQL.
#
# For each fleet size in turn the script prints the fleet tool's report (requests/s, errors, p50,
# p99 and max of claim and heartbeat) and the CPU that vantrel-api and PostgreSQL used during the
# step (from /proc, in per cent of one core), and at the end the largest fleet that met the
# target: no errors, p99 of claim and heartbeat below 50 ms.
#
#   bench/agent_fleet.sh [WORK_DIR]        (default: a fresh temporary directory)
#
# Environment: BUILD_DIR (default <repo>/build-bench; configured Release with -DVANTREL_BENCH=ON
# and built there), FLEETS (fleet sizes in order, default "1000 2500 5000 7500 10000"),
# SECONDS_PER_STEP (default 120), THREADS (the fleet tool's threads, default 2),
# AGENTS_PER_CONNECTION (default: 1 up to 10,000 agents, else the fewest that keep the fleet within
# MAX_CONNECTIONS, default 10,000 connections; at most 80), API_BIN (a vantrel-api to run instead
# of the one built here, for a before/after comparison on the same schema), PG_STATS (1: load
# pg_stat_statements and print the statements that took the most time in each step),
# DB_CONNECTIONS (vantrel-api's database pool, default its own default of 20),
# TARGET_P99_MS (default 50), DB_DURABLE (default 1: PostgreSQL with fsync and synchronous
# commit; 0 keeps the test cluster's settings without them). Every step ends by itself; the whole run is bounded by the steps.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
fleets="${FLEETS:-1000 2500 5000 7500 10000}"
step_seconds="${SECONDS_PER_STEP:-120}"
threads="${THREADS:-2}"
target_ms="${TARGET_P99_MS:-50}"
PGBIN="${PGBIN:-/usr/lib/postgresql/15/bin}"

if [ -n "${1:-}" ]; then
  work="$1"
  rm -rf "$work"
  mkdir -p "$work"
else
  work="$(mktemp -d /tmp/vantrel-fleet-XXXXXX)"
fi
# The PostgreSQL cluster runs as the postgres user when this runs as root.
chmod 755 "$work"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_BENCH=ON \
  -DVANTREL_TESTS=OFF >/dev/null
ninja -C "$build" vantrel-api vantrel-migrate vantrel_agent_fleet >/dev/null

api_bin="${API_BIN:-$build/bin/vantrel-api}"
max_connections="${MAX_CONNECTIONS:-10000}"
# Agents per connection for a fleet of $1.
per_connection() {
  if [ -n "${AGENTS_PER_CONNECTION:-}" ]; then echo "$AGENTS_PER_CONNECTION"; else echo $((($1 + max_connections - 1) / max_connections)); fi
}
max=0
for n in $fleets; do
  [ "$n" -gt "$max" ] && max="$n"
  [ "$(per_connection "$n")" -le 80 ] || { echo "agent-fleet: more than 80 agents per connection would meet the per-address request limit" >&2; exit 1; }
done
# One descriptor per connection on each side, and then some.
ulimit -n "$(ulimit -Hn)"
most_connections=$(( (max + $(per_connection "$max") - 1) / $(per_connection "$max") ))
[ "$(ulimit -n)" -gt $((most_connections + 1000)) ] || { echo "agent-fleet: open-file limit $(ulimit -n) too small for $most_connections connections" >&2; exit 1; }

api_pid=""
cleanup() {
  if [ -n "$api_pid" ]; then
    kill -TERM "$api_pid" 2>/dev/null || true
    wait "$api_pid" 2>/dev/null || true
  fi
  "$root/testing/pg-harness" stop "$work/pg" >/dev/null 2>&1 || true
}
trap cleanup EXIT

admin="$("$root/testing/pg-harness" start "$work/pg" "$build")"
pg_port="$(sed -n 's/.* port=\([0-9]*\) .*/\1/p' <<<"$admin")"
psql() { "$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 "$@"; }
# The test cluster runs without durability; a fleet of agents writes on every call, so the steps
# run with the durability of a real installation unless DB_DURABLE=0.
if [ "${DB_DURABLE:-1}" != 0 ]; then
  psql -d "$admin" -c "ALTER SYSTEM SET fsync = on" -c "ALTER SYSTEM SET synchronous_commit = on" \
    -c "ALTER SYSTEM SET full_page_writes = on" -c "SELECT pg_reload_conf()" >/dev/null
fi
if [ "${PG_STATS:-0}" != 0 ]; then
  psql -d "$admin" -c "ALTER SYSTEM SET shared_preload_libraries = 'pg_stat_statements'" >/dev/null
  # pg_ctl restart keeps the start's options (the port) from postmaster.opts.
  owner=(); [ "$(id -u)" -ne 0 ] || owner=(runuser -u postgres --)
  "${owner[@]}" "$PGBIN/pg_ctl" -D "$work/pg/data" -m fast -w -t 60 restart -l "$work/pg/server.log" >/dev/null
  psql -d "$admin" -c "ALTER SYSTEM SET pg_stat_statements.track_planning = on" -c "SELECT pg_reload_conf()" >/dev/null
fi
psql -d "$admin" -c "CREATE DATABASE fleet TEMPLATE vantrel_template"
db="${admin/dbname=postgres/dbname=fleet}"

# Token of agent i: the prefix and i; only its SHA-256 digest is stored, as the server stores it.
prefix="fleet-$(head -c 8 /dev/urandom | od -An -tx1 | tr -d ' \n')-"
psql -d "$db" <<SQL
INSERT INTO agents (name, hostname, platform, architecture, version, status)
SELECT 'fleet-' || i, 'fleet-host-' || i, 'linux', 'amd64', 'fleet', 'active'
FROM generate_series(0, $max - 1) AS i;
INSERT INTO agent_tokens (agent_id, token_hash)
SELECT a.id, encode(sha256(convert_to('$prefix' || substr(a.name, 7), 'UTF8')), 'hex')
FROM agents a WHERE a.name LIKE 'fleet-%';
ANALYZE;
SQL

api_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
env -i PATH="$PATH" \
  VANTREL_ENV=production VANTREL_LOG_FORMAT=json \
  VANTREL_HTTP_LISTEN_ADDRESS="127.0.0.1:$api_port" \
  VANTREL_DB_HOST=127.0.0.1 VANTREL_DB_PORT="$pg_port" VANTREL_DB_USER=postgres VANTREL_DB_NAME=fleet \
  VANTREL_DB_PASSWORD=unbenutzt VANTREL_DB_SSLMODE=disable ${DB_CONNECTIONS:+VANTREL_DB_MAX_OPEN_CONNECTIONS=$DB_CONNECTIONS} \
  VANTREL_ENCRYPTION_KEYS="v1:$(head -c 32 /dev/urandom | base64 -w0)" VANTREL_ENCRYPTION_CURRENT_KEY=v1 \
  "$api_bin" >"$work/api.log" 2>&1 &
api_pid=$!
for _ in $(seq 300); do
  curl -fsS "http://127.0.0.1:$api_port/health/live" >/dev/null 2>&1 && break
  kill -0 "$api_pid" 2>/dev/null || { tail -n 20 "$work/api.log" >&2; exit 1; }
  sleep 0.1
done
curl -fsS "http://127.0.0.1:$api_port/health/live" >/dev/null || { echo "agent-fleet: vantrel-api did not start" >&2; exit 1; }

hz=$(getconf CLK_TCK)
postmaster="$(head -n1 "$work/pg/data/postmaster.pid")"
# CPU ticks of one process (user + system).
ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
# CPU ticks of PostgreSQL: the postmaster with its reaped children, plus the live children.
pg_ticks() {
  local sum
  sum=$(awk '{print $14 + $15 + $16 + $17}' "/proc/$postmaster/stat")
  for c in $(pgrep -P "$postmaster"); do
    sum=$((sum + $(ticks "$c")))
  done
  echo "$sum"
}

echo "agent-fleet: durable commits ${DB_DURABLE:-1}, $(nproc) cores ($(taskset -pc $$ | sed 's/.*: //') usable), ${step_seconds} s per step, target p99 < ${target_ms} ms"
echo "agent-fleet: the agents share keep-alive connections (open files are limited), each agent with its own token and schedule"
if [ "${PG_STATS:-0}" != 0 ]; then
  psql -d "$db" -c "CREATE EXTENSION IF NOT EXISTS pg_stat_statements" >/dev/null
fi
best=0
for n in $fleets; do
  echo "uptime: $(uptime)"
  [ "${PG_STATS:-0}" = 0 ] || psql -d "$db" -c "SELECT pg_stat_statements_reset()" >/dev/null
  api_before=$(ticks "$api_pid"); pg_before=$(pg_ticks); began=$(date +%s.%N)
  status=0
  "$build/bin/vantrel_agent_fleet" --server "127.0.0.1:$api_port" --agents "$n" --seconds "$step_seconds" \
    --threads "$threads" --agents-per-connection "$(per_connection "$n")" --token-prefix "$prefix" \
    >"$work/fleet-$n.txt" 2>&1 || status=$?
  api_after=$(ticks "$api_pid"); pg_after=$(pg_ticks); ended=$(date +%s.%N)
  cat "$work/fleet-$n.txt"
  # Over the tool's whole run: its second of start-up and the wait for late answers count too.
  secs=$(echo "$ended - $began" | bc -l)
  printf 'cpu       vantrel-api %.0f %%  postgresql %.0f %%  (of one core, over %.0f s)\n' \
    "$(echo "($api_after - $api_before) * 100 / $hz / $secs" | bc -l)" \
    "$(echo "($pg_after - $pg_before) * 100 / $hz / $secs" | bc -l)" "$secs"
  if [ "${PG_STATS:-0}" != 0 ]; then
    psql -d "$db" -P pager=off -c "SELECT calls, round(total_exec_time)::bigint AS exec_ms,
        round(total_plan_time)::bigint AS plan_ms, round((total_exec_time / greatest(calls, 1))::numeric, 3) AS mean_ms,
        wal_records, left(regexp_replace(query, '\s+', ' ', 'g'), 110) AS query
      FROM pg_stat_statements ORDER BY total_exec_time + total_plan_time DESC LIMIT 8"
  fi
  kill -0 "$api_pid" 2>/dev/null || { echo "agent-fleet: vantrel-api ended" >&2; tail -n 20 "$work/api.log" >&2; exit 1; }
  [ "$status" -le 1 ] || exit "$status"
  met=$(awk -v t="$target_ms" '
    /^(heartbeat|claim) / { for (i = 1; i <= NF; i++) if ($i == "p99") p = $(i + 1); if (p + 0 >= t + 0) bad = 1 }
    /^errors / { if ($2 != 0) bad = 1 }
    END { print bad ? "no" : "yes" }' "$work/fleet-$n.txt")
  echo "target met: $met"
  echo
  [ "$met" = yes ] && [ "$n" -gt "$best" ] && best=$n
done
if [ "$best" -gt 0 ]; then
  echo "largest fleet meeting the target: $best agents"
else
  echo "no fleet size met the target"
fi
