#!/usr/bin/env bash
# Side-by-side: the same keep rule applied to the same history by vantrel, restic and borg.
# The history: BACKUPS backups (default 30) of the tree of backup_compare.sh, about CHANGE_PERCENT
# (default 2) % of its files changed between two backups, taken in turn by `vantrel-agent backup`
# (compression "balanced", incremental after the first), `restic backup` and `borg create`
# (zstd,1), each tool into a repository of its own on the same disk, encryption on. Then "keep
# the last KEEP" (default 10; 20 of 30 deleted), which needs no backdated backups:
#   vantrel  POST /api/v1/repositories/{id}/retention/apply on one Release vantrel-api (the
#            repository registered, a policy with keep_last; the route plans, deletes and prunes
#            under the write lock and mirrors the deletions); the preview before it is not timed
#   restic   restic forget --keep-last KEEP --prune
#   borg     borg prune --keep-last KEEP, then borg compact (the two timed together)
# each with a cold page cache. Prints the times, the ratio against restic (target <= 0.5), the
# space each freed (du before and after) and whether all three kept the same backups.
#
#   bench/retention_compare.sh [WORK_DIR]     (default /work/bench-retention; ~4x the data free)
#
# Environment: BUILD_DIR (default <repo>/build-bench; configured Release with -DVANTREL_BENCH=ON
# and built there), DATA_DIRS (default /usr/share /usr/include /usr/lib/x86_64-linux-gnu;
# /usr/include alone for a quick run), BACKUPS, KEEP, CHANGE_PERCENT.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
work="${1:-/work/bench-retention}"
data_dirs="${DATA_DIRS:-/usr/share /usr/include /usr/lib/x86_64-linux-gnu}"
backups="${BACKUPS:-30}"
keep="${KEEP:-10}"
change_percent="${CHANGE_PERCENT:-2}"

. "$root/bench/common.sh"
install_peers restic borgbackup time curl
bin="$(api_binaries "$root" "$build")"

# A copy, not links: the benchmark changes files of the tree.
# shellcheck disable=SC2086
bench_tree "$work" $data_dirs
bench_keys
# restic's temporary packs go beside the repositories, not to a small /tmp.
mkdir -p "$work/tmp"
export TMPDIR="$work/tmp"
trap 'api_stop; api_cluster_stop' EXIT

