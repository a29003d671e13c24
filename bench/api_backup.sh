#!/usr/bin/env bash
# What a backup through the control plane costs over the runner alone: the same tree as
# backup_compare.sh is backed up once by `vantrel-agent backup` (compression "balanced", the level
# the control plane uses, encryption on) and once through one Release vantrel-api (register the
# repository, create a manual job with one file-system source, run it now, poll the run until it
# ends), each into a fresh repository on the same disk with a cold page cache, on loopback only.
#
# Prints the runner's time, the API's time from "run now" to the run's end as the poll sees it,
# and within it the run's own time (its start to its end as the run records them) and the wait
# before the job loop took the run up; then the ratios against the runner (target <= 1.1).
#
#   bench/api_backup.sh [WORK_DIR]      (default /work/bench-api-backup; needs ~2x the data free)
#
# Environment: BUILD_DIR (default <repo>/build-bench; configured Release with -DVANTREL_BENCH=ON
# and built there), DATA_DIRS (directories copied into the tree, default the three of
# backup_compare.sh: /usr/share /usr/include /usr/lib/x86_64-linux-gnu), RUN_TIMEOUT (seconds a
# run may take before the script gives up, default 3600).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
work="${1:-/work/bench-api-backup}"
data_dirs="${DATA_DIRS:-/usr/share /usr/include /usr/lib/x86_64-linux-gnu}"
run_timeout="${RUN_TIMEOUT:-3600}"

. "$root/bench/common.sh"
bin="$(api_binaries "$root" "$build")"

# shellcheck disable=SC2086
bench_tree "$work" $data_dirs
bench_keys
trap 'api_stop; api_cluster_stop' EXIT

# The runner alone.
"$bin/vantrel-repo" create "$work/repo-runner" >/dev/null
cold_cache
start=$(now)
"$bin/vantrel-agent" backup --repository "$work/repo-runner" --path "$data" --id runner --compression balanced \
  >"$work/runner.log" 2>&1 || { cat "$work/runner.log" >&2; exit 1; }
runner_s=$(echo "$(now) - $start" | bc -l)

# The control plane, with the same key material.
api_cluster_start "$work/pg" "$(dirname "$bin")"
api_database bench >/dev/null
api_start "$bin" bench "$work/api.log"
"$bin/vantrel-repo" create "$work/repo-api" >/dev/null
repo_id="$(api_register_repository bench "$work/repo-api")"
job_id="$(api_create_job bench "$data" "$repo_id")"

cold_cache
start=$(now)
runs="$(api_run_job "$job_id" "$run_timeout")"
api_s=$(echo "$(now) - $start" | bc -l)
status="$(json_field "$runs" data.0.status)"
# The run's own span and the wait before the loop took it up, from the run's recorded times.
own_s="$(seconds_between "$runs" data.0.started_at data.0.completed_at)"
wait_s="$(echo "x = $api_s - $own_s; if (x < 0) x = 0; x" | bc -l)"

echo "data: $((bytes / 1048576)) MB in $files files; $(nproc) cores; load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "api run: status $status, $(json_field "$runs" data.0.bytes_processed) bytes processed"
[ "$status" = succeeded ] || echo "api-backup: the run did not succeed: $(json_field "$runs" data.0.error_message)" >&2
printf 'runner (vantrel-agent backup)        %8.2f s\n' "$runner_s"
printf 'api: run now until the run ended     %8.2f s  (%.2fx the runner)\n' "$api_s" "$(echo "$api_s / $runner_s" | bc -l)"
printf '  of which the run itself            %8.2f s  (%.2fx the runner)\n' "$own_s" "$(echo "$own_s / $runner_s" | bc -l)"
printf '  of which waiting for the job loop  %8.2f s\n' "$wait_s"
# Equal sizes show that both backups used the same compression and encryption.
printf 'repository bytes: runner %d, api %d\n' "$(du -sb "$work/repo-runner" | cut -f1)" \
  "$(du -sb "$work/repo-api" | cut -f1)"
