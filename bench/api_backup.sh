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
PGBIN="${PGBIN:-/usr/lib/postgresql/15/bin}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_BENCH=ON \
  -DVANTREL_TESTS=OFF >/dev/null
ninja -C "$build" vantrel-api vantrel-migrate vantrel-admin vantrel-agent vantrel-repo >/dev/null
bin="$build/bin"

rm -rf "$work"
mkdir -p "$work"
# The PostgreSQL cluster runs as the postgres user when this runs as root.
chmod 755 "$work"
data="$work/data"
mkdir -p "$data"
for d in $data_dirs; do
  mkdir -p "$data$(dirname "$d")"
  cp -a "$d" "$data$(dirname "$d")/"
done
bytes=$(du -sb "$data" | cut -f1)
files=$(find "$data" -type f | wc -l)

VANTREL_ENCRYPTION_KEYS="v1:$(head -c 32 /dev/urandom | base64 -w0)"
VANTREL_ENCRYPTION_CURRENT_KEY=v1
export VANTREL_ENCRYPTION_KEYS VANTREL_ENCRYPTION_CURRENT_KEY

api_pid=""
cleanup() {
  if [ -n "$api_pid" ]; then
    kill -TERM "$api_pid" 2>/dev/null || true
    wait "$api_pid" 2>/dev/null || true
  fi
  "$root/testing/pg-harness" stop "$work/pg" >/dev/null 2>&1 || true
}
trap cleanup EXIT

drop_caches() { sync; echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || true; }
now() { date +%s.%N; }

# The runner alone.
"$bin/vantrel-repo" create "$work/repo-runner" >/dev/null
drop_caches
start=$(now)
"$bin/vantrel-agent" backup --repository "$work/repo-runner" --path "$data" --id runner --compression balanced \
  >"$work/runner.log" 2>&1 || { cat "$work/runner.log" >&2; exit 1; }
runner_s=$(echo "$(now) - $start" | bc -l)

# The control plane, with the same key material.
admin="$("$root/testing/pg-harness" start "$work/pg" "$build")"
pg_port="$(sed -n 's/.* port=\([0-9]*\) .*/\1/p' <<<"$admin")"
"$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 -d "$admin" -c "CREATE DATABASE bench TEMPLATE vantrel_template"
db_env=(VANTREL_DB_HOST=127.0.0.1 VANTREL_DB_PORT="$pg_port" VANTREL_DB_USER=postgres VANTREL_DB_NAME=bench
        VANTREL_DB_PASSWORD=unbenutzt VANTREL_DB_SSLMODE=disable)
password="Bench-$(head -c 12 /dev/urandom | base64 -w0 | tr -d '/+=')-9x"
printf '%s\n' "$password" | env "${db_env[@]}" "$bin/vantrel-admin" create-admin --username bench >/dev/null

api_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
env -i PATH="$PATH" "${db_env[@]}" \
  VANTREL_ENV=production VANTREL_LOG_FORMAT=json VANTREL_HTTP_LISTEN_ADDRESS="127.0.0.1:$api_port" \
  VANTREL_AUTH_REQUIRE_MFA_FOR_PRIVILEGED_USERS=false \
  VANTREL_ENCRYPTION_KEYS="$VANTREL_ENCRYPTION_KEYS" VANTREL_ENCRYPTION_CURRENT_KEY="$VANTREL_ENCRYPTION_CURRENT_KEY" \
  "$bin/vantrel-api" >"$work/api.log" 2>&1 &
api_pid=$!
base="http://127.0.0.1:$api_port"
for _ in $(seq 300); do
  curl -fsS "$base/health/live" >/dev/null 2>&1 && break
  kill -0 "$api_pid" 2>/dev/null || { tail -n 20 "$work/api.log" >&2; exit 1; }
  sleep 0.1
done

# field JSON PATH: one value of a JSON document ("a.b.0.c"); empty when absent or null.
field() {
  python3 -c '
import json, sys
v = json.loads(sys.argv[1])
for k in sys.argv[2].split("."):
    v = v[int(k)] if isinstance(v, list) else (v or {}).get(k)
print("" if v is None else v)' "$1" "$2"
}
token=""
api() {
  local method="$1" path="$2" body="${3:-}"
  local args=(-sS -X "$method" -H "Content-Type: application/json" -H "Accept: application/json")
  [ -n "$token" ] && args+=(-H "Authorization: Bearer $token")
  [ -n "$body" ] && args+=(--data-binary "$body")
  curl "${args[@]}" "$base$path"
}
json_text() { python3 -c 'import json, sys; print(json.dumps(sys.argv[1]))' "$1"; }

