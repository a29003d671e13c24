#!/usr/bin/env bash
# Proxmox VE guest archives: one file of incompressible data (a stand-in for a vzdump archive),
# read and backed up four ways in one run, each with a cold page cache:
#   ssh-cat      `ssh -p PORT 127.0.0.1 cat FILE > /dev/null` against a private sshd on loopback
#   ssh-read     the same file through vantrel's SSH archive transport (libssh), read to the end
#   guest        a guest backup through the local archive transport: a fake Proxmox VE server whose
#                vzdump hard-links the file into its storage, the provider's OpenDisk, and the
#                engine's backup of configuration and disk image into a fresh repository
#   agent        `vantrel-agent backup` of the same file into a fresh repository
# Both backups encrypt and use compression "balanced" (the default of the agent and of the backup
# executor). Prints wall time, throughput and peak RSS of each, and the ratios against the
# targets: ssh-read >= 0.8x the throughput of ssh-cat; guest <= 1.25x the time of agent; peak RSS
# of ssh-read and guest < 300 MB.
#
#   SIZE=4G bench/guest_stream.sh [WORK_DIR]   (defaults: SIZE 4G, /work/bench-guest; needs ~3x SIZE free)
#
# Environment: BUILD_DIR (default build-bench/ beside the tree; configured Release with
# -DVANTREL_BENCH=ON and built there).
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
work="${1:-/work/bench-guest}"
size="${SIZE:-4G}"
bytes=$(numfmt --from=iec "$size")
build="${BUILD_DIR:-$here/../build-bench}"
command -v /usr/bin/time >/dev/null || { apt-get update -qq >/dev/null; apt-get install -y -qq time >/dev/null; }

. "$here/bench/common.sh"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_BENCH=ON -DVANTREL_TESTS=OFF >/dev/null
ninja -C "$build" vantrel_bench_guest vantrel-agent vantrel-repo >/dev/null
bin="$build/bin"

rm -rf "$work"
mkdir -p "$work/data" "$work/store/dump"
chmod 755 "$work"
# Incompressible: AES-CTR keystream (openssl ends by SIGPIPE when head has enough).
{ openssl enc -aes-256-ctr -pass pass:vantrel-guest -nosalt -pbkdf2 -in /dev/zero 2>/dev/null || true; } \
  | head -c "$bytes" > "$work/data/archive.vma"
head -c 32 /dev/urandom > "$work/vantrel.key"
export VANTREL_BENCH_KEY_FILE="$work/vantrel.key"
VANTREL_ENCRYPTION_KEYS="v1:$(base64 -w0 < "$work/vantrel.key")"
export VANTREL_ENCRYPTION_KEYS

# A private sshd on loopback with its own host key and one client key (as testing/sshd_fixture).
ssh-keygen -q -t ed25519 -N '' -C host -f "$work/host_key"
ssh-keygen -q -t ed25519 -N '' -C client -f "$work/client_key"
cp "$work/client_key.pub" "$work/authorized_keys"
chmod 600 "$work/authorized_keys"
fingerprint=$(ssh-keygen -l -E sha256 -f "$work/host_key.pub" | awk '{print $2}')
mkdir -p /run/sshd
# A free port below the kernel's range for outgoing connections.
port=0
for _ in $(seq 50); do
  p=$(shuf -i 10000-30000 -n 1)
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then port=$p; break; fi
done
[ "$port" -ne 0 ] || { echo "no free port" >&2; exit 1; }
cat > "$work/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $work/host_key
AuthorizedKeysFile $work/authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
StrictModes no
UsePAM no
PermitRootLogin prohibit-password
PidFile $work/sshd.pid
LogLevel ERROR
EOF
/usr/sbin/sshd -D -f "$work/sshd_config" -E "$work/sshd.log" &
sshd_pid=$!
trap 'kill "$sshd_pid" 2>/dev/null || true' EXIT
for _ in $(seq 200); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  kill -0 "$sshd_pid" 2>/dev/null || { echo "sshd ended: $(cat "$work/sshd.log")" >&2; exit 1; }
  sleep 0.05
done

file="$work/data/archive.vma"
results="$work/results.txt"
: > "$results"
{
  timed "$work" ssh-cat bash -c "ssh -p $port -i '$work/client_key' -o BatchMode=yes -o StrictHostKeyChecking=no \
    -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR 127.0.0.1 cat '$file' > /dev/null"
  timed "$work" ssh-read "$bin/vantrel_bench_guest" ssh-read "$port" "$work/client_key" "$fingerprint" "$work/data" \
    archive.vma
  "$bin/vantrel-repo" create "$work/guest-repo" >/dev/null
  timed "$work" guest "$bin/vantrel_bench_guest" guest-backup "$work/guest-repo" "$work/store" "$file"
  "$bin/vantrel-repo" create "$work/agent-repo" >/dev/null
  timed "$work" agent "$bin/vantrel-agent" backup --repository "$work/agent-repo" --path "$work/data" --id file
} >> "$results"
# ssh-cat's peak RSS is the largest process of its tree: the ssh client.
grep -q "bytes=$bytes" "$work/ssh-read.log" || { echo "ssh-read: wrong length: $(cat "$work/ssh-read.log")" >&2; exit 1; }
# The guest backup reads the archive and the small configuration document.
guest_read=$(sed -n 's/.* bytes=\([0-9]*\).*/\1/p' "$work/guest.log")
[ "${guest_read:-0}" -gt "$bytes" ] || { echo "guest: short: $(cat "$work/guest.log")" >&2; exit 1; }

field() { awk -v n="$1" -v f="$2" '$1 == n { print $f }' "$results"; }
mbs() { echo "$bytes / 1048576 / $1" | bc -l; }
echo "file: $((bytes / 1048576)) MiB incompressible; $(nproc) cores; $(uname -r); $(ssh -V 2>&1 | cut -d, -f1)"
printf '%-9s %9s %9s %9s\n' step seconds MiB/s peak_MB
for step in ssh-cat ssh-read guest agent; do
  s=$(field "$step" 2)
  printf '%-9s %9.2f %9.0f %9d\n' "$step" "$s" "$(mbs "$s")" "$(field "$step" 3)"
done
read_ratio=$(echo "$(field ssh-cat 2) / $(field ssh-read 2)" | bc -l)
guest_ratio=$(echo "$(field guest 2) / $(field agent 2)" | bc -l)
verdict() { if [ "$(echo "$1" | bc -l)" = 1 ]; then echo met; else echo MISSED; fi; }
printf 'ssh-read throughput / ssh-cat throughput: %.2f (target >= 0.80: %s)\n' "$read_ratio" \
  "$(verdict "$read_ratio >= 0.8")"
printf 'guest time / agent time:                  %.2f (target <= 1.25: %s)\n' "$guest_ratio" \
  "$(verdict "$guest_ratio <= 1.25")"
printf 'peak RSS ssh-read %d MB, guest %d MB   (target < 300 MB: %s)\n' "$(field ssh-read 3)" "$(field guest 3)" \
  "$(verdict "$(field ssh-read 3) < 300 && $(field guest 3) < 300")"
