#!/usr/bin/env bash
# What the control plane's verification costs beside the floors and the peers, on the tree of
# backup_compare.sh backed up once through one Release vantrel-api (as api_backup.sh does:
# compression "balanced", encryption on), each step with a cold page cache:
#
#   chunk integrity  a "chunk_integrity" verification of the backup through the API (create it,
#                    poll it to its end) against sha256sum over its chunk files on 8 processes
#                    (find ... -print0 | xargs -0 -P8 sha256sum: the floor of a format with one
#                    file per chunk) and `restic check --read-data` of restic's repository of the
#                    same tree; `borg check --verify-data` beside them.
#   restore test     a "restore_test" verification through the API against `vantrel-agent restore`
#                    of the same backup plus one read of the restored bytes (find | xargs cat);
#                    `restic restore --verify` beside it.
#   assurance score  GET /api/v1/backups/{id}/assurance on random backups of a second database
#                    seeded with bench/jobs/seed.sql and bench/verification/seed.sql (100,000
#                    backups, 1,000,000 runs), with wrk: p50/p95/p99 per number of clients;
#                    PostgreSQL with fsync and synchronous commits (the route writes the score).
#
# For a verification the script prints the time from its creation to its end (the job's recorded
# times) and, within it, the job's own span (its start to its end as the job records them; the ratios use
# this one), the wait before the verification loop took it up, and the span of the check's own
# report (for a restore test: the restore and the comparison, without the removal of the scratch
# directory that ends the job). The plain restore's tree is removed with rm -rf and timed too.
# A restore test's span is also split by the API's log lines into its steps: the wait for the
# loop, the preparation (repository, manifest, free space), the restore, the comparison, and the
# removal of the scratch directory with the recording of the outcome.
#
#   bench/verification.sh [WORK_DIR]      (default /work/bench-verification; needs ~2x the data free
#                                         beside the tree, which is hard-linked where it can be)
#
# A small tree of many files (about 110 MB in 6,700 files), the restore test alone:
#   DATA_DIRS="/usr/include/node /usr/share/vim /usr/include/llvm-14 /usr/include/linux" STEPS=restore \
#     bench/verification.sh /tmp/bench-verification-small
#
# Environment: BUILD_DIR (default <repo>/build-bench; configured Release with -DVANTREL_BENCH=ON
# and built there), API_BIN_DIR (a directory of prebuilt vantrel-api, vantrel-agent and vantrel-repo
# to run instead of BUILD_DIR's, for a comparison of two builds), DATA_DIRS (default the three of backup_compare.sh: /usr/share /usr/include
# /usr/lib/x86_64-linux-gnu), RUN_TIMEOUT (seconds a backup or a verification may take, default
# 3600), ASSURANCE_CLIENTS (default "1 8"), ASSURANCE_DURATION (wrk's time per client count,
# default 20s), STEPS (default "integrity restore assurance": the parts to run; seeding the
# database for the assurance route takes a few minutes and about 1.5 GB),
# DB_DURABLE=0 (time the route without fsync, as the test cluster runs).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
work="${1:-/work/bench-verification}"
data_dirs="${DATA_DIRS:-/usr/share /usr/include /usr/lib/x86_64-linux-gnu}"
run_timeout="${RUN_TIMEOUT:-3600}"
clients="${ASSURANCE_CLIENTS:-1 8}"
steps=" ${STEPS:-integrity restore assurance} "
step() { [[ "$steps" == *" $1 "* ]]; }
duration="${ASSURANCE_DURATION:-20s}"
PGBIN="${PGBIN:-/usr/lib/postgresql/15/bin}"

. "$root/bench/common.sh"
install_peers restic borgbackup time rsync wrk bc
bin="${API_BIN_DIR:-$(api_binaries "$root" "$build")}"

# shellcheck disable=SC2086
bench_tree "$work" --link $data_dirs
bench_keys

cleanup() { api_stop; api_cluster_stop; }
trap cleanup EXIT

