#!/usr/bin/env bash
# Times the read routes behind the operators' overview on a seeded history: a Release vantrel-api
# on a throw-away cluster holding seed.sql (1,000 jobs, 1,000,000 runs, 100,000 backups) answers
# GET /api/v1/dashboard, GET /api/v1/backups and GET /api/v1/jobs/{id}/runs to wrk with 20
# concurrent keep-alive clients. Prints requests per second, p50/p95/p99 in ms and the count of
# non-2xx answers per route; the budget is a p95 of 100 ms.
#
#   bench/jobs/http-reads.sh [BUILD_DIR]
#
# BUILD_DIR (default <repo>/build/release) is configured as Release and vantrel-api,
# vantrel-migrate and vantrel-admin are built there. Environment: CONNECTIONS (20), DURATION
# (30s), WARMUP (5s of the same load before each route is timed), THREADS (4, wrk's threads), PG_DIR (cluster directory, default a new one under /tmp),
# KEEP_CLUSTER=1 (leave the seeded cluster running for reads.sh and EXPLAIN; its conninfo is
# printed at the end).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build/release}"
connections="${CONNECTIONS:-20}"
duration="${DURATION:-30s}"
warmup="${WARMUP:-5s}"
threads="${THREADS:-4}"
pgdir="${PG_DIR:-$(mktemp -d /tmp/vantrel-http-reads-XXXXXX)}"

if ! command -v wrk >/dev/null 2>&1; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "http-reads: installing wrk" >&2
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends wrk >/dev/null
fi

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=OFF >/dev/null
fi
ninja -C "$build" vantrel-api vantrel-migrate vantrel-admin >/dev/null

admin_conninfo="$("$root/testing/pg-harness" start "$pgdir" "$build")"
work="$(mktemp -d)"
api_pid=""
cleanup() {
  if [ -n "$api_pid" ]; then kill -TERM "$api_pid" 2>/dev/null && wait "$api_pid" 2>/dev/null || true; fi
  if [ "${KEEP_CLUSTER:-0}" = 1 ]; then
    echo "http-reads: the seeded database stays: $conninfo" >&2
  else
    "$root/testing/pg-harness" stop "$pgdir" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The later dbname of a conninfo wins.
conninfo="$admin_conninfo dbname=vantrel_bench"
port="$(sed -n 's/.*port=\([0-9]*\).*/\1/p' <<<"$admin_conninfo")"
psql "$admin_conninfo" -q -c "CREATE DATABASE vantrel_bench TEMPLATE vantrel_template"
echo "http-reads: seeding (about a minute)" >&2
psql "$conninfo" -q -v ON_ERROR_STOP=1 -f "$here/seed.sql"
psql "$conninfo" -q -c "VACUUM ANALYZE"

password="bench-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
printf '%s\n' "$password" | "$build/bin/vantrel-admin" create-admin --username bench -database "$conninfo" >/dev/null

api_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
address="127.0.0.1:$api_port"
# The per-address request budget is out of reach: every client of the bench comes from 127.0.0.1. Warnings
# only, so that no access line per request is written while wrk measures.
env -i PATH="$PATH" VANTREL_ENV=development VANTREL_LOG_FORMAT=json VANTREL_LOG_LEVEL=warn \
  VANTREL_DB_HOST=127.0.0.1 VANTREL_DB_PORT="$port" VANTREL_DB_USER=postgres VANTREL_DB_PASSWORD=unbenutzt \
  VANTREL_DB_NAME=vantrel_bench VANTREL_DB_SSLMODE=disable VANTREL_HTTP_LISTEN_ADDRESS="$address" \
  VANTREL_HTTP_REQUESTS_PER_MINUTE=1000000000 \
  VANTREL_ENCRYPTION_KEYS="v1:$(head -c 32 /dev/urandom | base64)" VANTREL_ENCRYPTION_CURRENT_KEY=v1 \
  "$build/bin/vantrel-api" >"$work/api.log" 2>"$work/api.err" &
api_pid=$!
started=""
for _ in $(seq 300); do
  if curl -fs -o /dev/null "http://$address/health/live"; then started=1; break; fi
  kill -0 "$api_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$started" ]; then
  echo "http-reads: vantrel-api did not start" >&2
  cat "$work/api.err" "$work/api.log" >&2
  exit 1
fi

token="$(curl -fsS -H 'Content-Type: application/json' \
  -d "{\"username\":\"bench\",\"password\":\"$password\"}" "http://$address/api/v1/auth/login" |
  sed -n 's/.*"access_token":"\([^"]*\)".*/\1/p')"
[ -n "$token" ] || { echo "http-reads: login failed" >&2; exit 1; }
job="$(psql "$conninfo" -Atc "SELECT md5('job1')::uuid")"

cat >"$work/report.lua" <<'LUA'
done = function(summary, latency, requests)
  local seconds = summary.duration / 1e6
  io.write(string.format("%.1f %.2f %.2f %.2f %d %d %d\n", summary.requests / seconds,
    latency:percentile(50) / 1000, latency:percentile(95) / 1000, latency:percentile(99) / 1000,
    summary.errors.status, summary.errors.timeout, summary.requests))
end
LUA

echo "http-reads: $connections clients, $duration per route, $threads wrk threads against http://$address"
printf '%-28s %10s %9s %9s %9s %8s %8s\n' route req_per_s p50_ms p95_ms p99_ms non_2xx timeouts
for route in /api/v1/dashboard /api/v1/backups "/api/v1/jobs/$job/runs"; do
  status="$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" "http://$address$route")"
  # The pool's connections start cold (each backend loads its catalog caches on its first
  # statements); a warm-up at the same load lets every one of them serve once before timing.
  wrk -t "$threads" -c "$connections" -d "$warmup" --timeout 30s -H "Authorization: Bearer $token" \
    "http://$address$route" >/dev/null
  line="$(wrk -t "$threads" -c "$connections" -d "$duration" --timeout 30s -s "$work/report.lua" \
    -H "Authorization: Bearer $token" "http://$address$route" | tail -n1)"
  read -r rps p50 p95 p99 non2xx timeouts total <<<"$line"
  name="$route"
  [ "$route" = "/api/v1/jobs/$job/runs" ] && name="/api/v1/jobs/{id}/runs"
  printf '%-28s %10s %9s %9s %9s %8s %8s' "$name" "$rps" "$p50" "$p95" "$p99" "$non2xx" "$timeouts"
  [ "$status" = 200 ] || printf '  (answers %s)' "$status"
  printf '\n'
done