# change K: rewrites the files picked for step K (the same pick for every tool): a block in the
# middle of the file is overwritten, so size and most of the content stay and mtime moves.
change() {
  python3 - "$data" "$1" "$change_percent" <<'PY'
import os, sys, zlib
root, step, pct = sys.argv[1], sys.argv[2], float(sys.argv[3])
for d, _, names in os.walk(root):
    for n in names:
        p = os.path.join(d, n)
        if os.path.islink(p) or not os.path.isfile(p):
            continue
        if zlib.crc32(f"{step}:{p}".encode()) % 10000 >= pct * 100:
            continue
        size = os.path.getsize(p)
        with open(p, "r+b") as f:
            f.seek(size // 2)
            f.write(f"vantrel-bench step {step} {p}\n".encode())
PY
}

"$bin/vantrel-repo" create "$work/vantrel-repo" >/dev/null
restic init -q -r "$work/restic-repo"
borg init -e repokey "$work/borg-repo"
for k in $(seq -w 1 "$backups"); do
  incremental=()
  if [ "$k" -gt 1 ]; then
    change "$k"
    incremental=(--incremental)
  fi
  "$bin/vantrel-agent" backup --repository "$work/vantrel-repo" --path "$data" --id "b$k" --compression balanced \
    "${incremental[@]}" >>"$work/history-vantrel.log" 2>&1
  restic -q -r "$work/restic-repo" backup --tag "b$k" "$data" >>"$work/history-restic.log" 2>&1
  borg create --compression zstd,1 "$work/borg-repo::b$k" "$data" >>"$work/history-borg.log" 2>&1
done

size() { du -sb "$1" | cut -f1; }
declare -A before
for tool in vantrel restic borg; do before[$tool]=$(size "$work/$tool-repo"); done

# vantrel through the API: the repository registered, the policy made, the plan previewed for its
# count, then the timed application.
api_cluster_start "$work/pg" "$build"
api_database bench >/dev/null
api_start "$bin" bench "$work/api.log"
repo="$(api_call POST /api/v1/repositories "{\"name\":\"bench\",\"location\":$(json_text "$work/vantrel-repo")}")"
repo_id="$(json_field "$repo" data.id)"
[ -n "$repo_id" ] || { echo "retention-compare: registration failed: $repo" >&2; exit 1; }
policy="$(api_call POST /api/v1/retention-policies "{\"name\":\"letzte $keep\",\"keep_last\":$keep}")"
policy_id="$(json_field "$policy" data.policy.id)"
[ -n "$policy_id" ] || { echo "retention-compare: policy failed: $policy" >&2; exit 1; }
preview="$(api_call POST "/api/v1/repositories/$repo_id/retention/preview" "{\"policy_id\":\"$policy_id\"}")"
deletable="$(json_field "$preview" data.plan.deletable_count)"
[ -n "$deletable" ] || { echo "retention-compare: preview failed: $preview" >&2; exit 1; }

results="$work/results.txt"
: > "$results"
timed "$work" vantrel curl -sS -o "$work/apply.json" -X POST -H "Content-Type: application/json" \
  -H "Authorization: Bearer $api_token" \
  --data-binary "{\"policy_id\":\"$policy_id\",\"confirm_deletion\":\"$deletable\"}" \
  "$api_base/api/v1/repositories/$repo_id/retention/apply" >> "$results"
apply="$(cat "$work/apply.json")"
# The program's peak over its life (start, preview and application), not curl's.
api_peak_mb=$(awk '/^VmHWM:/ {print int($2 / 1024)}' "/proc/$api_pid/status")
api_stop
api_cluster_stop
timed "$work" restic restic -q -r "$work/restic-repo" forget --keep-last "$keep" --prune >> "$results"
timed "$work" borg-prune borg prune --keep-last "$keep" "$work/borg-repo" >> "$results"
timed "$work" borg-compact borg compact "$work/borg-repo" >> "$results"

declare -A after
for tool in vantrel restic borg; do after[$tool]=$(size "$work/$tool-repo"); done
# words: the lines of standard input sorted, on one line.
words() { sort | paste -sd' ' -; }
kept_vantrel="$(ls "$work/vantrel-repo/manifests" | sed -n 's/\.manifest\.json$//p' | words)"
kept_restic="$(restic -q -r "$work/restic-repo" snapshots --json \
  | python3 -c 'import json,sys; print("\n".join(t for s in json.load(sys.stdin) for t in s.get("tags") or []))' | words)"
kept_borg="$(borg list --short "$work/borg-repo" | words)"

field() { awk -v n="$1" -v f="$2" '$1 == n {print $f}' "$results"; }
borg_s=$(echo "$(field borg-prune 2) + $(field borg-compact 2)" | bc -l)
echo "data: $((bytes / 1048576)) MB in $files files; $backups backups, ~$change_percent % of the files changed" \
  "between two; keep the last $keep; $(nproc) cores; load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "vantrel apply: $(json_field "$apply" data.summary)"
printf '%-8s %9s %9s %12s %12s %12s\n' tool seconds peak_MB before_MB after_MB freed_MB
for tool in vantrel restic borg; do
  if [ "$tool" = borg ]; then secs=$borg_s; rss=$(field borg-prune 3); rss2=$(field borg-compact 3)
    [ "$rss2" -gt "$rss" ] && rss=$rss2
  elif [ "$tool" = vantrel ]; then secs=$(field vantrel 2); rss=$api_peak_mb
  else secs=$(field "$tool" 2); rss=$(field "$tool" 3); fi
  printf '%-8s %9.2f %9d %12d %12d %12d\n' "$tool" "$secs" "$rss" $((before[$tool] / 1048576)) \
    $((after[$tool] / 1048576)) $(((before[$tool] - after[$tool]) / 1048576))
done
printf '  vantrel: the apply request as curl sees it, peak of vantrel-api; borg: prune %.2f s, compact %.2f s\n' \
  "$(field borg-prune 2)" "$(field borg-compact 2)"
printf 'vantrel against restic: %.2fx the time (target <= 0.5); against borg %.2fx\n' \
  "$(echo "$(field vantrel 2) / $(field restic 2)" | bc -l)" "$(echo "$(field vantrel 2) / $borg_s" | bc -l)"
printf 'vantrel reports %s bytes freed in %s chunks\n' "$(json_field "$apply" data.result.bytes_freed)" \
  "$(json_field "$apply" data.result.chunks_removed)"
echo "kept: vantrel $kept_vantrel"
echo "      restic  $kept_restic"
echo "      borg    $kept_borg"
if [ "$kept_vantrel" = "$kept_restic" ] && [ "$kept_restic" = "$kept_borg" ]; then
  echo "all three kept the same backups"
else
  echo "the kept backups DIFFER"
fi
