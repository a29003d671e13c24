# Shared by the backup benchmarks: sourced, not run.

# bench_binary ROOT: the Release vantrel_bench_backup, built in build-bench/ beside the tree unless
# VANTREL_BENCH_BIN names one.
bench_binary() {
  if [ -n "${VANTREL_BENCH_BIN:-}" ]; then
    echo "$VANTREL_BENCH_BIN"
    return
  fi
  cmake -S "$1" -B "$1/../build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_BENCH=ON \
    -DVANTREL_TESTS=OFF >/dev/null
  ninja -C "$1/../build-bench" vantrel_bench_backup >/dev/null
  echo "$1/../build-bench/bin/vantrel_bench_backup"
}

# timed WORK NAME COMMAND...: runs the command with a cold page cache, its output in WORK/NAME.log,
# and prints "NAME <wall seconds> <peak RSS in MB>".
timed() {
  local work="$1" name="$2"; shift 2
  sync; echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || true
  local start end
  start=$(date +%s.%N)
  /usr/bin/time -f "%M" -o "$work/time.out" "$@" > "$work/$name.log" 2>&1
  end=$(date +%s.%N)
  printf '%s %.2f %d\n' "$name" "$(echo "$end - $start" | bc -l)" "$(( $(tail -n1 "$work/time.out") / 1024 ))"
}

# agent_binaries ROOT: the Release vantrel-agent and vantrel-repo, built in build-bench/ beside the
# tree unless VANTREL_AGENT_BIN and VANTREL_REPO_BIN name them; prints both paths, one per line.
agent_binaries() {
  if [ -n "${VANTREL_AGENT_BIN:-}" ] && [ -n "${VANTREL_REPO_BIN:-}" ]; then
    printf '%s\n%s\n' "$VANTREL_AGENT_BIN" "$VANTREL_REPO_BIN"
    return
  fi
  cmake -S "$1" -B "$1/../build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_BENCH=ON \
    -DVANTREL_TESTS=OFF >/dev/null
  ninja -C "$1/../build-bench" vantrel-agent vantrel-repo >/dev/null
  printf '%s\n%s\n' "$1/../build-bench/bin/vantrel-agent" "$1/../build-bench/bin/vantrel-repo"
}