login="$(api POST /api/v1/auth/login "{\"username\":\"bench\",\"password\":$(json_text "$password")}")"
token="$(field "$login" data.tokens.access_token)"
[ -n "$token" ] || { echo "api-backup: login failed: $login" >&2; exit 1; }

"$bin/vantrel-repo" create "$work/repo-api" >/dev/null
repo="$(api POST /api/v1/repositories "{\"name\":\"bench\",\"location\":$(json_text "$work/repo-api")}")"
repo_id="$(field "$repo" data.id)"
[ -n "$repo_id" ] || { echo "api-backup: repository registration failed: $repo" >&2; exit 1; }
job="$(api POST /api/v1/jobs "{\"name\":\"bench\",\"schedule\":{\"type\":\"manual\"},\
\"sources\":[{\"type\":\"filesystem\",\"id\":$(json_text "$data")}],\"repository_id\":\"$repo_id\"}")"
job_id="$(field "$job" data.id)"
[ -n "$job_id" ] || { echo "api-backup: job creation failed: $job" >&2; exit 1; }

drop_caches
start=$(now)
run="$(api POST "/api/v1/jobs/$job_id/run")"
run_id="$(field "$run" data.id)"
[ -n "$run_id" ] || { echo "api-backup: run now failed: $run" >&2; exit 1; }
# One process polls: a shell loop that starts curl and python several times a second costs the
# machine more than the API does and slows the run it measures.
runs="$(python3 -c '
import http.client, json, sys, time
port, token, job, timeout = int(sys.argv[1]), sys.argv[2], sys.argv[3], float(sys.argv[4])
deadline = time.monotonic() + timeout
while True:
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("GET", "/api/v1/jobs/%s/runs" % job,
                 headers={"Authorization": "Bearer " + token, "Accept": "application/json"})
    body = conn.getresponse().read().decode()
    conn.close()
    runs = json.loads(body).get("data") or []
    if runs and runs[0].get("status") in ("succeeded", "partial_failure", "failed", "cancelled"):
        print(body)
        break
    if time.monotonic() > deadline:
        sys.exit("api-backup: the run did not end within %d s" % timeout)
    time.sleep(0.1)' "$api_port" "$token" "$job_id" "$run_timeout")"
api_s=$(echo "$(now) - $start" | bc -l)
status="$(field "$runs" data.0.status)"
[ "$(field "$runs" data.0.id)" = "$run_id" ] || { echo "api-backup: unexpected run list: $runs" >&2; exit 1; }
# The run's own span and the wait before the loop took it up, from the run's recorded times.
read -r own_s wait_s < <(python3 -c '
import datetime, json, re, sys
def t(s):
    # RFC 3339 with up to nine fraction digits; Python reads six.
    s = re.sub(r"(\.\d{6})\d+", r"\1", s.replace("Z", "+00:00"))
    return datetime.datetime.fromisoformat(s)
r = json.loads(sys.argv[1])["data"][0]
own = (t(r["completed_at"]) - t(r["started_at"])).total_seconds()
print(own, max(0.0, float(sys.argv[2]) - own))' "$runs" "$api_s")

echo "data: $((bytes / 1048576)) MB in $files files; $(nproc) cores; load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "api run: status $status, $(field "$runs" data.0.bytes_processed) bytes processed"
[ "$status" = succeeded ] || echo "api-backup: the run did not succeed: $(field "$runs" data.0.error_message)" >&2
printf 'runner (vantrel-agent backup)        %8.2f s\n' "$runner_s"
printf 'api: run now until the run ended     %8.2f s  (%.2fx the runner)\n' "$api_s" "$(echo "$api_s / $runner_s" | bc -l)"
printf '  of which the run itself            %8.2f s  (%.2fx the runner)\n' "$own_s" "$(echo "$own_s / $runner_s" | bc -l)"
printf '  of which waiting for the job loop  %8.2f s\n' "$wait_s"
# Equal sizes show that both backups used the same compression and encryption.
printf 'repository bytes: runner %d, api %d\n' "$(du -sb "$work/repo-runner" | cut -f1)" \
  "$(du -sb "$work/repo-api" | cut -f1)"
