#!/usr/bin/env bash
# What a restore through the control plane costs over the restore runner alone, and what the file
# system's own floors are. One Release vantrel-api backs up two trees through a manual job each
# (the tree of backup_compare.sh and a small one, compression "balanced", encryption on); then, each
# step with a cold page cache:
#  - the deep pre-check (POST /api/v1/restores/validate) of both backups: its time grows with the
#    chunk count;
#  - the full backup restored by `vantrel-agent restore` from the same repository, and through the
#    API (POST /api/v1/restores, the restore loop, its executor, the runner) timed from the create
#    call until the job's end as a poll sees it; within it the create call (which runs the deep
#    pre-check), the job's own span and the wait for the restore loop;
#  - the small backup restored through the API: the peak RSS of vantrel-api during each API restore
#    (VmHWM, reset before each restore) shows whether memory grows with the backup;
#  - `cp -a` of the tree plus `sync`, dd of as many incompressible bytes with fdatasync, and restic's
#    restore of the same tree plus `sync` (vantrel's restore makes every file durable before its
#    rename; the others leave data in the page cache).
# Every restored tree is compared with its source (diff -r --no-dereference).
#
#   bench/api_restore.sh [WORK_DIR]      (default /work/bench-api-restore; needs ~4x the data free)
#
# Environment: BUILD_DIR (default <repo>/build-bench; configured Release with -DVANTREL_BENCH=ON
# and built there), DATA_DIRS (the full tree, default the three of backup_compare.sh: /usr/share
# /usr/include /usr/lib/x86_64-linux-gnu), SMALL_DIRS (the small tree, default /usr/include),
# TREE_FILES and SMALL_FILES (a generated tree of that many tiny files in place of DATA_DIRS or
# SMALL_DIRS, see tiny_tree in common.sh: restores of 86,000 and 860,000 files show whether memory
# grows with the file count), ROUNDS (runner and API restores of the full backup, alternating, default 1), RUN_TIMEOUT (seconds
# a backup or restore may take before the script gives up, default 3600), API_LOG_LEVEL (the API's
# VANTREL_LOG_LEVEL; by default its own, info, at which the engine logs a line per restored file,
# while `vantrel-agent restore` logs warnings only).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
work="${1:-/work/bench-api-restore}"
data_dirs="${DATA_DIRS:-/usr/share /usr/include /usr/lib/x86_64-linux-gnu}"
small_dirs="${SMALL_DIRS:-/usr/include}"
rounds="${ROUNDS:-1}"
run_timeout="${RUN_TIMEOUT:-3600}"

. "$root/bench/common.sh"
install_peers restic time
bin="$(api_binaries "$root" "$build")"

rm -rf "$work"
mkdir -p "$work/restores"
if [ -n "${TREE_FILES:-}" ]; then
  tiny_tree "$work/full" "$TREE_FILES"
  data_dirs="($TREE_FILES tiny files)"
else
  # shellcheck disable=SC2086
  copy_tree "$work/full" $data_dirs
fi
if [ -n "${SMALL_FILES:-}" ]; then
  tiny_tree "$work/small" "$SMALL_FILES"
  small_dirs="$SMALL_FILES tiny files"
else
  # shellcheck disable=SC2086
  copy_tree "$work/small" $small_dirs
fi
bytes=$(du -sb "$work/full" | cut -f1)
files=$(find "$work/full" -type f | wc -l)
small_bytes=$(du -sb "$work/small" | cut -f1)
small_files=$(find "$work/small" -type f | wc -l)

bench_keys
trap 'api_stop; api_cluster_stop' EXIT
api_cluster_start "$work/pg" "$(dirname "$bin")"
api_database bench >/dev/null
api_start "$bin" bench "$work/api.log" VANTREL_RESTORE_ALLOWED_ROOTS="$work/restores" \
  ${API_LOG_LEVEL:+VANTREL_LOG_LEVEL="$API_LOG_LEVEL"}

results="$work/results.txt"
: > "$results"
# note NAME VALUE...: one line of figures.
note() { echo "$*" >> "$results"; }
get() { awk -v n="$1" -v f="${2:-2}" '$1 == n {print $f}' "$results" | tail -n1; }
elapsed() { echo "$(now) - $1" | bc -l; }