# install_peers PACKAGE...: installs the Debian packages that are missing.
install_peers() {
  local need=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
  done
  if [ ${#need[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
  fi
}

# ---- vantrel-api on a throw-away cluster, driven over loopback (bench/verification.sh) ----
# Sourcing scripts call api_cluster_start once, then api_start/api_stop per database, and stop the
# cluster with api_cluster_stop (from their EXIT trap). State lives in the api_* globals.
api_pid="" api_port="" api_base="" api_token="" api_pg_dir="" api_pg_admin="" api_pg_port=""

# cold_cache: an empty page cache (as root; a no-op otherwise).
cold_cache() { sync; echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || true; }

# api_cluster_start DIR BUILD: a PostgreSQL cluster in DIR with the migrated template of BUILD.
api_cluster_start() {
  api_pg_dir="$1"
  api_pg_admin="$("$(dirname "${BASH_SOURCE[0]}")/../testing/pg-harness" start "$1" "$2")"
  api_pg_port="$(sed -n 's/.* port=\([0-9]*\) .*/\1/p' <<<"$api_pg_admin")"
}
api_cluster_stop() {
  [ -n "$api_pg_dir" ] && "$(dirname "${BASH_SOURCE[0]}")/../testing/pg-harness" stop "$api_pg_dir" >/dev/null 2>&1
  api_pg_dir=""
}
# api_database NAME: a new database from the migrated template; prints its conninfo.
api_database() {
  "${PGBIN:-/usr/lib/postgresql/15/bin}/psql" -X -q -v ON_ERROR_STOP=1 -d "$api_pg_admin" \
    -c "CREATE DATABASE $1 TEMPLATE vantrel_template" >&2
  echo "$api_pg_admin dbname=$1"
}

# api_start BIN DB LOG [NAME=VALUE...]: an admin "bench" in database DB, then one Release
# vantrel-api on a free loopback port (production settings, log to LOG, the extra environment
# appended), logged in as that admin. VANTREL_ENCRYPTION_KEYS and _CURRENT_KEY come from the caller.
api_start() {
  local bin="$1" db="$2" log="$3"; shift 3
  local db_env=(VANTREL_DB_HOST=127.0.0.1 VANTREL_DB_PORT="$api_pg_port" VANTREL_DB_USER=postgres VANTREL_DB_NAME="$db"
                VANTREL_DB_PASSWORD=unbenutzt VANTREL_DB_SSLMODE=disable)
  local password
  password="Bench-$(head -c 12 /dev/urandom | base64 -w0 | tr -d '/+=')-9x"
  printf '%s\n' "$password" | env "${db_env[@]}" "$bin/vantrel-admin" create-admin --username bench >/dev/null
  api_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  env -i PATH="$PATH" "${db_env[@]}" \
    VANTREL_ENV=production VANTREL_LOG_FORMAT=json VANTREL_HTTP_LISTEN_ADDRESS="127.0.0.1:$api_port" \
    VANTREL_AUTH_REQUIRE_MFA_FOR_PRIVILEGED_USERS=false \
    VANTREL_ENCRYPTION_KEYS="$VANTREL_ENCRYPTION_KEYS" VANTREL_ENCRYPTION_CURRENT_KEY="$VANTREL_ENCRYPTION_CURRENT_KEY" \
    "$@" "$bin/vantrel-api" >"$log" 2>&1 &
  api_pid=$!
  api_base="http://127.0.0.1:$api_port"
  local _
  for _ in $(seq 300); do
    curl -fsS "$api_base/health/live" >/dev/null 2>&1 && break
    kill -0 "$api_pid" 2>/dev/null || { tail -n 20 "$log" >&2; return 1; }
    sleep 0.1
  done
  api_token=""
  local login
  login="$(api_call POST /api/v1/auth/login "{\"username\":\"bench\",\"password\":$(json_text "$password")}")"
  api_token="$(json_field "$login" data.tokens.access_token)"
  [ -n "$api_token" ] || { echo "api_start: login failed: $login" >&2; return 1; }
}
api_stop() {
  if [ -n "$api_pid" ]; then
    kill -TERM "$api_pid" 2>/dev/null || true
    wait "$api_pid" 2>/dev/null || true
  fi
  api_pid=""
}

# json_field JSON PATH: one value of a JSON document ("a.b.0.c"); empty when absent or null.
json_field() {
  python3 -c '
import json, sys
v = json.loads(sys.argv[1])
for k in sys.argv[2].split("."):
    v = v[int(k)] if isinstance(v, list) else (v or {}).get(k)
print("" if v is None else v)' "$1" "$2"
}
json_text() { python3 -c 'import json, sys; print(json.dumps(sys.argv[1]))' "$1"; }
# api_call METHOD PATH [BODY]: the answer's body.
api_call() {
  local method="$1" path="$2" body="${3:-}"
  local args=(-sS -X "$method" -H "Content-Type: application/json" -H "Accept: application/json")
  [ -n "$api_token" ] && args+=(-H "Authorization: Bearer $api_token")
  [ -n "$body" ] && args+=(--data-binary "$body")
  curl "${args[@]}" "$api_base$path"
}

# api_poll PATH FIELD TIMEOUT STATUS...: GETs PATH every 0.1 s until FIELD ("data.status",
# "data.0.status") holds one of the STATUS values, then prints the body. One Python process polls:
# a shell loop that starts curl and python several times a second slows what it measures.
api_poll() {
  local path="$1" field="$2" timeout="$3"; shift 3
  python3 -c '
import http.client, json, sys, time
port, token, path, field, timeout = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], float(sys.argv[5])
ends = set(sys.argv[6:])
deadline = time.monotonic() + timeout
while True:
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("GET", path, headers={"Authorization": "Bearer " + token, "Accept": "application/json"})
    body = conn.getresponse().read().decode()
    conn.close()
    v = json.loads(body)
    for k in field.split("."):
        v = (v[int(k)] if len(v) > int(k) else None) if isinstance(v, list) else (v or {}).get(k)
    if v in ends:
        print(body)
        break
    if time.monotonic() > deadline:
        sys.exit("api_poll: %s did not end within %d s" % (path, timeout))
    time.sleep(0.1)' "$api_port" "$api_token" "$path" "$field" "$timeout" "$@"
}

# api_file_backup REPO DATA TIMEOUT: registers the repository REPO (created by vantrel-repo),
# backs up DATA through a manual job run now, and prints the run list once the run has ended.
api_file_backup() {
  local repo="$1" data="$2" timeout="$3" reply repo_id job_id
  reply="$(api_call POST /api/v1/repositories "{\"name\":\"bench\",\"location\":$(json_text "$repo")}")"
  repo_id="$(json_field "$reply" data.id)"
  [ -n "$repo_id" ] || { echo "api_file_backup: repository registration failed: $reply" >&2; return 1; }
  reply="$(api_call POST /api/v1/jobs "{\"name\":\"bench\",\"schedule\":{\"type\":\"manual\"},\
\"sources\":[{\"type\":\"filesystem\",\"id\":$(json_text "$data")}],\"repository_id\":\"$repo_id\"}")"
  job_id="$(json_field "$reply" data.id)"
  [ -n "$job_id" ] || { echo "api_file_backup: job creation failed: $reply" >&2; return 1; }
  reply="$(api_call POST "/api/v1/jobs/$job_id/run")"
  [ -n "$(json_field "$reply" data.id)" ] || { echo "api_file_backup: run now failed: $reply" >&2; return 1; }
  api_poll "/api/v1/jobs/$job_id/runs" data.0.status "$timeout" succeeded partial_failure failed cancelled
}

# seconds_between JSON START END: END minus START, two RFC 3339 fields of the JSON's data object.
seconds_between() {
  python3 -c '
import datetime, json, re, sys
def t(s):
    # Up to nine fraction digits; Python reads six.
    return datetime.datetime.fromisoformat(re.sub(r"(\.\d{6})\d+", r"\1", s.replace("Z", "+00:00")))
d = json.loads(sys.argv[1])["data"]
d = d[0] if isinstance(d, list) else d
print((t(d[sys.argv[3]]) - t(d[sys.argv[2]])).total_seconds())' "$1" "$2" "$3"
}
