#!/usr/bin/env bash
# GET /api/v1/backups/{id}/assurance under concurrent load, alone: a Release vantrel-api on the
# scale cluster of bench/charts and bench/security (100,000 backups, 1,000,000 runs; see
# bench_seed_scale in bench/common.sh) with the additions of bench/verification/seed.sql, answers
# the route for random backups (2,000 of them) to wrk, once per number of clients. PostgreSQL runs
# with fsync and synchronous commits for the run, as an installation does (the route writes the
# score on every call), unless DB_DURABLE=0. Prints requests per second and p50/p95/p99/max in ms;
# the budget is a p95 of 20 ms at 8 clients. The same measurement as the assurance step of
# bench/verification.sh, without that script's backup and restore steps.
#
#   bench/verification/assurance_load.sh [BUILD_DIR]
#
# BUILD_DIR (default <repo>/build/release) is configured as Release if new. Environment:
# CLIENTS (default "1 8"), DURATION (20s), PG_DIR (default /tmp/vantrel-bench-scale; a cluster
# running there with the seed is reused), KEEP_CLUSTER=1, DB_DURABLE=0.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$root/bench/common.sh"
build="${1:-$root/build/release}"
pgdir="${PG_DIR:-/tmp/vantrel-bench-scale}"
clients="${CLIENTS:-1 8}"
duration="${DURATION:-20s}"

bench_wrk_install
bench_scale_setup "$root" "$build" "$pgdir"
admin="$bench_admin" work="$bench_work" conninfo="$bench_conninfo"
if [ "$(psql "$conninfo" -Atc "SELECT count(*) FROM backup_jobs WHERE rto_seconds IS NOT NULL")" = 0 ]; then
  echo "bench: adding recovery time objectives, restore test durations and verification history" >&2
  psql "$conninfo" -q -v ON_ERROR_STOP=1 -f "$root/bench/verification/seed.sql"
fi
if [ "${DB_DURABLE:-1}" != 0 ]; then
  durable_reset() {
    psql "$admin" -q -c "ALTER SYSTEM RESET fsync" -c "ALTER SYSTEM RESET synchronous_commit" \
      -c "ALTER SYSTEM RESET full_page_writes" -c "SELECT pg_reload_conf()" >/dev/null || true
    bench_scale_cleanup
  }
  trap durable_reset EXIT
  psql "$admin" -q -c "ALTER SYSTEM SET fsync = on" -c "ALTER SYSTEM SET synchronous_commit = on" \
    -c "ALTER SYSTEM SET full_page_writes = on" -c "SELECT pg_reload_conf()" >/dev/null
fi

bench_api_start "$build" "$admin" "$work"
token="$(bench_api_token "$build" "$admin")"
{
  echo "ids = {"
  psql "$conninfo" -XAtc "SELECT '\"' || id || '\",' FROM backups ORDER BY md5(id::text) LIMIT 2000"
  echo "}"
  cat <<'LUA'
math.randomseed(42)
request = function()
  return wrk.format("GET", "/api/v1/backups/" .. ids[math.random(#ids)] .. "/assurance")
end
done = function(summary, latency, requests)
  local seconds = summary.duration / 1e6
  io.write(string.format("%.1f %.2f %.2f %.2f %.2f %d %d\n", summary.requests / seconds,
    latency:percentile(50) / 1000, latency:percentile(95) / 1000, latency:percentile(99) / 1000,
    latency.max / 1000, summary.errors.status, summary.requests))
end
LUA
} > "$work/assurance.lua"
sample="$(psql "$conninfo" -XAtc "SELECT id FROM backups WHERE classification = 'recoverable' LIMIT 1")"
base="http://$BENCH_API_ADDRESS"
status="$(curl -s -o "$work/assurance.json" -w '%{http_code}' -H "Authorization: Bearer $token" \
  "$base/api/v1/backups/$sample/assurance")"
[ "$status" = 200 ] || { echo "assurance-load: the route answers $status" >&2; cat "$work/assurance.json" >&2; exit 1; }

echo "assurance-load: $duration per client count, durable=${DB_DURABLE:-1}; load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-8s %10s %9s %9s %9s %9s %8s %9s\n' clients req_per_s p50_ms p95_ms p99_ms max_ms non_2xx requests
for c in $clients; do
  # The pool's connections start cold; the same load for 5 s lets each serve before timing.
  wrk -t "$c" -c "$c" -d 5s -s "$work/assurance.lua" -H "Authorization: Bearer $token" "$base" >/dev/null
  read -r rps p50 p95 p99 max non2xx total <<<"$(wrk -t "$c" -c "$c" -d "$duration" -s "$work/assurance.lua" \
    -H "Authorization: Bearer $token" "$base" | tail -n1)"
  printf '%-8s %10s %9s %9s %9s %9s %8s %9s\n' "$c" "$rps" "$p50" "$p95" "$p99" "$max" "$non2xx" "$total"
done
echo "assurance-load: load after the run $(cut -d' ' -f1-3 /proc/loadavg)"
