#!/usr/bin/env bash
# GET /api/v1/security under concurrent load: a Release vantrel-api on a throw-away cluster holding
# the scale seed (10,000 jobs, 2,000 agents, 1,000,000 runs, 100,000 backups, 200 accounts,
# 200,000 audit events; bench_seed_scale in bench/common.sh) answers the route to wrk with 20
# keep-alive clients. Every answer runs a whole inspection (the seven aggregate statements timed
# alone by inspection.sh). Prints requests per second and p50/p95/p99/max in ms; the budget is a
# p95 of 500 ms.
#
#   bench/security/load.sh [BUILD_DIR]
#
# BUILD_DIR (default <repo>/build/release) is configured as Release if new. Environment:
# CONNECTIONS (20), DURATION (30s), WARMUP (5s), THREADS (4), SAMPLE_MINUTES (5), PG_DIR (default
# /tmp/vantrel-bench-scale; a cluster running there with the seed is reused), KEEP_CLUSTER=1.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$root/bench/common.sh"
build="${1:-$root/build/release}"
pgdir="${PG_DIR:-/tmp/vantrel-bench-scale}"

bench_wrk_install
bench_scale_setup "$root" "$build" "$pgdir"
admin="$bench_admin" work="$bench_work" conninfo="$bench_conninfo"
psql "$conninfo" -Atc "SELECT 'bench: ' || (SELECT count(*) FROM backup_jobs) || ' jobs, ' ||
  (SELECT count(*) FROM agents) || ' agents, ' || (SELECT count(*) FROM backup_job_runs) || ' runs, ' ||
  (SELECT count(*) FROM backups) || ' backups, ' || (SELECT count(*) FROM users) || ' accounts, ' ||
  (SELECT count(*) FROM audit_events) || ' audit events'" >&2

bench_api_start "$build" "$admin" "$work"
token="$(bench_api_token "$build" "$admin")"
url="http://$BENCH_API_ADDRESS/api/v1/security"
status="$(curl -s -o "$work/security.json" -w '%{http_code}' -H "Authorization: Bearer $token" "$url")"
[ "$status" = 200 ] || { echo "security-load: the route answers $status" >&2; cat "$work/security.json" >&2; exit 1; }

echo "security-load: ${CONNECTIONS:-20} clients, ${DURATION:-30s} after ${WARMUP:-5s} warm-up, ${THREADS:-4} wrk threads; load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-20s %9s %8s %8s %8s %8s %8s %8s\n' route req_per_s p50_ms p95_ms p99_ms max_ms non_2xx requests
read -r rps p50 p95 p99 max non2xx timeouts total <<<"$(bench_wrk_line "$work" "$token" "$url")"
printf '%-20s %9s %8s %8s %8s %8s %8s %8s' /api/v1/security "$rps" "$p50" "$p95" "$p99" "$max" "$non2xx" "$total"
[ "$timeouts" = 0 ] || printf '  (%s time-outs)' "$timeouts"
printf '\n'
echo "security-load: load after the run $(cut -d' ' -f1-3 /proc/loadavg)"
