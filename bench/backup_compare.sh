#!/usr/bin/env bash
# Side-by-side: vantrel (through `vantrel-agent backup` and `restore`), restic and borg on the same data, repository on
# local disk, encryption on; vantrel at Zstandard "fast" and at "balanced" (the level of the control plane and of every
# agent task), each into a repository of its own, restic's default, borg zstd,1.
# Measures the first backup, an unchanged second backup and a restore into an empty directory:
# wall time, throughput, peak RSS and repository size. vantrel's restore makes every file durable
# before it is renamed into place, the others leave the data in the page cache; so the script also
# times the `sync` that puts their restores on disk, and dd writing as many bytes with fdatasync
# (the disk's own floor for a restore that is on disk when it ends).
#
#   bench/backup_compare.sh [WORK_DIR]      (default /work/bench-backup; needs ~4x the data free)
#
# DATA_DIRS names the directories copied into the tree (default /usr/share /usr/include
# /usr/lib/x86_64-linux-gnu; /usr/include alone gives a few hundred MB for a quick run).
# Builds vantrel-agent and vantrel-repo in Release (build-bench/ beside the tree) unless
# VANTREL_AGENT_BIN and VANTREL_REPO_BIN point to them.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
work="${1:-/work/bench-backup}"
data_dirs="${DATA_DIRS:-/usr/share /usr/include /usr/lib/x86_64-linux-gnu}"

. "$here/bench/common.sh"
install_peers restic borgbackup time
{ read -r agent; read -r repotool; } < <(agent_binaries "$here")

# shellcheck disable=SC2086
bench_tree "$work" $data_dirs
bench_keys

# run NAME COMMAND...: wall seconds and peak RSS (MB) of the command into $results.
results="$work/results.txt"
: > "$results"
run() { timed "$work" "$@" >> "$results"; }
# synced NAME: seconds of a `sync` right after the step before (no cache drop in between).
synced() {
  local start end
  start=$(date +%s.%N)
  sync
  end=$(date +%s.%N)
  printf '%s %.2f 0\n' "$1" "$(echo "$end - $start" | bc -l)" >> "$results"
}

for level in fast balanced; do
  tool="vantrel-$level"
  "$repotool" create "$work/$tool-repo" >/dev/null
  run "$tool-first" "$agent" backup --repository "$work/$tool-repo" --path "$data" --id first --compression "$level"
  run "$tool-second" "$agent" backup --repository "$work/$tool-repo" --path "$data" --id second \
    --compression "$level" --incremental
  run "$tool-restore" "$agent" restore --repository "$work/$tool-repo" --id second --target "$work/$tool-restore"
  synced "$tool-sync"
done

restic init -q -r "$work/restic-repo"
run restic-first restic -q -r "$work/restic-repo" backup "$data"
run restic-second restic -q -r "$work/restic-repo" backup "$data"
mkdir -p "$work/restic-restore"
run restic-restore restic -q -r "$work/restic-repo" restore latest --target "$work/restic-restore"
synced restic-sync

borg init -e repokey "$work/borg-repo"
run borg-first borg create --compression zstd,1 "$work/borg-repo::first" "$data"
run borg-second borg create --compression zstd,1 "$work/borg-repo::second" "$data"
mkdir -p "$work/borg-restore"
run borg-restore bash -c "cd '$work/borg-restore' && borg extract '$work/borg-repo::second'"
synced borg-sync
# Incompressible, as this VM's disk writes runs of zeros faster than other data.
run dd bash -c "{ openssl enc -aes-256-ctr -pass pass:bench -nosalt -pbkdf2 -in /dev/zero 2>/dev/null || true; } \
  | head -c $bytes | dd of='$work/dd.out' bs=4M iflag=fullblock conv=fdatasync 2>/dev/null"
rm -f "$work/dd.out"

size() { du -sb "$1" | cut -f1; }
echo "data: $((bytes / 1048576)) MB in $files files; $(nproc) cores; $(uname -r)"
tools="vantrel-fast vantrel-balanced restic borg"
printf '%-16s %-8s %9s %9s %10s %12s\n' tool phase seconds MB/s peak_MB repo_MB
for tool in $tools; do
  repo_mb=$(( $(size "$work/$tool-repo") / 1048576 ))
  for phase in first second restore; do
    read -r _ secs rss < <(grep "^$tool-$phase " "$results")
    mbs=$(echo "$bytes / 1048576 / $secs" | bc -l)
    printf '%-16s %-8s %9.2f %9.0f %10d %12d\n' "$tool" "$phase" "$secs" "$mbs" "$rss" "$repo_mb"
  done
done
echo "restore and the sync after it (data on disk):"
for tool in $tools; do
  read -r _ secs _ < <(grep "^$tool-restore " "$results")
  read -r _ sync_s _ < <(grep "^$tool-sync " "$results")
  printf '  %-16s %6.2f s + %5.2f s = %6.2f s\n' "$tool" "$secs" "$sync_s" "$(echo "$secs + $sync_s" | bc -l)"
done
read -r _ dd_s _ < <(grep "^dd " "$results")
printf '  dd of the same %d MB with fdatasync: %.2f s\n' "$((bytes / 1048576))" "$dd_s"
# field NAME N: field N (2 seconds, 3 peak MB) of step NAME.
field() { awk -v n="$1" -v f="$2" '$1 == n {print $f}' "$results"; }
echo "against restic (time, peak memory) and dd (restore):"
for level in fast balanced; do
  tool="vantrel-$level"
  printf '  %-16s first %.2fx %.2fx, second %.2fx %.2fx, restore %.2fx of dd, peak %.2fx; repository %.2fx\n' "$tool" \
    "$(echo "$(field "$tool-first" 2) / $(field restic-first 2)" | bc -l)" \
    "$(echo "$(field "$tool-first" 3) / $(field restic-first 3)" | bc -l)" \
    "$(echo "$(field "$tool-second" 2) / $(field restic-second 2)" | bc -l)" \
    "$(echo "$(field "$tool-second" 3) / $(field restic-second 3)" | bc -l)" \
    "$(echo "$(field "$tool-restore" 2) / $(field dd 2)" | bc -l)" \
    "$(echo "$(field "$tool-restore" 3) / $(field restic-restore 3)" | bc -l)" \
    "$(echo "$(size "$work/$tool-repo") / $(size "$work/restic-repo")" | bc -l)"
done
for level in fast balanced; do
  diff -r --no-dereference "$data" "$work/vantrel-$level-restore" >/dev/null 2>&1 \
    && echo "vantrel-$level restore: identical" || echo "vantrel-$level restore: DIFFERS"
done
diff -r --no-dereference "$data" "$work/restic-restore$data" >/dev/null 2>&1 \
  && echo "restic restore: identical" || echo "restic restore: DIFFERS"
