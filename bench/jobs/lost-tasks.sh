#!/usr/bin/env bash
# The looking again for lost backups beside the job loop. Two Release vantrel-api run at once, each
# on a database of its own in one throw-away cluster: one with WAITING backup tasks given up as
# lost at the same moment over 10 local repositories (their backups never come), the other with
# none. For MINUTES minutes from that moment, a manual run of a local job is started on both every
# 20 seconds; the script prints how long each run waited to start (its started_at less its
# created_at) and each process's CPU time over the window (user and system, all threads).
#
#   bench/jobs/lost-tasks.sh BUILD [WAITING] [MINUTES]     (defaults: 20000 tasks, 10 minutes)
#
# BUILD is a Release build directory whose vantrel-api, vantrel-migrate, vantrel-admin and
# vantrel-repo are built; the script builds nothing. BENCH_CPUS (a taskset list such as "6,7")
# pins both programs to those cores. The database's own work is not in the CPU figures.
set -euo pipefail

here="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:?BUILD}" && pwd)"
waiting="${2:-20000}"
minutes="${3:-10}"
every=20
bin="$build/bin"
. "$here/bench/common.sh"
export PATH="/usr/lib/postgresql/15/bin:$PATH"

work="$(mktemp -d /tmp/vantrel-lost-tasks-XXXXXX)"
chmod 755 "$work"
declare -A pid port token
cleanup() {
  local s
  for s in "${!pid[@]}"; do
    kill -TERM "${pid[$s]}" 2>/dev/null || true
    wait "${pid[$s]}" 2>/dev/null || true
  done
  api_cluster_stop
  rm -rf "$work"
}
trap cleanup EXIT
bench_keys

mkdir -p "$work/quelle"
for i in $(seq 1 20); do head -c 4096 /dev/urandom > "$work/quelle/datei-$i"; done

api_cluster_start "$work/pg" "$build"
use() { api_pid="${pid[$1]}" api_port="${port[$1]}" api_token="${token[$1]}" api_base="http://127.0.0.1:${port[$1]}"; }
declare -A job repos
for s in keine wartend; do
  api_database "verloren_$s" >/dev/null
  api_start "$bin" "verloren_$s" "$work/$s.log"
  pid[$s]="$api_pid" port[$s]="$api_port" token[$s]="$api_token"
  [ -n "${BENCH_CPUS:-}" ] && taskset -a -p -c "$BENCH_CPUS" "$api_pid" >/dev/null
  ids=()
  for r in $(seq 0 9); do
    "$bin/vantrel-repo" create "$work/$s/repo-$r" --name "repo-$r" >/dev/null
    ids+=("$(api_register_repository "repo-$r" "$work/$s/repo-$r")")
  done
  repos[$s]="${ids[*]}"
  job[$s]="$(api_create_job lokal "$work/quelle" "${ids[0]}")"
done

# The tasks as the stale-task reclaim leaves them when it gives them up: failed AGENT_LOST, looked
# at again from a minute on.
read -r -a ids <<<"${repos[wartend]}"
psql -X -q -v ON_ERROR_STOP=1 -d "$api_pg_admin dbname=verloren_wartend" \
  -v waiting="$waiting" -v work="$work/wartend" -v r0="${ids[0]}" <<'SQL'
INSERT INTO agents (id, name, platform) VALUES ('00000000-0000-4000-8000-0000000000a1', 'laptop', 'linux');
INSERT INTO backup_jobs (id, name, schedule_type) VALUES ('00000000-0000-4000-8000-0000000000b1', 'delegiert', 'manual');
INSERT INTO backup_job_sources (id, job_id, source_type, source_id)
VALUES ('00000000-0000-4000-8000-0000000000c1', '00000000-0000-4000-8000-0000000000b1', 'filesystem', '/daten');
INSERT INTO backup_job_runs (id, job_id, correlation_id, status, trigger, started_at, completed_at, error_code,
                             failure_class)
VALUES ('00000000-0000-4000-8000-0000000000d1', '00000000-0000-4000-8000-0000000000b1', gen_random_uuid(), 'failed',
        'manual', now(), now(), 'ALL_SOURCES_FAILED', 'transient');
INSERT INTO agent_tasks (agent_id, job_run_id, job_source_id, status, task_payload, error_code, error_message,
                         failure_class, started_at, completed_at, next_look_at)
SELECT '00000000-0000-4000-8000-0000000000a1', '00000000-0000-4000-8000-0000000000d1',
       '00000000-0000-4000-8000-0000000000c1', 'failed',
       jsonb_build_object('backup_id', 'verloren-' || i, 'source_path', '/daten', 'source_name', 'filesystem:/daten',
                          'repository_path', :'work' || '/repo-' || (i % 10), 'repository_id', :'r0',
                          'chain_id', gen_random_uuid()::text, 'incremental', false, 'compression_level', 'balanced',
                          'encryption_enabled', false),
       'AGENT_LOST', 'Der ausfuehrende Agent meldete sich nicht mehr.', 'transient', now(), now(),
       now() + interval '1 minute'
FROM generate_series(1, :waiting) i;
ANALYZE agent_tasks;
SQL

cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
declare -A before waits
for s in keine wartend; do before[$s]=$(cpu "${pid[$s]}"); waits[$s]=""; done
start=$(date +%s.%N)
end=$(echo "$start + $minutes * 60" | bc -l)
while (( $(echo "$(date +%s.%N) < $end" | bc -l) )); do
  round=$(date +%s.%N)
  for s in keine wartend; do
    use "$s"
    runs="$(api_run_job "${job[$s]}" 120)"
    waits[$s]+="$(seconds_between "$runs" data.0.created_at data.0.started_at) "
  done
  rest=$(echo "$round + $every - $(date +%s.%N)" | bc -l)
  (( $(echo "$rest > 0" | bc -l) )) && sleep "$rest"
done
elapsed=$(echo "$(date +%s.%N) - $start" | bc -l)

printf '%-8s %7s %5s %10s %10s %8s %10s\n' setup waiting runs wait_p50_s wait_max_s cpu_s core_pct
declare -A cpus
for s in keine wartend; do
  cpus[$s]=$(echo "($(cpu "${pid[$s]}") - ${before[$s]}) / $hz" | bc -l)
  read -r n p50 max < <(tr ' ' '\n' <<<"${waits[$s]}" | grep . | sort -g |
    awk '{v[NR]=$1} END {i=int((NR+1)/2); printf "%d %.3f %.3f\n", NR, v[i], v[NR]}')
  printf '%-8s %7s %5s %10s %10s %8.2f %10.3f\n' "$s" "$([ "$s" = wartend ] && echo "$waiting" || echo 0)" \
    "$n" "$p50" "$max" "${cpus[$s]}" "$(echo "100 * ${cpus[$s]} / $elapsed" | bc -l)"
done
printf 'looking again: %.2f s of CPU in %.0f s, %.3f %% of one core\n' \
  "$(echo "${cpus[wartend]} - ${cpus[keine]}" | bc -l)" "$elapsed" \
  "$(echo "100 * (${cpus[wartend]} - ${cpus[keine]}) / $elapsed" | bc -l)"
psql -X -At -d "$api_pg_admin dbname=verloren_wartend" -c \
  "SELECT 'still waiting: ' || count(*) || ', next look in ' || round(extract(epoch FROM min(next_look_at) - now()))
          || ' to ' || round(extract(epoch FROM max(next_look_at) - now())) || ' s'
   FROM agent_tasks WHERE next_look_at IS NOT NULL"
