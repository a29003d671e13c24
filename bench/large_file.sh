#!/usr/bin/env bash
# One large file of incompressible data: vantrel's backup and restore throughput, encryption on,
# against the disk's own sequential write speed (dd of incompressible data with fdatasync, same
# size, same disk), and the peak RSS of each.
#
#   bench/large_file.sh [WORK_DIR] [SIZE_MIB]     (defaults /work/bench-large, 4096; needs ~3x SIZE free)
#
# Builds bench/vantrel_bench_backup in Release (build-bench/ beside the tree) unless
# VANTREL_BENCH_BIN points to one.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
work="${1:-/work/bench-large}"
mib="${2:-4096}"
command -v /usr/bin/time >/dev/null || { apt-get update -qq >/dev/null; apt-get install -y -qq time >/dev/null; }

. "$here/bench/common.sh"
bin="$(bench_binary "$here")"

rm -rf "$work"
mkdir -p "$work/data"
# Incompressible: AES-CTR keystream from openssl is far faster than /dev/urandom. (openssl ends
# by SIGPIPE when head has enough.)
noise() {
  { openssl enc -aes-256-ctr -pass "pass:$1" -nosalt -pbkdf2 -in /dev/zero 2>/dev/null || true; } \
    | head -c "$((mib * 1048576))"
}
export -f noise
export mib
noise vantrel-bench > "$work/data/large.bin"
head -c 32 /dev/urandom > "$work/vantrel.key"
export VANTREL_BENCH_KEY_FILE="$work/vantrel.key"
bytes=$((mib * 1048576))

{
  # Incompressible data for dd too: virtual disks may store runs of zeros without writing them.
  timed "$work" dd bash -c "noise dd | dd of='$work/dd.out' bs=4M iflag=fullblock conv=fdatasync"
  rm -f "$work/dd.out"
  "$bin" create "$work/repo" >/dev/null
  timed "$work" backup "$bin" backup "$work/repo" "$work/data" large
  timed "$work" restore "$bin" restore "$work/repo" large "$work/restore"
} > "$work/results.txt"

read -r _ dd_s dd_rss < <(grep '^dd ' "$work/results.txt")
dd_mbs=$(echo "$bytes / 1048576 / $dd_s" | bc -l)
echo "file: $mib MiB incompressible; $(nproc) cores; $(uname -r)"
printf '%-8s %9s %9s %9s %10s\n' step seconds MB/s vs_dd peak_MB
for step in dd backup restore; do
  read -r _ secs rss < <(grep "^$step " "$work/results.txt")
  mbs=$(echo "$bytes / 1048576 / $secs" | bc -l)
  printf '%-8s %9.2f %9.0f %9.2f %10d\n' "$step" "$secs" "$mbs" "$(echo "$mbs / $dd_mbs" | bc -l)" "$rss"
done
cmp -s "$work/data/large.bin" "$work/restore/large.bin" && echo "restore: identical" || echo "restore: DIFFERS"
