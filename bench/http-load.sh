#!/usr/bin/env bash
# Load check of the HTTP layer: wrk with 1,000 keep-alive connections on /health/live for 30 s
# against http_bench_server, which serves the health routes through the full middleware chain.
# Prints wrk's report (requests per second, latency distribution with p99) and the server's
# thread count under load, which stays far below the number of connections.
#
# Environment: BUILD_DIR (default <repo>/build-bench), CONNECTIONS (1000), DURATION (30s),
# THREADS (4, wrk's threads).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
connections="${CONNECTIONS:-1000}"
duration="${DURATION:-30s}"
threads="${THREADS:-4}"

if ! command -v wrk >/dev/null 2>&1; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "http-load: installing wrk" >&2
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends wrk >/dev/null
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_BENCH=ON \
  -DVANTREL_TESTS=OFF >/dev/null
ninja -C "$build" http_bench_server >/dev/null

# Both ends need a descriptor per connection and then some.
ulimit -n "$(ulimit -Hn)"

out="$(mktemp)"
"$build/bin/http_bench_server" --listen 127.0.0.1:0 >"$out" &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true; rm -f "$out"' EXIT
for _ in $(seq 100); do
  [ -s "$out" ] && break
  sleep 0.1
done
address="$(head -n1 "$out")"
[ -n "$address" ] || { echo "http-load: the bench server did not start" >&2; exit 1; }

echo "http-load: $connections connections, $duration, $threads wrk threads against http://$address/health/live"
(
  sleep 10
  echo "http-load: server threads under load: $(awk '/^Threads:/ {print $2}' "/proc/$server_pid/status")"
) &
sampler_pid=$!
wrk -t "$threads" -c "$connections" -d "$duration" --latency "http://$address/health/live"
wait "$sampler_pid"

kill -TERM "$server_pid"
wait "$server_pid"