load() { cut -d' ' -f1 /proc/loadavg; }
results="$work/results.txt"
: > "$results"
# record NAME SECONDS [TEXT]: one line of the results, with the load average of the moment.
record() { printf '%s %.2f %s %s\n' "$1" "$2" "$(load)" "${3:-}" >> "$results"; }
# run NAME COMMAND...: a peer with a cold page cache (timed of common.sh).
run() {
  local line
  line="$(timed "$work" "$@")"
  record "$1" "$(cut -d' ' -f2 <<<"$line")" "peak_MB=$(cut -d' ' -f3 <<<"$line")"
}
# value NAME [FIELD]: field 2 (seconds) or FIELD of step NAME.
value() { awk -v n="$1" -v f="${2:-2}" '$1 == n {print $f}' "$results"; }
ratio() { printf '%.2f' "$(echo "$1 / $2" | bc -l)"; }

# The backup through the control plane; the restore-test scratch directories on the same disk.
api_cluster_start "$work/pg" "$build"
api_database bench >/dev/null
mkdir -p "$work/scratch"
api_start "$bin" bench "$work/api.log" TMPDIR="$work/scratch"
"$bin/vantrel-repo" create "$work/repo-api" >/dev/null
runs="$(api_file_backup "$work/repo-api" "$data" "$run_timeout")"
[ "$(json_field "$runs" data.0.status)" = succeeded ] || {
  echo "verification: the backup run did not succeed: $(json_field "$runs" data.0.error_message)" >&2; exit 1; }
run_id="$(json_field "$runs" data.0.id)"
read -r backup_id backup_in_repo < <("$PGBIN/psql" -X -A -t -F ' ' -d "$api_pg_admin dbname=bench" \
  -c "SELECT id, backup_id_in_repository FROM backups WHERE job_run_id = '$run_id'")
[ -n "$backup_in_repo" ] || { echo "verification: no backup recorded for run $run_id" >&2; exit 1; }
chunk_files=$(find "$work/repo-api/chunks" -type f | wc -l)
chunk_bytes=$(du -sb "$work/repo-api/chunks" | cut -f1)

# The peers' repositories of the same tree (restic's default, borg zstd,1 as in backup_compare.sh).
restic init -q -r "$work/restic-repo"
restic -q -r "$work/restic-repo" backup "$data" >"$work/restic-backup.log" 2>&1
if step integrity; then
  borg init -e repokey "$work/borg-repo" 2>"$work/borg-init.log"
  borg create --compression zstd,1 "$work/borg-repo::first" "$data" >"$work/borg-backup.log" 2>&1
fi

# verify_via_api NAME TYPE: one verification of the backup, from its creation to its end.
verify_via_api() {
  local name="$1" type="$2" reply id
  cold_cache
  reply="$(api_call POST /api/v1/verification "{\"backup_id\":\"$backup_id\",\"verification_type\":\"$type\"}")"
  id="$(json_field "$reply" data.id)"
  [ -n "$id" ] || { echo "verification: creating the $type verification failed: $reply" >&2; exit 1; }
  reply="$(api_poll "/api/v1/verification/$id" data.status "$run_timeout" completed failed cancelled)"
  # From the job's own times: after a cache drop the polling client's start-up alone (Python
  # reading its modules from the disk) can take seconds on a busy machine.
  record "$name" "$(seconds_between "$reply" data.started_at data.completed_at)" \
    "status=$(json_field "$reply" data.status) result=$(json_field "$reply" data.result)"
  record "$name-total" "$(seconds_between "$reply" data.created_at data.completed_at)"
  record "$name-wait" "$(seconds_between "$reply" data.created_at data.started_at)"
  printf '%s\n' "$reply" > "$work/$name.json"
  [ "$type" = restore_test ] && trace_restore_test "$name" "$reply"
  # The check's own report times the check alone; for a restore test that is the restore and the
  # comparison, without the removal of the scratch directory that follows within the job.
  reply="$(api_call GET "/api/v1/verification/$id/results")"
  printf '%s\n' "$reply" > "$work/$name-results.json"
  record "$name-report" "$(json_field "$reply" data.report.duration_seconds)"
}