# The two backups, through the API (untimed).
declare -A backup_id in_repo
for size in small full; do
  "$bin/vantrel-repo" create "$work/repo-$size" >/dev/null
  repo_id="$(api_register_repository "$size" "$work/repo-$size")"
  job_id="$(api_create_job "$size" "$work/$size" "$repo_id")"
  runs="$(api_run_job "$job_id" "$run_timeout")"
  [ "$(json_field "$runs" data.0.status)" = succeeded ] || { echo "api-restore: backup $size: $runs" >&2; exit 1; }
  list="$(api_call GET "/api/v1/backups?job_id=$job_id")"
  backup_id[$size]="$(json_field "$list" data.0.id)"
  in_repo[$size]="$(json_field "$list" data.0.backup_id_in_repository)"
  [ -n "${in_repo[$size]}" ] || { echo "api-restore: no backup for $size: $list" >&2; exit 1; }
done

# The deep pre-check of each backup.
for size in small full; do
  body="{\"backup_id\":\"${backup_id[$size]}\",\"target_path\":$(json_text "$work/restores/validate-$size")}"
  cold_cache
  { read -r secs _; read -r out; } < <(api_timed POST /api/v1/restores/validate "$body")
  [ "$(json_field "$out" data.can_proceed)" = True ] || { echo "api-restore: validate $size: $out" >&2; exit 1; }
  note "validate-$size" "$secs" "$(json_field "$out" data.report.unique_chunk_count)" \
    "$(json_field "$out" data.report.duration_seconds)"
done

# api_restore SIZE TARGET: a restore through the API, timed from the create call to its end, with
# the peak RSS of vantrel-api while it ran.
api_restore() {
  local size="$1" target="$2" job create_s secs own_s hwm before
  before=$(awk '/^VmRSS:/ {print int($2 / 1024)}' "/proc/$api_pid/status")
  local body="{\"backup_id\":\"${backup_id[$size]}\",\"target_path\":$(json_text "$target")}"
  echo 5 > "/proc/$api_pid/clear_refs"
  cold_cache
  { read -r create_s secs; read -r job; } < <(api_timed POST /api/v1/restores "$body" /api/v1/restores/%s data.status \
    "$run_timeout")
  hwm=$(awk '/^VmHWM:/ {print int($2 / 1024)}' "/proc/$api_pid/status")
  [ "$(json_field "$job" data.status)" = succeeded ] || { echo "api-restore: restore $size: $job" >&2; exit 1; }
  own_s="$(seconds_between "$job" data.started_at data.completed_at)"
  note "api-$size" "$secs" "$hwm" "$create_s" "$own_s" "$(json_field "$job" data.bytes_restored)" "$before"
}

# runner_restore SIZE TARGET: vantrel-agent restore of the same backup, with its own peak RSS.
runner_restore() {
  local line
  line="$(timed "$work" "runner-$1" "$bin/vantrel-agent" restore --repository "$work/repo-$1" --id "${in_repo[$1]}" \
    --target "$2")"
  # time(1) notes a failed command above its figure.
  if grep -q 'non-zero status\|terminated by signal' "$work/time.out"; then cat "$work/runner-$1.log" >&2; exit 1; fi
  # The runner's own span as the program reports it ("Dauer: 1m2.5s"), without the program's start.
  note $line "$(python3 -c '
import re, sys
text = re.search(r"Dauer:\s*(\S+)", open(sys.argv[1]).read()).group(1)
unit = {"h": 3600, "m": 60, "s": 1, "ms": 0.001, "µs": 1e-6, "us": 1e-6}
print(sum(float(n) * unit[u] for n, u in re.findall(r"([\d.]+)(h|ms|µs|us|m|s)", text)))' "$work/runner-$1.log")"
}

# checked NAME SOURCE TREE: compares a restored tree with its source, notes the verdict and removes
# the tree (the disk then holds one restore at a time).
checked() {
  if diff -r --no-dereference "$2" "$3" >/dev/null 2>&1; then note "tree-$1" identical; else note "tree-$1" DIFFERS; fi
  rm -rf "$3"
}

# The small one first, so that the full one cannot leave pages behind that count for it.
runner_restore small "$work/restores/runner-small"
checked runner-small "$work/small" "$work/restores/runner-small"
api_restore small "$work/restores/api-small"
checked api-small "$work/small" "$work/restores/api-small"
for _ in $(seq "$rounds"); do
  runner_restore full "$work/restores/runner-full"
  checked runner-full "$work/full" "$work/restores/runner-full"
  api_restore full "$work/restores/api-full"
  checked api-full "$work/full" "$work/restores/api-full"
done
api_rss_idle=$(awk '/^VmRSS:/ {print int($2 / 1024)}' "/proc/$api_pid/status")
api_stop

