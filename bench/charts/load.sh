#!/usr/bin/env bash
# Times every available chart over the last 30 days under concurrent load: a Release vantrel-api on
# a throw-away cluster holding the scale seed (1,000,000 runs, 100 repositories with 400 days of
# samples, see bench_seed_scale in bench/common.sh) answers GET /api/v1/metrics/{metric}?range=30d
# to wrk with 20 keep-alive clients, chart by chart, and the sample charts once more for a single
# repository. Prints requests per second, p50/p95/p99/max in ms and the non-2xx answers per chart;
# the budget is a p95 of 100 ms.
#
#   bench/charts/load.sh [BUILD_DIR]
#
# BUILD_DIR (default <repo>/build/release) is configured as Release if new. Environment:
# CONNECTIONS (20), DURATION (15s), WARMUP (3s), THREADS (4), SAMPLE_MINUTES (5), PG_DIR (cluster
# directory, default /tmp/vantrel-bench-scale; a cluster running there with the seed is reused),
# KEEP_CLUSTER=1 (leave it running for the next script and for EXPLAIN).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$root/bench/common.sh"
build="${1:-$root/build/release}"
pgdir="${PG_DIR:-/tmp/vantrel-bench-scale}"
export DURATION="${DURATION:-15s}" WARMUP="${WARMUP:-3s}"

bench_wrk_install
bench_scale_setup "$root" "$build" "$pgdir"
admin="$bench_admin" work="$bench_work" conninfo="$bench_conninfo"
psql "$conninfo" -Atc "SELECT 'bench: ' || (SELECT count(*) FROM backup_job_runs) || ' runs, ' ||
  (SELECT count(*) FROM repositories) || ' repositories, ' || (SELECT count(*) FROM metric_samples) ||
  ' samples over ' || (SELECT extract(day FROM max(measured_at) - min(measured_at)) FROM metric_samples) || ' days, ' ||
  (SELECT count(*) FROM verification_jobs) || ' verifications, ' || (SELECT count(*) FROM restore_jobs) || ' restores'" >&2

bench_api_start "$build" "$admin" "$work"
token="$(bench_api_token "$build" "$admin")"
base="http://$BENCH_API_ADDRESS/api/v1/metrics"
repository="$(psql "$conninfo" -Atc "SELECT md5('repo42')::uuid")"
charts="$(curl -fsS -H "Authorization: Bearer $token" "$base" |
  python3 -c 'import json,sys; print(" ".join(c["metric"] for c in json.load(sys.stdin)["data"]["charts"] if c["available"]))')"

echo "charts: ${CONNECTIONS:-20} clients, $DURATION per chart after $WARMUP warm-up, ${THREADS:-4} wrk threads; load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-40s %9s %8s %8s %8s %8s %8s %8s\n' chart req_per_s p50_ms p95_ms p99_ms max_ms non_2xx points
run() {
  local name="$1" url="$2" status points line
  status="$(curl -s -o "$work/chart.json" -w '%{http_code}' -H "Authorization: Bearer $token" "$url")"
  points="$(python3 -c 'import json,sys; d=json.load(open(sys.argv[1]))["data"]; print(sum(1 for s in d["series"] for p in s["points"] if p["has_value"]))' "$work/chart.json" 2>/dev/null || echo -)"
  line="$(bench_wrk_line "$work" "$token" "$url")"
  read -r rps p50 p95 p99 max non2xx timeouts total <<<"$line"
  printf '%-40s %9s %8s %8s %8s %8s %8s %8s' "$name" "$rps" "$p50" "$p95" "$p99" "$max" "$non2xx" "$points"
  [ "$status" = 200 ] || printf '  (answers %s)' "$status"
  [ "$timeouts" = 0 ] || printf '  (%s time-outs)' "$timeouts"
  printf '\n'
}
for chart in $charts; do
  run "$chart" "$base/$chart?range=30d"
done
for chart in storage_growth repository_capacity; do
  run "$chart (one repository)" "$base/$chart?range=30d&repository_id=$repository"
done
echo "charts: load after the run $(cut -d' ' -f1-3 /proc/loadavg)"
