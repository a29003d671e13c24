#!/usr/bin/env bash
# Times the reports at scale: a Release vantrel-api on a throw-away cluster holding the scale seed
# (1,000,000 runs, 100,000 backups, 10,000 jobs, 100 repositories, 100,000 verifications, 5,000
# restores; bench_seed_scale in bench/common.sh) generates
#   1. the monthly backup report as PDF, first on a fresh process with its peak memory (VmHWM of
#      /proc/<pid>/status) before and after, then REPEAT (5) times more; budget 2 s and 200 MB;
#   2. the same report over the whole history (all 1,000,000 runs in the period), as PDF;
#   3. every report of the catalogue in every format once, against the HTTP write time-out
#      (VANTREL_HTTP_WRITE_TIMEOUT, 60 s unless set).
# One request at a time; each time is curl's, from the request to the last byte of the file.
#
#   bench/reports/generate.sh [BUILD_DIR]
#
# BUILD_DIR (default <repo>/build/release) is configured as Release if new. Environment: REPEAT
# (5), SAMPLE_MINUTES (5), PG_DIR (default /tmp/vantrel-bench-scale; a cluster running there with
# the seed is reused), KEEP_CLUSTER=1, KEEP_FILES=DIR (keep the generated files there).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$root/bench/common.sh"
build="${1:-$root/build/release}"
pgdir="${PG_DIR:-/tmp/vantrel-bench-scale}"
repeat="${REPEAT:-5}"

bench_scale_setup "$root" "$build" "$pgdir"
admin="$bench_admin" work="$bench_work" conninfo="$bench_conninfo"
files="${KEEP_FILES:-$work/files}"
mkdir -p "$files"

bench_api_start "$build" "$admin" "$work"
token="$(bench_api_token "$build" "$admin")"
url="http://$BENCH_API_ADDRESS/api/v1/reports/generate"

hwm() { awk '/^VmHWM:/ {print int($2 / 1024)}' "/proc/$BENCH_API_PID/status"; }
rss() { awk '/^VmRSS:/ {print int($2 / 1024)}' "/proc/$BENCH_API_PID/status"; }
# generate TYPE FORMAT FILE [FROM TO]: prints "status seconds bytes".
generate() {
  local body="{\"type\":\"$1\",\"format\":\"$2\""
  [ -z "${4:-}" ] || body="$body,\"from\":\"$4\",\"to\":\"$5\""
  curl -sS -o "$3" -w '%{http_code} %{time_total} %{size_download}\n' -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' -d "$body}" "$url"
}

echo "reports: load $(cut -d' ' -f1-3 /proc/loadavg); $(psql "$conninfo" -Atc "SELECT count(*) FROM backup_job_runs") runs," \
  "$(psql "$conninfo" -Atc "SELECT count(*) FROM backup_job_runs WHERE created_at >= now() - interval '30 days'") of them in the last 30 days"
# VmHWM before is the peak of the start-up; VmRSS says what the process held just before.
before="$(hwm)"
rss_before="$(rss)"
read -r status seconds bytes <<<"$(generate monthly_backup pdf "$files/monthly.pdf")"
after="$(hwm)"
echo "monthly_backup pdf, first on a fresh process: HTTP $status, $seconds s, $bytes bytes," \
  "$(pdfinfo "$files/monthly.pdf" 2>/dev/null | awk '/^Pages:/ {print $2}') pages;" \
  "VmHWM $before MB before, $after MB after: +$((after - before)) MB (budget 2 s, 200 MB);" \
  "VmRSS $rss_before MB before, $(rss) MB after"
times=""
for _ in $(seq "$repeat"); do
  read -r status seconds bytes <<<"$(generate monthly_backup pdf "$files/monthly.pdf")"
  [ "$status" = 200 ] || echo "monthly_backup pdf answers $status" >&2
  times="$times $seconds"
done
tr ' ' '\n' <<<"$times" | sed '/^$/d' | sort -n | awk '{v[NR]=$1} END {printf "monthly_backup pdf, %d more: min %.3f s  median %.3f s  max %.3f s\n", NR, v[1], v[int((NR+1)/2)], v[NR]}'
echo "VmHWM after them $(hwm) MB, VmRSS $(rss) MB"

first="$(psql "$conninfo" -Atc "SELECT to_char(min(created_at) AT TIME ZONE 'UTC' - interval '1 minute', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') FROM backup_job_runs")"
last="$(date -u -d '+1 minute' +%Y-%m-%dT%H:%M:%SZ)"
before="$(hwm)"
read -r status seconds bytes <<<"$(generate monthly_backup pdf "$files/monthly-all.pdf" "$first" "$last")"
echo "monthly_backup pdf over all runs ($first to $last): HTTP $status, $seconds s, $bytes bytes;" \
  "VmHWM $before MB before, $(hwm) MB after"

timeout="${VANTREL_HTTP_WRITE_TIMEOUT:-60s}"
echo "every report, one request each (write time-out $timeout):"
printf '%-22s %-5s %6s %9s %11s\n' type format http seconds bytes
types="$(curl -fsS -H "Authorization: Bearer $token" "http://$BENCH_API_ADDRESS/api/v1/reports" |
  python3 -c 'import json,sys; print(" ".join(r["type"] for r in json.load(sys.stdin)["data"]))')"
for type in $types; do
  for format in json csv pdf; do
    read -r status seconds bytes <<<"$(generate "$type" "$format" "$files/$type.$format")"
    printf '%-22s %-5s %6s %9s %11s\n' "$type" "$format" "$status" "$seconds" "$bytes"
  done
done
echo "VmHWM at the end $(hwm) MB; load $(cut -d' ' -f1-3 /proc/loadavg)"