# trace_restore_test NAME REPLY: the steps of the restore test (its only one in the API's log) by the
# times of the job and of the log lines that end each step.
trace_restore_test() {
  local steps
  steps="$(python3 - "$work/api.log" "$2" <<'PY'
import datetime, json, sys
def at(text):
    text = text.rstrip("Z")
    whole, _, frac = text.partition(".")
    t = datetime.datetime.fromisoformat(whole).replace(tzinfo=datetime.timezone.utc)
    return t.timestamp() + (float("0." + frac) if frac else 0.0)
job = json.loads(sys.argv[2])["data"]
marks = {}
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    if '"restore-test"' not in line:
        continue
    rec = json.loads(line)
    if rec.get("component") == "restore-test":
        marks[rec["msg"]] = at(rec["time"])
started = at(job["started_at"])
restore_start = marks.get("wiederherstellung gestartet", started)
restore_end = marks.get("wiederherstellung abgeschlossen", restore_start)
compared = marks.get("wiederherstellungstest bestanden", marks.get("wiederherstellungstest NICHT bestanden", restore_end))
print(f"prepare {restore_start - started:.3f}")
print(f"restore {restore_end - restore_start:.3f}")
print(f"compare {compared - restore_end:.3f}")
print(f"cleanup {at(job['completed_at']) - compared:.3f}")
PY
)" || return 0
  while read -r part secs; do record "$1-$part" "$secs"; done <<<"$steps"
}

# Chunk integrity.
if step integrity; then
  verify_via_api api-integrity chunk_integrity
  run sha256sum-p8 bash -c "find '$work/repo-api/chunks' -type f -print0 | xargs -0 -P8 sha256sum"
  run restic-check restic -r "$work/restic-repo" check --read-data
  run borg-check borg check --verify-data "$work/borg-repo"
fi
rm -rf "$work/borg-repo"

# Restore test.
if step restore; then
  verify_via_api api-restore-test restore_test
  cold_cache
  start=$(now)
  "$bin/vantrel-agent" restore --repository "$work/repo-api" --id "$backup_in_repo" --target "$work/plain-restore" \
    >"$work/plain-restore.log" 2>&1 || { cat "$work/plain-restore.log" >&2; exit 1; }
  middle=$(now)
  find "$work/plain-restore" -type f -print0 | xargs -0 cat >/dev/null
  end=$(now)
  record plain-restore "$(echo "$middle - $start" | bc -l)"
  record plain-read "$(echo "$end - $middle" | bc -l)"
  record plain-restore-read "$(echo "$end - $start" | bc -l)"
  start=$(now)
  rm -rf "$work/plain-restore"
  record plain-remove "$(echo "$(now) - $start" | bc -l)"
  mkdir -p "$work/restic-restore"
  run restic-restore-verify restic -q -r "$work/restic-repo" restore latest --target "$work/restic-restore" --verify
  rm -rf "$work/restic-restore"
fi
left=$(find "$work/scratch" -mindepth 1 -maxdepth 1 | wc -l)

echo "data: $((bytes / 1048576)) MB in $files files; backup $backup_in_repo: $chunk_files chunk files," \
  "$((chunk_bytes / 1048576)) MB; $(nproc) cores; $(uname -r)"
echo "uptime at the end: $(uptime)"
printf '%-34s %9s %6s  %s\n' step seconds load notes
while read -r name secs ld notes; do
  printf '%-34s %9.2f %6s  %s\n' "$name" "$secs" "$ld" "$notes"
done < "$results"
if step integrity; then
  echo "chunk integrity (the job's own span):"
  printf '  %.2fx sha256sum -P8 (target <= 1.1), %.2fx restic check --read-data (target <= 1.3), %.2fx borg check --verify-data\n' \
    "$(ratio "$(value api-integrity)" "$(value sha256sum-p8)")" "$(ratio "$(value api-integrity)" "$(value restic-check)")" \
    "$(ratio "$(value api-integrity)" "$(value borg-check)")"
  printf '  from its creation to its end: %.2fx sha256sum -P8, %.2fx restic check --read-data\n' \
    "$(ratio "$(value api-integrity-total)" "$(value sha256sum-p8)")" \
    "$(ratio "$(value api-integrity-total)" "$(value restic-check)")"
