#!/usr/bin/env bash
# Peak memory of a restore against the number of files: trees of tiny files (tiny_tree in
# common.sh), each backed up and restored by `vantrel-agent` and by restic, one after the other
# with a cold page cache; prints wall time and peak RSS of every step. A restore's memory should
# stay flat with the file count; the backup's is shown beside restic's.
#
#   bench/restore_memory.sh [WORK_DIR]      (default /tmp/restore-memory-bench; removed at the end)
#
# Environment: FILE_COUNTS (default "86000 860000"), RESTIC (0 leaves restic out; default 1),
# VANTREL_AGENT_BIN and VANTREL_REPO_BIN (else built in Release in build-bench/ beside the tree).
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
work="${1:-/tmp/restore-memory-bench}"
counts="${FILE_COUNTS:-86000 860000}"
with_restic="${RESTIC:-1}"

. "$here/bench/common.sh"
install_peers restic time
{ read -r agent; read -r repotool; } < <(agent_binaries "$here")
bench_keys

rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
results="$work/results.txt"
: > "$results"
run() { timed "$work" "$@" >> "$results"; }
failed() { grep -q 'non-zero status\|terminated by signal' "$work/time.out" && { cat "$work/$1.log" >&2; exit 1; } || true; }

for n in $counts; do
  tree="$work/tree-$n"
  tiny_tree "$tree" "$n"
  "$repotool" create "$work/repo-$n" >/dev/null
  run "vantrel-backup-$n" "$agent" backup --repository "$work/repo-$n" --path "$tree" --id b --compression balanced
  failed "vantrel-backup-$n"
  run "vantrel-restore-$n" "$agent" restore --repository "$work/repo-$n" --id b --target "$work/restore-$n"
  failed "vantrel-restore-$n"
  if diff -r --no-dereference "$tree" "$work/restore-$n" >/dev/null 2>&1; then
    echo "tree-$n identical" >> "$results"
  else
    echo "tree-$n DIFFERS" >> "$results"
  fi
  rm -rf "$work/restore-$n" "$work/repo-$n"
  if [ "$with_restic" = 1 ]; then
    restic init -q -r "$work/restic-$n"
    run "restic-backup-$n" restic -q -r "$work/restic-$n" backup "$tree"
    mkdir -p "$work/restic-restore-$n"
    run "restic-restore-$n" restic -q -r "$work/restic-$n" restore latest --target "$work/restic-restore-$n"
    rm -rf "$work/restic-$n" "$work/restic-restore-$n"
  fi
  rm -rf "$tree"
done

echo "trees of tiny files; $(nproc) cores; load at the end $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-26s %9s %9s\n' step seconds "peak MB"
grep -v '^tree-' "$results" | while read -r name secs mb; do printf '%-26s %9.2f %9d\n' "$name" "$secs" "$mb"; done
grep '^tree-' "$results" | sed 's/^/restored /'