# The floors and the peer, on the full tree.
cold_cache
start=$(now)
cp -a "$work/full" "$work/restores/cp"
cp_s=$(elapsed "$start")
start=$(now)
sync
note cp "$cp_s" "$(elapsed "$start")"
checked cp "$work/full" "$work/restores/cp"
note $(timed "$work" dd bash -c "{ openssl enc -aes-256-ctr -pass pass:bench -nosalt -pbkdf2 -in /dev/zero \
  2>/dev/null || true; } | head -c $bytes | dd of='$work/dd.out' bs=4M iflag=fullblock conv=fdatasync 2>/dev/null")
rm -f "$work/dd.out"
export RESTIC_PASSWORD=bench-password
restic init -q -r "$work/restic-repo"
restic -q -r "$work/restic-repo" backup "$work/full" >/dev/null
mkdir -p "$work/restores/restic"
note $(timed "$work" restic restic -q -r "$work/restic-repo" restore latest --target "$work/restores/restic")
start=$(now)
sync
note restic-sync "$(elapsed "$start")"
checked restic "$work/full" "$work/restores/restic$work/full"

echo "full tree: $((bytes / 1048576)) MB in $files files; small tree ($small_dirs): $((small_bytes / 1048576)) MB in" \
  "$small_files files; $(nproc) cores; load at the end $(cut -d' ' -f1-3 /proc/loadavg)"
echo "deep pre-check (validate), cold cache:"
for size in small full; do
  printf '  %-6s %7d chunks  %6.2f s  (report: %.2f s)\n' "$size" "$(get "validate-$size" 3)" \
    "$(get "validate-$size")" "$(get "validate-$size" 4)"
done
printf '  per 10,000 chunks: small %.3f s, full %.3f s\n' \
  "$(echo "$(get validate-small) * 10000 / $(get validate-small 3)" | bc -l)" \
  "$(echo "$(get validate-full) * 10000 / $(get validate-full 3)" | bc -l)"
echo "restore of the full backup (cold cache; the API from the create call to the job's end):"
grep -E '^(runner|api)-full ' "$results" | while read -r name secs a b c _; do
  if [ "$name" = runner-full ]; then
    runner_s="$secs"
    runner_own="$b"
    printf '  runner (vantrel-agent restore)   %7.2f s  (its own span %.2f s)  peak %5d MB\n' "$secs" "$b" "$a"
  else
    printf '  api (create until ended)         %7.2f s  (%.2fx the runner, %.2fx its own span); create call %.2f s,' \
      "$secs" "$(echo "$secs / $runner_s" | bc -l)" "$(echo "$secs / $runner_own" | bc -l)" "$b"
    printf ' the job itself %.2f s, waiting for the loop %.2f s; vantrel-api peak %d MB\n' "$c" \
      "$(echo "x = $secs - $b - $c; if (x < 0) x = 0; x" | bc -l)" "$a"
  fi
done
printf '  cp -a + sync                     %7.2f s  (%.2f + %.2f)\n' "$(echo "$(get cp) + $(get cp 3)" | bc -l)" \
  "$(get cp)" "$(get cp 3)"
printf '  dd %d MB, fdatasync            %7.2f s\n' "$((bytes / 1048576))" "$(get dd)"
printf '  restic restore + sync            %7.2f s  (%.2f + %.2f), peak %d MB\n' \
  "$(echo "$(get restic) + $(get restic-sync)" | bc -l)" "$(get restic)" "$(get restic-sync)" "$(get restic 3)"
echo "restore of the small backup:"
printf '  runner %.2f s, peak %d MB; api %.2f s (create call %.2f s, the job itself %.2f s)\n' "$(get runner-small)" \
  "$(get runner-small 3)" "$(get api-small)" "$(get api-small 4)" "$(get api-small 5)"
printf 'peak RSS of vantrel-api during the restore: small %d MB, full %d MB (resident before: %d MB and %d MB;' \
  "$(get api-small 3)" "$(get api-full 3)" "$(get api-small 7)" "$(get api-full 7)"
printf ' after the last: %d MB)\n' "$api_rss_idle"
verdicts() { grep -E "^tree-$1 " "$results" | awk '{print $2}' | sort -u | paste -sd/; }
echo "trees: runner $(verdicts runner-full), api $(verdicts api-full), runner small $(verdicts runner-small)," \
  "api small $(verdicts api-small), cp $(verdicts cp), restic $(verdicts restic)"