fi
if step restore; then
  echo "restore test (the job's own span):"
  printf '  %.2fx vantrel-agent restore plus one read (target <= 1.3), %.2fx restic restore --verify\n' \
    "$(ratio "$(value api-restore-test)" "$(value plain-restore-read)")" \
    "$(ratio "$(value api-restore-test)" "$(value restic-restore-verify)")"
  printf '  from its creation to its end: %.2fx vantrel-agent restore plus one read\n' \
    "$(ratio "$(value api-restore-test-total)" "$(value plain-restore-read)")"
  printf '  restore and comparison alone (its report, without the scratch removal): %.2fx\n' \
    "$(ratio "$(value api-restore-test-report)" "$(value plain-restore-read)")"
  printf '  the job against the plain restore, the read and rm -rf of the restored tree: %.2fx\n' \
    "$(ratio "$(value api-restore-test)" "$(echo "$(value plain-restore-read) + $(value plain-remove)" | bc -l)")"
fi
echo "scratch entries left after the restore test: $left"

step assurance || exit 0

# The assurance score route on a seeded history, on a second vantrel-api.
api_stop
conninfo="$(api_database seeded)"
echo "verification: seeding 100,000 backups and 1,000,000 runs (about two minutes)" >&2
"$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 -d "$conninfo" -f "$root/bench/jobs/seed.sql"
"$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 -d "$conninfo" -f "$root/bench/verification/seed.sql"
"$PGBIN/psql" -X -q -d "$conninfo" -c "VACUUM ANALYZE"
# The test cluster runs without durability; the route writes the score on every call, so it is
# timed with the durability of a real installation unless DB_DURABLE=0.
if [ "${DB_DURABLE:-1}" != 0 ]; then
  "$PGBIN/psql" -X -q -d "$api_pg_admin" -c "ALTER SYSTEM SET fsync = on" -c "ALTER SYSTEM SET synchronous_commit = on" \
    -c "ALTER SYSTEM SET full_page_writes = on" -c "SELECT pg_reload_conf()" >/dev/null
fi
# Warnings only, so that no access line per request is written while wrk measures; every client
# comes from 127.0.0.1, so the per-address request budget is lifted.
api_start "$bin" seeded "$work/api-seeded.log" VANTREL_LOG_LEVEL=warn VANTREL_HTTP_REQUESTS_PER_MINUTE=1000000000
# 2,000 random backups, each request one of them.
{
  echo "ids = {"
  "$PGBIN/psql" -X -A -t -d "$conninfo" -c "SELECT '\"' || id || '\",' FROM backups ORDER BY random() LIMIT 2000"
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
sample="$("$PGBIN/psql" -X -A -t -d "$conninfo" -c "SELECT id FROM backups WHERE classification = 'recoverable' LIMIT 1")"
status="$(curl -s -o "$work/assurance-sample.json" -w '%{http_code}' -H "Authorization: Bearer $api_token" \
  "$api_base/api/v1/backups/$sample/assurance")"
counts="$("$PGBIN/psql" -X -A -t -F ' ' -d "$conninfo" \
  -c "SELECT (SELECT count(*) FROM backups), (SELECT count(*) FROM backup_job_runs)")"
echo "assurance score route: ${counts% *} backups, ${counts#* } runs; a sample answers $status"
printf '%-8s %10s %9s %9s %9s %9s %8s %9s %6s\n' clients req_per_s p50_ms p95_ms p99_ms max_ms non_2xx requests load
for c in $clients; do
  # The pool's connections start cold; the same load for 5 s lets each serve before timing.
  wrk -t "$c" -c "$c" -d 5s -s "$work/assurance.lua" -H "Authorization: Bearer $api_token" "$api_base" >/dev/null
  line="$(wrk -t "$c" -c "$c" -d "$duration" -s "$work/assurance.lua" -H "Authorization: Bearer $api_token" \
    "$api_base" | tail -n1)"
  read -r rps p50 p95 p99 max non2xx total <<<"$line"
  printf '%-8s %10s %9s %9s %9s %9s %8s %9s %6s\n' "$c" "$rps" "$p50" "$p95" "$p99" "$max" "$non2xx" "$total" "$(load)"
done
